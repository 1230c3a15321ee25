// Faults end to end: a full disk, a packet that its producer still holds
// open, a console that goes away, folders that cannot be written. In every
// case each packet gets its line and none is lost: it stays where the next
// run takes it, or lies in the folder that records its outcome.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

namespace veltra::e2e {
namespace {

namespace fs = std::filesystem;

const Lines kDirect = {"df", "{R}in", "{R}r/", " ", "{R}t", "docs"};
const std::string kReport = "781-12-report$-$pdf004017.pkt";
const std::string kPhoto = "photo$-$jpg004017.pkt";

Lines DirectFailed(const std::string& message) {
  return DirectRun(DeliveryFailed(kReport, message));
}

std::vector<Entry> DeliveryFolders() { return FolderChain("t/781/12/docs/"); }

// The data packet in/A.pkt and the image packet in/images/photo..., with the
// copies and files that a run of mode "all" writes for them: `written` is
// what the files hold.
std::vector<Entry> DataAndImage(const std::string& packet,
                                const std::string& written) {
  return Tree({{Folder("in/"), File("in/A.pkt", packet), Folder("in/images/"),
                File("in/images/" + kPhoto, packet)},
               ReceiveTree("r/"),
               {File("r/A.pkt", packet), File("r/images/" + kPhoto, packet),
                File("r/xml/A.xml", written),
                File("r/images/imgs/photo004017.jpg", written)}});
}

// A run of mode "all" that decompresses both of those packets.
Run BothDecompressed() {
  return {{"all", "{R}in", "{R}r/"},
          AllRun({"Decompressing A.pkt", "File has been decompressed.",
                  "Decompressed file : {R}r/xml/A.xml"},
                 {"Decompressing " + kPhoto})};
}

// --- Full disk -----------------------------------------------------------

// A write beyond this fails; the packets stay far below it, their content
// above it. Above the size of Wine's registry files, so that a wineserver
// that starts under the limit can still save them.
constexpr std::size_t kLimit = 4 << 20;

// Lines of text: compressible, so that the packet stays small, and every
// line different, so that a misplaced chunk shows.
std::string LargeContent() {
  std::string content;
  char line[48];
  for (int n = 0; content.size() < kLimit + 100000; ++n) {
    std::snprintf(line, sizeof line, "record %07d of the content\n", n);
    content += line;
  }
  return content;
}

Run Limited(Run run) {
  run.wrapper = FileSizeLimit(kLimit);
  return run;
}

std::vector<Case> FullDiskCases() {
  const std::string content = LargeContent();
  const std::string packet = PacketBytes(content);
  // A failed write leaves what got written: the file stops at the limit.
  const std::string cut = content.substr(0, kLimit);
  const std::vector<Entry> failed_delivery =
      Tree({{Folder("in/"), Folder(kFa), File(kFa + "fail/" + kReport, packet),
             File("t/781/12/docs/report.pdf", cut)},
            SortingFolders(),
            DeliveryFolders(),
            ReceiveTree("r/")});
  Run first = Limited(
      {{"all", "{R}in", "{R}r/"},
       AllRun({"Decompressing A.pkt",
               "Error while decompressing data packets : Stream write error"},
              {"Decompressing " + kPhoto,
               "Error while decompressing image : Stream write error"})});
  first.after = DataAndImage(packet, cut);
  Run failed_df = Limited({kDirect, DirectFailed("Stream write error")});
  failed_df.after = failed_delivery;
  return {
      {"full disk: data and image packets stay, the next run writes them whole",
       DataAndImage(packet, ""),
       {first, BothDecompressed()},
       DataAndImage(packet, content)},
      // A packet in fail/ is not listed again: taking it again is the
      // operator's decision.
      {"full disk: a delivered packet goes to fail and stays there",
       {File(kFa + kReport, packet)},
       {failed_df, {kDirect, DirectRun({})}},
       failed_delivery},
  };
}

// --- A producer still writing --------------------------------------------

std::vector<Case> HeldPacketCases() {
  const std::string content = "<order id=\"17\"/>";
  const std::string packet = PacketBytes(content);
  Run held_all{
      {"all", "{R}in", "{R}r/"},
      AllRun({"Decompressing A.pkt",
              "Error while decompressing data packets : Cannot open file "
              "\"{R}in/A.pkt\". {*}"},
             {"Decompressing " + kPhoto,
              "Error while decompressing image : Cannot open file "
              "\"{R}in/images/" +
                  kPhoto + "\". {*}"})};
  held_all.held = {"in/A.pkt", "in/images/" + kPhoto};
  // The touch step has created the files empty; the packets are untouched.
  held_all.after = DataAndImage(packet, "");

  Run held_df{kDirect, DirectFailed("Cannot open file \"{R}" + kFa + kReport +
                                    "\". {*}")};
  held_df.held = {kFa + kReport};
  // Neither decoded nor moved to fail/: the move is refused too.
  held_df.after =
      Tree({{Folder("in/"), Folder(kFa), Packet(kFa + kReport, content),
             File("t/781/12/docs/report.pdf", "")},
            SortingFolders(),
            DeliveryFolders(),
            ReceiveTree("r/")});
  // A producer that has created its packet and not yet written to it: the
  // listing would set it aside as empty.
  const Lines empty_data_pass = PassRun(kDataPass, {});
  Run held_empty{{"d", "{R}in", "{R}r/"}, empty_data_pass};
  held_empty.held = {"in/A.pkt"};
  held_empty.after =
      Tree({{Folder("in/"), File("in/A.pkt", "")}, ReceiveTree("r/")});
  return {
      {"held open: a packet not yet written is not set aside as empty",
       {File("in/A.pkt", "")},
       {held_empty, {{"d", "{R}in", "{R}r/"}, empty_data_pass}},
       Tree({{Folder("in/"), File("r/empty/A.pkt", "")}, ReceiveTree("r/")})},
      {"held open: data and image packets are not read, the next run takes "
       "them",
       DataAndImage(packet, ""),
       {held_all, BothDecompressed()},
       DataAndImage(packet, content)},
      {"held open: a delivered packet is neither decoded nor sorted until let "
       "go",
       {Packet(kFa + kReport, content)},
       {held_df, {kDirect, DirectRun(Delivered(kReport))}},
       Tree({{Folder("in/"), Folder(kFa),
              Packet(kFa + "success/" + kReport, content),
              File("t/781/12/docs/report.pdf", content)},
             SortingFolders(),
             DeliveryFolders(),
             ReceiveTree("r/")})},
  };
}

// --- The console goes away -----------------------------------------------

// The reader takes the first lines and closes the pipe while the program has
// far more than a pipe's worth still to write: the next write fails, which
// ends the run with the last resort, not with SIGPIPE. A packet is either
// done whole or not touched.
Case PipeClosedCase() {
  Case c{"standard output a pipe closed after five lines"};
  c.before = {Folder("in/")};
  c.after = Tree({{Folder("in/")}, ReceiveTree("r/")});
  for (int n = 0; n < 40; ++n) {
    char base[64];
    std::snprintf(base, sizeof base,
                  "packet-%02d-with-a-name-long-enough-to-fill-a-pipe", n);
    const std::string content = "<packet n=\"" + std::to_string(n) + "\"/>";
    c.before.push_back(Packet("in/" + std::string(base) + ".pkt", content));
    c.after.push_back(Packet("in/" + std::string(base) + ".pkt", content));
    c.after.push_back(
        Optional(Packet("r/" + std::string(base) + ".pkt", content)));
    c.after.push_back(
        Optional(File("r/xml/" + std::string(base) + ".xml", content)));
  }
  Run run{
      {"d", "{R}in", "{R}r/"},
      Join({kStart,
            {"Decompressing data packets ", "Getting file list  {R}in/*.pkt"}}),
      1,
      "",
      Stdout::kPipeReader};
  run.read_lines = 5;
  run.err = "{*}EInOutError: Cannot write to standard output. {*}";
  c.runs = {run};
  return c;
}

// --- Folders that cannot be written ----------------------------------------
// As another user, since permissions do not bite for root; native only.

constexpr fs::perms kReadOnly = fs::perms(0555);
constexpr fs::perms kWritable = fs::perms(0777);

std::vector<Entry> WithModes(std::vector<Entry> entries, fs::perms mode) {
  for (Entry& e : entries) e.mode = mode;
  return entries;
}

Run Unprivileged(Run run) {
  run.unprivileged = true;
  return run;
}

Case ReadOnlyReceiveTreeCase() {
  const std::string content = "<a/>";
  // The empty packet cannot be set aside into the empty folder either.
  const std::vector<Entry> tree =
      Tree({{Folder("in/"), Packet("in/A.pkt", content), File("in/E.pkt", ""),
             Folder("in/images/"), Packet("in/images/" + kPhoto, content)},
            WithModes(ReceiveTree("r/"), kReadOnly)});
  return {
      "read-only receive tree: every packet gets its line and stays",
      tree,
      {Unprivileged(
          {{"all", "{R}in", "{R}r/"},
           AllRun(
               {"Decompressing A.pkt",
                "Error while decompressing data packets : File access denied"},
               {"Decompressing " + kPhoto,
                "Error while decompressing image : File access denied"})})},
      tree,
      Runners::kNative};
}

// A target root that cannot be written, under an inbox folder that can be
// written or not: the packet goes to fail/ or, when the sorting folders
// cannot be made, stays.
Case ReadOnlyTargetCase(const std::string& name, fs::perms inbox_mode,
                        bool sorted) {
  const std::string content = "%PDF";
  const std::vector<Entry> frame =
      Tree({{Folder("in/"), WithMode(Folder(kFa), inbox_mode),
             WithMode(Folder("t/"), kReadOnly)},
            ReceiveTree("r/")});
  return {
      name,
      Tree({frame, {Packet(kFa + kReport, content)}}),
      {Unprivileged(
          {kDirect,
           DirectFailed("Invalid file name - {R}t/781/12/docs/report.pdf")})},
      sorted ? Tree({frame,
                     SortingFolders(),
                     {Packet(kFa + "fail/" + kReport, content)}})
             : Tree({frame, {Packet(kFa + kReport, content)}}),
      Runners::kNative};
}

std::vector<Case> ReadOnlyCases() {
  return {
      ReadOnlyReceiveTreeCase(),
      ReadOnlyTargetCase("read-only target root: the packet goes to fail",
                         kWritable, true),
      ReadOnlyTargetCase("read-only target root and inbox: the packet stays",
                         kReadOnly, false)};
}

INSTANTIATE_TEST_SUITE_P(FullDisk, EndToEnd,
                         ::testing::ValuesIn(FullDiskCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(HeldOpen, EndToEnd,
                         ::testing::ValuesIn(HeldPacketCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Console, EndToEnd, ::testing::Values(PipeClosedCase()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(ReadOnly, EndToEnd,
                         ::testing::ValuesIn(ReadOnlyCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
