// The processors this process may run on: its affinity and its control
// group's CPU quota.
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace veltra::platform {
namespace {

// The CPU quota of the control group at `group` and of every group above
// it, as a whole number of processors (rounded up); 0 when none is set.
unsigned CgroupQuota(std::string group) {
  unsigned quota = 0;
  for (;;) {
    std::ifstream limit("/sys/fs/cgroup" + group + "/cpu.max");
    std::string max;
    double period = 0;
    if (limit >> max >> period && max != "max" && period > 0) {
      const double cores = std::stod(max) / period;
      const auto whole = static_cast<unsigned>(cores + 0.999);
      if (quota == 0 || whole < quota) quota = std::max(whole, 1U);
    }
    if (group.empty() || group == "/") return quota;
    group.erase(group.rfind('/'));
  }
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t allowed;
  unsigned cores = 1;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = static_cast<unsigned>(std::max(CPU_COUNT(&allowed), 1));
  }
  // cgroup v2: one line "0::/path".
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.rfind("0::", 0) != 0) continue;
    const unsigned quota = CgroupQuota(line.substr(3));
    if (quota != 0) cores = std::min(cores, quota);
  }
  return cores;
}

}  // namespace veltra::platform
