// Starting a program on one core only, as a machine without spare cores runs
// it: the program then counts one usable core and decodes no packet ahead in
// other threads, so its file calls come from one thread in a fixed order.
// Linux only (the test programs that start the program under test).
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veltra::tests {

// While it lives, the calling thread may run only on the `index`-th (modulo
// their number) of the cores it may run on now. A process that the thread
// starts meanwhile (fork, posix_spawn) inherits that single core and keeps it
// across exec; the thread gets its cores back at the end.
class OneCore {
 public:
  explicit OneCore(unsigned index = 0) {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) Fail("get");
    cpu_set_t one;
    CPU_ZERO(&one);
    unsigned skip = index % static_cast<unsigned>(CPU_COUNT(&saved_));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_) && skip-- == 0) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) Fail("set");
  }
  ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  [[noreturn]] static void Fail(const char* what) {
    throw std::runtime_error(std::string("cannot ") + what +
                             " the CPU affinity: " + std::strerror(errno));
  }

  cpu_set_t saved_;
};

}  // namespace veltra::tests
