// Run control end to end: defaults, the mode table, the receive tree, the
// report line and the console's last resort.
#include <gtest/gtest.h>

#include "harness.h"

namespace veltra::e2e {
namespace {

std::vector<Case> RunControlCases() {
  return {
      {"no arguments: mode all over the current directory",
       {Folder("in/")},
       {{{}, AllRun(), 0, "in"}},
       Tree({{Folder("in/")}, ReceiveTree("in/recvpkts/")})},
      {"an unlisted mode word runs no pass but builds the tree",
       {},
       {{{"nosuchmode", "{R}in"}, kStart}},
       Tree({{Folder("in/")}, ReceiveTree("in/recvpkts/")})},
      {"mode words in other case and with blanks",
       {Folder("in/")},
       {{{" ALL ", "{R}in"}, AllRun()},
        {{"D", "{R}in/", " "}, PassRun(kDataPass, {})}},
       Tree({{Folder("in/")}, ReceiveTree("in/recvpkts/")})},
      {"df without a target root and folder name runs nothing",
       {},
       {{{"df", "{R}in", "{R}rcv/"}, kStart},
        {{"df", "{R}in", "{R}rcv/", " ", "{R}target"}, kStart}},
       ReceiveTree("rcv/")},
      {"a receive folder without separator makes sibling folders",
       {},
       {{{"x", "{R}in", "{R}recv"}, kStart}},
       ReceiveTree("recv")},
      {"a relative receive folder whose first folder is missing is reported",
       {},
       {{{"x", "{R}in", "rcv/"},
         Join({kStart, {"EInOutError: Unable to create directory"}})}},
       {}},
      {"a relative receive folder of two characters is created",
       {},
       {{{"x", "{R}in", "ab/"}, kStart}},
       ReceiveTree("ab/")},
      // The current directory removed under the program, as a service started
      // in a folder that is gone: no inbox, so nothing is created.
      {"a blank inbox with a removed current directory is reported",
       {},
       {{{"d"},
         {"Veltra light starts", "Initialization",
          "EInOutError: Cannot read the current directory. No such file or "
          "directory"},
         0,
         "",
         Stdout::kCapture,
         false,
         0,
         "",
         {"/bin/sh", "-c",
          "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\""}}},
       {},
       Runners::kNative},
      {"standard output closed: last resort on standard error",
       {},
       {{{"x", "{R}in", "{R}r/"}, {}, 1, "", Stdout::kClosed}},
       {}},
      {"standard output a full device",
       {},
       {{{"x", "{R}in", "{R}r/"}, {}, 1, "", Stdout::kDevFull}},
       {}},
      {"standard output a pipe without reader",
       {},
       {{{"x", "{R}in", "{R}r/"}, {}, 1, "", Stdout::kBrokenPipe}},
       {}},
  };
}

INSTANTIATE_TEST_SUITE_P(RunControl, EndToEnd,
                         ::testing::ValuesIn(RunControlCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
