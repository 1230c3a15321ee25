// veltra_e2e --program PATH [--wine WRAPPER] [gtest flags]
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "harness.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veltra::e2e::Runner runner;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0)
      runner.program = argv[++i];
    else if (std::strcmp(argv[i], "--wine") == 0)
      runner.wine = argv[++i];
  }
  if (runner.program.empty()) {
    std::fprintf(stderr, "usage: %s --program PATH [--wine WRAPPER]\n",
                 argv[0]);
    return 2;
  }
  // The program runs in its case's folder: its path must not be relative.
  runner.program = std::filesystem::absolute(runner.program).string();
  if (!runner.wine.empty())
    runner.wine = std::filesystem::absolute(runner.wine).string();
  veltra::e2e::SetRunner(runner);
  return RUN_ALL_TESTS();
}
