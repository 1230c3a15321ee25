// Direct file-attachment delivery end to end: the target tree, the sorting
// folders, and packet names that may not be delivered.
#include <gtest/gtest.h>

#include "harness.h"

namespace veltra::e2e {
namespace {

const std::vector<std::string> kDirect = {"df", "{R}in",  "{R}rcv/",
                                          " ",  "{R}tgt", "docs"};

// The folders every direct run leaves: the receive tree and the sorting
// folders.
std::vector<Entry> Frame() {
  return Tree(
      {{Folder("in/"), Folder(kFa)}, SortingFolders(), ReceiveTree("rcv/")});
}

std::vector<Entry> TargetFolders(const std::string& trans,
                                 const std::string& rec) {
  return FolderChain("tgt/" + trans + "/" + rec + "/docs/");
}

std::vector<Case> DeliveryCases() {
  const std::string report = "582$$781-12-report$-$pdf004017.pkt";
  return {
      {"df: a packet is delivered to its transaction and record folders and "
       "sorted into success",
       {Packet(kFa + report, "%PDF")},
       {{kDirect, DirectRun(Delivered(report))}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             {Packet(kFa + "success/" + report, "%PDF"),
              File("tgt/781/12/docs/report.pdf", "%PDF")}})},
      {"df: a missing fileattachments folder is created with its sorting "
       "folders",
       {},
       {{kDirect, DirectRun({})}},
       Frame()},
      {"df: empty content goes to empty with the zero-size line",
       {Packet(kFa + "781-12-n$-$txt004017.pkt", "")},
       {{kDirect,
         DirectRun(Join({Delivered("781-12-n$-$txt004017.pkt"),
                         {"Zero size file. (Moving it to Empty folder) "
                          "781-12-n$-$txt004017.pkt"}}))}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             {Packet(kFa + "empty/781-12-n$-$txt004017.pkt", ""),
              File("tgt/781/12/docs/n.txt", "")}})},
      {"df: an invalid packet goes to fail with the codec's message",
       {File(kFa + "781-12-x$-$txt004017.pkt", "not a packet")},
       {{kDirect,
         DirectRun(DeliveryFailed("781-12-x$-$txt004017.pkt", "data error"))}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             {File(kFa + "fail/781-12-x$-$txt004017.pkt", "not a packet"),
              File("tgt/781/12/docs/x.txt", "")}})},
      {"df: an existing target and an older sorted packet of that name are "
       "replaced",
       {Packet(kFa + report, "new"),
        File("tgt/781/12/docs/report.pdf", "old content"),
        File(kFa + "success/" + report, "older packet")},
       {{kDirect, DirectRun(Delivered(report))}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             {Packet(kFa + "success/" + report, "new"),
              File("tgt/781/12/docs/report.pdf", "new")}})},
      {"df: two packets naming one target both succeed, one content wins whole",
       {Packet(kFa + "781-12-r$-$txt004017.pkt", "first"),
        Packet(kFa + "9$$781-12-r$-$txt004017.pkt", "second")},
       {{kDirect,
         DirectRun(Join({Delivered("781-12-r$-$txt004017.pkt"),
                         Delivered("9$$781-12-r$-$txt004017.pkt")})),
         0, "", Stdout::kCapture, true}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             {Packet(kFa + "success/781-12-r$-$txt004017.pkt", "first"),
              Packet(kFa + "success/9$$781-12-r$-$txt004017.pkt", "second"),
              {"tgt/781/12/docs/r.txt", "", {"first", "second"}}}})},
      {"df: packets wait in fileattachments after mode all and are delivered "
       "by df",
       {Packet(kFa + report, "%PDF")},
       {{{"all", "{R}in", "{R}rcv/", " ", "{R}tgt", "docs"},
         AllRun({}, {}, {}, {"Decompressing " + report})},
        {kDirect, DirectRun(Delivered(report))}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             {Packet(kFa + "success/" + report, "%PDF"),
              File("tgt/781/12/docs/report.pdf", "%PDF"),
              Packet("rcv/fileattachments/" + report, "%PDF"),
              File("rcv/fileattachments/attach/582$$781-12-report004017.pdf",
                   "%PDF")}})},
  };
}

// Names whose fields would leave their level of the target tree, name a
// device, or hold a comma, which would shift or cut the fields (7,81-12-x
// would be delivered to 7/81 as "12"; a,b and a,c would both become "a"):
// not delivered, sorted into fail, nothing created under the root.
std::vector<Case> UnsafeNameCases() {
  struct Row {
    std::string name, reason;  // the reason after "not delivered: "
    Runners runners = Runners::kBoth;
  };
  const std::string comma = "its name holds a comma";
  const Row rows[] = {
      {"..-..-x$-$txt004017.pkt",
       "its transaction id \"..\" names a folder level"},
      {"781-.-x$-$txt004017.pkt", "its record id \".\" names a folder level"},
      {"-12-x$-$txt004017.pkt", "its transaction id \"\" is empty"},
      {"781--x$-$txt004017.pkt", "its record id \"\" is empty"},
      {"781-12-a,b$-$txt004017.pkt", comma},
      {"781-12-,x$-$txt004017.pkt", comma},
      {"7,81-12-x$-$txt004017.pkt", comma},
      {"781-12,3-x$-$txt004017.pkt", comma},
      {"781-12-a\\b$-$txt004017.pkt",
       "its file name \"a\\b.txt\" holds a path separator", Runners::kNative},
      {"7:1-12-x$-$txt004017.pkt",
       "its transaction id \"7:1\" holds a path separator", Runners::kNative},
      {"781-12-nul$-$txt004017.pkt", "its file name \"nul.txt\" names a device",
       Runners::kWindows},
      {"781-com1-x$-$txt004017.pkt", "its record id \"com1\" names a device",
       Runners::kWindows},
      {"781-12-com0$-$txt004017.pkt",
       "its file name \"com0.txt\" names a device", Runners::kWindows},
      {"781-lpt0-x$-$txt004017.pkt", "its record id \"lpt0\" names a device",
       Runners::kWindows},
      {"CONOUT$-12-x$-$txt004017.pkt",
       "its transaction id \"CONOUT$\" names a device", Runners::kWindows},
      // Windows would drop the dot and deliver into the folder of 781.
      {"781.-12-x$-$txt004017.pkt",
       "its transaction id \"781.\" ends in a dot or a blank",
       Runners::kWindows},
      {"781-12 -x$-$txt004017.pkt",
       "its record id \"12 \" ends in a dot or a blank", Runners::kWindows},
  };
  std::vector<Case> cases;
  for (const Row& r : rows) {
    cases.push_back(
        {"df: " + r.name + " is not delivered, as " + r.reason,
         {Packet(kFa + r.name, "payload")},
         {{kDirect,
           DirectRun(DeliveryFailed(
               r.name, "Packet " + r.name + " not delivered: " + r.reason))}},
         Tree({Frame(), {Packet(kFa + "fail/" + r.name, "payload")}}),
         r.runners});
  }
  // A control character in the name is written as \xHH in every line.
  cases.push_back(
      {"df: unsafe name with a tab, shown as \\x09",
       {Packet(kFa + "781-12-a\tb$-$txt004017.pkt", "payload")},
       {{kDirect,
         DirectRun(DeliveryFailed("781-12-a\\x09b$-$txt004017.pkt",
                                  "Packet 781-12-a\\x09b$-$txt004017.pkt not "
                                  "delivered: its file name \"a\\x09b.txt\" "
                                  "holds a control character"))}},
       Tree({Frame(),
             {Packet(kFa + "fail/781-12-a\tb$-$txt004017.pkt", "payload")}}),
       Runners::kNative});
  // Where the platform has no device names, such a name is an ordinary file,
  // and a dot at the end stays.
  cases.push_back(
      {"df: nul.txt is an ordinary file name on Linux",
       {Packet(kFa + "781-12-nul$-$txt004017.pkt", "n")},
       {{kDirect, DirectRun(Delivered("781-12-nul$-$txt004017.pkt"))}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             {Packet(kFa + "success/781-12-nul$-$txt004017.pkt", "n"),
              File("tgt/781/12/docs/nul.txt", "n")}}),
       Runners::kNative});
  cases.push_back(
      {"df: 781. is a transaction of its own on Linux",
       {Packet(kFa + "781.-12-x$-$txt004017.pkt", "x"),
        Packet(kFa + "781-12-x$-$txt004017.pkt", "y")},
       {{kDirect,
         DirectRun(Join({Delivered("781.-12-x$-$txt004017.pkt"),
                         Delivered("781-12-x$-$txt004017.pkt")})),
         0, "", Stdout::kCapture, true}},
       Tree({Frame(),
             TargetFolders("781", "12"),
             TargetFolders("781.", "12"),
             {Packet(kFa + "success/781.-12-x$-$txt004017.pkt", "x"),
              Packet(kFa + "success/781-12-x$-$txt004017.pkt", "y"),
              File("tgt/781./12/docs/x.txt", "x"),
              File("tgt/781/12/docs/x.txt", "y")}}),
       Runners::kNative});
  return cases;
}

// Foreign entries where direct delivery reads, sorts and writes.
std::vector<Case> ForeignEntryCases() {
  const std::string report = "582$$781-12-report$-$pdf004017.pkt";
  const std::string refused =
      "Error while decompressing ileattachment : Folder "
      "\"{R}in/fileattachments/";
  return {
      {"df: fileattachments that is a link is not read, nothing made behind it",
       {Link("in/fileattachments", "elsewhere/"),
        Packet("elsewhere/" + report, "%PDF"), File("elsewhere/zero.pkt", "")},
       {{kDirect,
         DirectRun({"Error while decompressing ileattachment : Folder "
                    "\"{R}in/fileattachments\" is a link: not read"})}},
       Tree({{Folder("in/"), Link("in/fileattachments", ""),
              Folder("elsewhere/"), Packet("elsewhere/" + report, "%PDF"),
              File("elsewhere/zero.pkt", "")},
             ReceiveTree("rcv/")})},
      {"df: a sorting folder that is a link: no packet handled",
       {Packet(kFa + report, "%PDF"), Link(kFa + "success", "elsewhere/"),
        Folder("elsewhere/")},
       {{kDirect,
         DirectRun(
             {refused +
              "success\" is a link or not a folder: no packet handled"})}},
       Tree({{Folder("in/"), Folder(kFa), Packet(kFa + report, "%PDF"),
              Link(kFa + "success", ""), Folder(kFa + "fail/"),
              Folder(kFa + "empty/"), Folder("elsewhere/")},
             ReceiveTree("rcv/")})},
      {"df: a sorting folder that is a file: no packet handled",
       {Packet(kFa + report, "%PDF"), File(kFa + "fail", "not a folder")},
       {{kDirect,
         DirectRun({refused +
                    "fail\" is a link or not a folder: no packet handled"})}},
       Tree({{Folder("in/"), Folder(kFa), Packet(kFa + report, "%PDF"),
              Folder(kFa + "success/"), File(kFa + "fail", "not a folder"),
              Folder(kFa + "empty/")},
             ReceiveTree("rcv/")})},
      // Wine shows a link to a file as that file.
      {"df: a target file that is a link is not written through",
       {Packet(kFa + report, "%PDF"), File("victim", "precious"),
        Link("tgt/781/12/docs/report.pdf", "victim")},
       {{kDirect, DirectRun(DeliveryFailed(report, "File access denied"))}},
       Tree(
           {Frame(),
            TargetFolders("781", "12"),
            {Packet(kFa + "fail/" + report, "%PDF"), File("victim", "precious"),
             Link("tgt/781/12/docs/report.pdf", "")}}),
       Runners::kNative},
  };
}

INSTANTIATE_TEST_SUITE_P(Delivery, EndToEnd,
                         ::testing::ValuesIn(DeliveryCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(UnsafeNames, EndToEnd,
                         ::testing::ValuesIn(UnsafeNameCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(ForeignEntries, EndToEnd,
                         ::testing::ValuesIn(ForeignEntryCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
