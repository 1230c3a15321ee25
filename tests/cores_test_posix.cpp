// The cores that decide the read-ahead pool's size: the affinity mask that
// a machine with one core, `taskset -c` or a container gives the process.
#include <gtest/gtest.h>

#include <thread>

#include "ahead/read_ahead.h"
#include "one_core.h"
#include "platform/platform.h"

namespace veltra {
namespace {

TEST(UsableCores, CountsTheAffinityMask) {
  const unsigned all = platform::UsableCores();
  EXPECT_GE(all, 1U);
  EXPECT_LE(all, std::thread::hardware_concurrency());
  const tests::OneCore pinned;
  EXPECT_EQ(platform::UsableCores(), 1U);
  EXPECT_EQ(DecodeWorkers(platform::UsableCores()), 0U);
}

}  // namespace
}  // namespace veltra
