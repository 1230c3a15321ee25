// Faults end to end: a full disk, a packet that its producer still holds
// open or opens again, a console that goes away or blocks, folders that
// cannot be written, system calls that misbehave as some file systems make
// them. In every case each packet gets its line and none is lost: it stays
// where the next run takes it, or lies in the folder that records its
// outcome.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <utility>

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

// The native program ignores SIGXFSZ itself: beyond the limit a write fails
// as on a full disk.
Run Limited(Run run) {
  run.file_size_limit = kLimit;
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

// A producer that opens its packet again while the program decodes it
// (Linux: the program holds the packet's lease): the decode ends at once, the
// packet is in use and stays where it is, whole, though the producer has let
// go by then; the output holds what was written; the next run takes the
// packet. Large content, so that the decode is still running when the
// producer comes.
std::vector<Case> ReopenedPacketCases() {
  const std::string content(std::size_t{64} << 20, '\0');
  const std::string packet = PacketBytes(content);
  const std::string in_use = ". The file is in use by another process";
  Run data{{"d", "{R}in", "{R}r/"},
           Join({kStart,
                 {"Decompressing data packets ",
                  "Getting file list  {R}in/*.pkt", "Decompressing A.pkt",
                  "Error while decompressing data packets : Cannot open file "
                  "\"{R}in/A.pkt\"" +
                      in_use,
                  "Data packets decompressed."}})};
  data.reopened = "in/A.pkt";
  data.after =
      Tree({{Folder("in/"), File("in/A.pkt", packet), File("r/A.pkt", packet),
             AnyPrefix(File("r/xml/A.xml", content))},
            ReceiveTree("r/")});
  Run direct{kDirect, DirectFailed("Cannot open file \"{R}" + kFa + kReport +
                                   "\"" + in_use)};
  direct.reopened = kFa + kReport;
  const std::vector<Entry> frame = Tree({{Folder("in/"), Folder(kFa)},
                                         SortingFolders(),
                                         DeliveryFolders(),
                                         ReceiveTree("r/")});
  // Not in fail/: the producer has let go before the program goes on from
  // its close of the packet (Run::reopened), so a move would go through.
  direct.after = Tree({frame,
                       {File(kFa + kReport, packet),
                        AnyPrefix(File("t/781/12/docs/report.pdf", content))}});
  return {
      {"reopened during its decode: a data packet is in use, the next run "
       "takes it",
       {File("in/A.pkt", packet)},
       {data,
        {{"d", "{R}in", "{R}r/"},
         Join({kStart,
               {"Decompressing data packets ", "Getting file list  {R}in/*.pkt",
                "Decompressing A.pkt", "File has been decompressed.",
                "Decompressed file : {R}r/xml/A.xml",
                "Data packets decompressed."}})}},
       Tree({{Folder("in/"), File("in/A.pkt", packet), File("r/A.pkt", packet),
              File("r/xml/A.xml", content)},
             ReceiveTree("r/")}),
       Runners::kNative},
      {"reopened during its decode: a delivered packet stays in "
       "fileattachments",
       {File(kFa + kReport, packet)},
       {direct,
        {kDirect,
         DirectRun({"Decompressing " + kReport, "Executing GetFileInfo.."})}},
       Tree({frame,
             {File(kFa + "success/" + kReport, packet),
              File("t/781/12/docs/report.pdf", content)}}),
       Runners::kNative},
  };
}

// --- Two writers of one target ---------------------------------------------

const std::string kInUse =
    "The process cannot access the file because it is being used by another "
    "process";

// A second writer of a target that another run is writing (Linux: that run
// holds the target's lock; Windows: holds it open without sharing) is
// refused before it empties or writes it: its packet goes to fail/ with the
// line that says so, and the target holds the first writer's content whole.
std::vector<Case> SecondWriterCases() {
  const std::string target = "t/781/12/docs/report.pdf";
  const std::string other = "in2/fileattachments/";
  // Longer than the first writer's content, so that a mix would show.
  const std::string second = "the second inbox's longer content";
  Run second_run{{"df", "{R}in2", "{R}r/", " ", "{R}t", "docs"},
                 Join({kStart,
                       {kFileAttachmentPass.first,
                        "Getting file list  {R}" + other + "*.pkt"},
                       DeliveryFailed(kReport, kInUse),
                       {kFileAttachmentPass.last}})};
  // The first writer, stopped at its first write of the target, which it
  // has held since its touch step.
  second_run.paused =
      Paused{kDirect, "/" + target, DirectRun(Delivered(kReport))};
  Run held{kDirect, DirectFailed(kInUse)};
  held.held = {target};
  return {
      {"two runs into one target: the second writer is refused, the first "
       "delivers whole",
       {Packet(kFa + kReport, "first"), Packet(other + kReport, second)},
       {second_run},
       Tree({{Folder("in/"), Folder(kFa), Folder("in2/"), Folder(other),
              Folder(other + "success/"), Folder(other + "fail/"),
              Folder(other + "empty/"),
              Packet(kFa + "success/" + kReport, "first"),
              Packet(other + "fail/" + kReport, second), File(target, "first")},
             SortingFolders(),
             DeliveryFolders(),
             ReceiveTree("r/")}),
       Runners::kNative},
      // Another process holding the target open for writing is the same
      // conflict; Wine keeps share modes among its own processes only.
      {"a target held open for writing: the packet goes to fail, the target "
       "is kept",
       {Packet(kFa + kReport, "new"), File(target, "old")},
       {held},
       Tree({{Folder("in/"), Folder(kFa),
              Packet(kFa + "fail/" + kReport, "new"), File(target, "old")},
             SortingFolders(),
             DeliveryFolders(),
             ReceiveTree("r/")}),
       Runners::kWindows},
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

// A standard output in non-blocking mode that is full for a while: the
// program waits until it takes lines again, and every line arrives.
Case NonBlockingPipeCase() {
  Case c{"standard output a full pipe in non-blocking mode",
         {},
         {},
         {},
         Runners::kNative};
  c.before = {Folder("in/")};
  c.after = Tree({{Folder("in/")}, ReceiveTree("r/")});
  Lines packets;
  for (int n = 0; n < 40; ++n) {
    char base[64];
    std::snprintf(base, sizeof base,
                  "packet-%02d-with-a-name-long-enough-to-fill-a-pipe", n);
    const std::string name = std::string(base) + ".pkt";
    const std::string content = "<packet n=\"" + std::to_string(n) + "\"/>";
    c.before.push_back(Packet("in/" + name, content));
    c.after.push_back(Packet("in/" + name, content));
    c.after.push_back(Packet("r/" + name, content));
    c.after.push_back(File("r/xml/" + std::string(base) + ".xml", content));
    packets =
        Join({packets,
              {"Decompressing " + name, "File has been decompressed.",
               "Decompressed file : {R}r/xml/" + std::string(base) + ".xml"}});
  }
  Run run{
      {"d", "{R}in", "{R}r/"},
      Join({kStart,
            {"Decompressing data packets ", "Getting file list  {R}in/*.pkt"},
            packets,
            {"Data packets decompressed."}}),
      0,
      "",
      Stdout::kNonBlockingPipe,
      true};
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

// --- System calls that misbehave ------------------------------------------
// Made so by the tests' preloaded fault library; native only.

Run WithFault(Run run, const std::vector<std::string>& fault) {
  run.environment = fault;
  return run;
}

// A fault on the packet's reads, on one core: the program's own thread then
// makes every read of the packet, in the order of its sequential read path,
// where on more cores a worker thread may read the packet ahead instead.
Run WithReadFault(Run run, const std::vector<std::string>& fault) {
  run = WithFault(std::move(run), fault);
  run.one_core = true;
  return run;
}

// Bytes that zlib cannot pack: the body is as long as the content.
std::string Noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 7;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::vector<Case> SystemCallCases() {
  const std::string content = "<order id=\"17\"/>";
  const std::string packet = PacketBytes(content);
  const Lines decompressed = {"Decompressing A.pkt",
                              "File has been decompressed.",
                              "Decompressed file : {R}r/xml/A.xml"};
  const Lines data_out =
      Join({kStart,
            {"Decompressing data packets ", "Getting file list  {R}in/*.pkt"}});
  const std::vector<std::string> data = {"d", "{R}in", "{R}r/"};
  const auto data_run = [&](const Lines& packet_lines) {
    return Join({data_out, packet_lines, {"Data packets decompressed."}});
  };
  const auto data_tree = [](const std::string& in, const std::string& copy,
                            const std::string& xml) {
    return Tree({{Folder("in/"), File("in/A.pkt", in), File("r/A.pkt", copy),
                  File("r/xml/A.xml", xml)},
                 ReceiveTree("r/")});
  };
  // Two reads of a prefix-0 packet, then a failing one: the zero rule's
  // measuring decode meets the failure.
  const std::string noise = Noise(200000);
  const std::string noise_packet = PacketBytes(noise);
  std::string zero_prefix = noise_packet;
  zero_prefix.replace(0, 4, 4, '\0');
  const std::vector<Entry> delivered = Tree(
      {{Folder("in/"), Folder(kFa), Packet(kFa + "success/" + kReport, "%PDF"),
        File("t/781/12/docs/report.pdf", "%PDF")},
       SortingFolders(),
       DeliveryFolders(),
       ReceiveTree("r/")});
  Run lease_refused = WithFault(
      {kDirect, DirectFailed("Cannot open file \"{R}" + kFa + kReport +
                             "\". The file is in use by another process")},
      FaultShim("read_lease", kReport));
  lease_refused.after =
      Tree({{Folder("in/"), Folder(kFa), Packet(kFa + kReport, "%PDF"),
             File("t/781/12/docs/report.pdf", "")},
            SortingFolders(),
            DeliveryFolders(),
            ReceiveTree("r/")});
  return {
      // On network and FUSE file systems a failed write-back shows at close.
      {"close fails: the data packet's file did not reach the disk",
       {File("in/A.pkt", packet)},
       {WithFault({data, data_run({"Decompressing A.pkt",
                                   "Error while decompressing data packets : "
                                   "Stream write error"})},
                  FaultShim("close", ".xml"))},
       data_tree(packet, packet, content),
       Runners::kNative},
      {"close fails: a delivered packet goes to fail",
       {Packet(kFa + kReport, "%PDF")},
       {WithFault({kDirect, DirectFailed("Stream write error")},
                  FaultShim("close", ".pdf"))},
       Tree({{Folder("in/"), Folder(kFa),
              Packet(kFa + "fail/" + kReport, "%PDF"),
              File("t/781/12/docs/report.pdf", "%PDF")},
             SortingFolders(),
             DeliveryFolders(),
             ReceiveTree("r/")}),
       Runners::kNative},
      // Another run creating the same folders at the same moment: each
      // folder exists, though this run's own creation of it failed.
      {"mkdir finds each folder made meanwhile: the packet is delivered",
       {Packet(kFa + kReport, "%PDF")},
       {WithFault({kDirect, DirectRun({"Decompressing " + kReport,
                                       "Executing GetFileInfo.."})},
                  FaultShim("mkdir"))},
       delivered,
       Runners::kNative},
      {"copy_file_range copies nothing: the copy is made by reads and writes",
       {File("in/A.pkt", packet)},
       {WithFault({data, data_run(decompressed)},
                  FaultShim("copy_file_range", "A.pkt"))},
       data_tree(packet, packet, content),
       Runners::kNative},
      // Bytes that differ all along, so that a copy going on from anywhere
      // but where the kernel stopped shows.
      {"copy_file_range copies half, then nothing: the reads go on from there",
       {File("in/A.pkt", noise_packet)},
       {WithFault({data, data_run(decompressed)},
                  FaultShim("copy_part", "A.pkt"))},
       data_tree(noise_packet, noise_packet, noise),
       Runners::kNative},
      // As while a producer still writes the packet, but nobody has it open:
      // a move into fail/ would go through, and must not be made.
      {"a read lease refused: a delivered packet is in use and stays",
       {Packet(kFa + kReport, "%PDF")},
       {lease_refused, {kDirect, DirectRun(Delivered(kReport))}},
       delivered,
       Runners::kNative},
      {"a read fails while a prefix-0 packet is measured: a read error, not "
       "the end",
       {File("in/A.pkt", zero_prefix)},
       {WithReadFault(
           {data, data_run({"Decompressing A.pkt",
                            "Error while decompressing data packets : "
                            "Stream read error"})},
           FaultShim("read", "A.pkt", 3))},
       data_tree(zero_prefix, zero_prefix, ""),
       Runners::kNative},
      {"every read returns one byte: prefix and body are read on",
       {File("in/A.pkt", packet)},
       {WithReadFault({data, data_run(decompressed)},
                      FaultShim("short_read", "A.pkt"))},
       data_tree(packet, packet, content),
       Runners::kNative},
  };
}

INSTANTIATE_TEST_SUITE_P(FullDisk, EndToEnd,
                         ::testing::ValuesIn(FullDiskCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(HeldOpen, EndToEnd,
                         ::testing::ValuesIn(HeldPacketCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Reopened, EndToEnd,
                         ::testing::ValuesIn(ReopenedPacketCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SecondWriter, EndToEnd,
                         ::testing::ValuesIn(SecondWriterCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Console, EndToEnd,
                         ::testing::Values(PipeClosedCase(),
                                           NonBlockingPipeCase()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(SystemCalls, EndToEnd,
                         ::testing::ValuesIn(SystemCallCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(ReadOnly, EndToEnd,
                         ::testing::ValuesIn(ReadOnlyCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
