// The process on POSIX: its set-up, command line, current directory,
// environment, clock and threads.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/utf8.h"

namespace veltra::platform {
namespace {

int stored_argc = 0;
char** stored_argv = nullptr;

}  // namespace

void StartProcess(int argc, char** argv) {
  stored_argc = argc;
  stored_argv = argv;
  // A write to a closed pipe fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // A write beyond a file-size limit (ulimit -f) fails with EFBIG, like a
  // write to a full disk, instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  // The kernel signals the holder of a lease when another process wants the
  // file (File::Contended); unhandled, SIGIO would end the process.
  struct sigaction lease_break = {};
  lease_break.sa_sigaction = NoteLeaseBreak;
  lease_break.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&lease_break.sa_mask);
  sigaction(SIGIO, &lease_break, nullptr);
}

std::thread StartThread(const char* name, std::function<void()> body) {
  // The new thread inherits the signal mask in force when it is created;
  // this thread's own is put back on every path.
  struct BlockedSignals {
    sigset_t previous;
    BlockedSignals() {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;
  } blocked;
  return std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
}

CommandLine GetProcessCommandLine() {
  CommandLine line;
  line.split = true;
  for (int i = 0; i < stored_argc; ++i) {
    line.arguments.push_back(DecodeUtf8(stored_argv[i]));
  }
  return line;
}

std::u16string CurrentDirectory(ErrorCode& error) {
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      error = LastError();
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return DecodeUtf8(buffer);
}

std::u16string FullPath(const std::u16string& path) {
  if (!path.empty() && path.front() == u'/') return path;
  ErrorCode ignored;
  std::u16string full = CurrentDirectory(ignored);
  // The full path only names a file in a message: without a current
  // directory the name is shown as given.
  if (full.empty()) return path;
  if (full.back() != u'/') full += u'/';
  return full + path;
}

std::u16string DecodeAnsi(std::string_view bytes) { return DecodeUtf8(bytes); }

std::u16string EnvironmentVariable(const std::u16string& name) {
  const char* value = std::getenv(Native(name).c_str());
  return value == nullptr ? std::u16string() : DecodeUtf8(value);
}

std::int64_t UtcMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace veltra::platform
