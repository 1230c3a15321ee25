// Producers who race the run: a folder of the inbox swapped for a link, or a
// sorting folder moved away, at the exact call where it does most harm. The
// preloaded fault library makes the move (Linux); the run is on one core, so
// that the main thread makes every call, in listing order.
#include <gtest/gtest.h>

#include "harness.h"

namespace veltra::e2e {
namespace {

const std::vector<std::string> kDirect = {"df", "{R}in",  "{R}rcv/",
                                          " ",  "{R}tgt", "docs"};
const std::string kOne = "781-12-one$-$txt004017.pkt";
const std::string kTwo = "781-12-two$-$txt004017.pkt";

// `run` with the fault library making `fault` ("move" or "exchange") of
// FROM and TO (relative to the root) at the first open, or with `look` the
// first look, of a path that ends in `trigger`.
Run Racing(Run run, const std::string& fault, const std::string& trigger,
           const std::string& from, const std::string& to, bool look = false) {
  run.one_core = true;
  run.prepare = [=](const std::filesystem::path& root, Run& started) {
    started.environment = FaultShim(fault, trigger);
    started.environment.push_back("VELTRA_MOVE_FROM=" + (root / from).string());
    started.environment.push_back("VELTRA_MOVE_TO=" + (root / to).string());
    if (look) started.environment.push_back("VELTRA_MOVE_AT=look");
  };
  return run;
}

std::vector<Case> RaceCases() {
  const std::string refused =
      "Error while decompressing ileattachment : Folder "
      "\"{R}in/fileattachments/success\" was moved or replaced: no further "
      "packet handled";
  return {
      {"df: fileattachments swapped for a link at the first packet's open: "
       "the held folder is read, nothing behind the link",
       {Packet(kFa + kOne, "one"), Packet(kFa + kTwo, "two"),
        Packet("secret/" + kOne, "SECRET one"),
        Packet("secret/" + kTwo, "SECRET two"), Link("in/swap", "secret/")},
       {Racing({kDirect,
                DirectRun(Join({Delivered(kOne), Delivered(kTwo)})),
                0,
                {},
                Stdout::kCapture,
                true},
               "exchange", ".pkt", "in/fileattachments", "in/swap")},
       Tree(
           {{Folder("in/"), Link("in/fileattachments", ""), Folder("in/swap/"),
             Folder("in/swap/success/"), Folder("in/swap/fail/"),
             Folder("in/swap/empty/"), Packet("in/swap/success/" + kOne, "one"),
             Packet("in/swap/success/" + kTwo, "two"), Folder("secret/"),
             Packet("secret/" + kOne, "SECRET one"),
             Packet("secret/" + kTwo, "SECRET two"),
             File("tgt/781/12/docs/one.txt", "one"),
             File("tgt/781/12/docs/two.txt", "two")},
            FolderChain("tgt/781/12/docs/"),
            ReceiveTree("rcv/")}),
       Runners::kNative},
      {"images swapped for a link while it is listed: only the listed "
       "folder's empty packet is set aside",
       {File("in/images/zero.pkt", ""), File("secret/zero.pkt", "SECRET"),
        Link("in/swap", "secret/")},
       {Racing({{"i", "{R}in", "{R}rcv/"}, PassRun(kImagePass, {})}, "exchange",
               "zero.pkt", "in/images", "in/swap", true)},
       Tree({{Folder("in/"), Link("in/images", ""), Folder("in/swap/"),
              Folder("secret/"), File("secret/zero.pkt", "SECRET"),
              File("rcv/empty/zero.pkt", "")},
             ReceiveTree("rcv/")}),
       Runners::kNative},
      {"df: success moved out of the inbox during the pass gets nothing: "
       "one error line, no further packet",
       {Packet(kFa + kOne, "one"), Packet(kFa + kTwo, "two"), Folder("home/")},
       {Racing({kDirect, DirectRun({"Decompressing {*}",
                                    "Executing GetFileInfo..", refused})},
               "move", ".pkt", kFa + "success", "home/stolen")},
       Tree(
           {{Folder("in/"), Folder(kFa), Folder(kFa + "fail/"),
             Folder(kFa + "empty/"), Packet(kFa + kOne, "one"),
             Packet(kFa + kTwo, "two"), Folder("home/"), Folder("home/stolen/"),
             Optional(File("tgt/781/12/docs/one.txt", "one")),
             Optional(File("tgt/781/12/docs/two.txt", "two"))},
            FolderChain("tgt/781/12/docs/"),
            ReceiveTree("rcv/")}),
       Runners::kNative},
  };
}

INSTANTIATE_TEST_SUITE_P(ProducerRaces, EndToEnd,
                         ::testing::ValuesIn(RaceCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
