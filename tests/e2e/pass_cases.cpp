// The passes end to end: data packets, the three category passes and direct
// delivery, with good, empty, invalid and empty-content packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "harness.h"

namespace veltra::e2e {
namespace {

using namespace std::string_literals;
// A gzip header behind a length prefix: not a zlib stream.
const std::string kGzipPacket = Prefixed(5, "\x1f\x8b\x08\x00"s);

Lines GoodDataPacket(const std::string& name, const std::string& base) {
  return {"Decompressing " + name, "File has been decompressed.",
          "Decompressed file : {R}rcv/xml/" + base + ".xml"};
}

const std::vector<std::string> kData = {"d", "{R}in", "{R}rcv/"};

std::vector<Case> DataCases() {
  const std::string good = "<order id=\"A1\"/>";
  return {
      {"data: a good packet is copied and decompressed, other folders "
       "untouched",
       {Packet("in/A1.pkt", good), Packet("in/images/x$-$jpg004017.pkt", "img"),
        Folder("in/old.pkt/"), File("in/notes.txt", "x")},
       {{kData, PassRun(kDataPass, GoodDataPacket("A1.pkt", "A1"))}},
       Tree({{Packet("in/A1.pkt", good),
              Packet("in/images/x$-$jpg004017.pkt", "img"), Folder("in/"),
              Folder("in/images/"), Folder("in/old.pkt/"),
              File("in/notes.txt", "x"), Packet("rcv/A1.pkt", good),
              File("rcv/xml/A1.xml", good)},
             ReceiveTree("rcv/")})},
      {"data: empty content is set aside into the empty folder",
       {Packet("in/E1.pkt", "")},
       {{kData, PassRun(kDataPass, Join({GoodDataPacket("E1.pkt", "E1"),
                                         {"Zero size file. (Moving it to "
                                          "Empty folder) E1.pkt"}}))},
        // Once moved, the packet is not seen again.
        {kData, PassRun(kDataPass, {})}},
       Tree({{Folder("in/"), Packet("rcv/E1.pkt", ""),
              File("rcv/xml/E1.xml", ""), Packet("rcv/empty/E1.pkt", "")},
             ReceiveTree("rcv/")})},
      {"data: empty content stays in the inbox while its copy cannot be made",
       // A folder where the copy should go.
       {Packet("in/E2.pkt", ""), Folder("rcv/E2.pkt/")},
       {{kData, PassRun(kDataPass, GoodDataPacket("E2.pkt", "E2"))}},
       Tree({{Folder("in/"), Packet("in/E2.pkt", ""), Folder("rcv/E2.pkt/"),
              File("rcv/xml/E2.xml", "")},
             ReceiveTree("rcv/")})},
      {"data: an invalid packet gets its error line and stays",
       {File("in/bad.pkt", "garbage!")},
       {{kData,
         PassRun(kDataPass,
                 {"Decompressing bad.pkt",
                  "Error while decompressing data packets : data error"})}},
       Tree({{Folder("in/"), File("in/bad.pkt", "garbage!"),
              File("rcv/bad.pkt", "garbage!"), File("rcv/xml/bad.xml", "")},
             ReceiveTree("rcv/")})},
      {"data: a packet of 0 bytes is moved by the listing, never decompressed",
       {File("in/zero.pkt", ""), File("rcv/empty/zero.pkt", "older")},
       {{kData, PassRun(kDataPass, {})}},
       Tree({{Folder("in/"), File("rcv/empty/zero.pkt", "")},
             ReceiveTree("rcv/")})},
      {"data: two runs in a row leave the same files",
       {Packet("in/A2.pkt", good)},
       {{kData, PassRun(kDataPass, GoodDataPacket("A2.pkt", "A2"))},
        {kData, PassRun(kDataPass, GoodDataPacket("A2.pkt", "A2"))}},
       Tree({{Folder("in/"), Packet("in/A2.pkt", good),
              Packet("rcv/A2.pkt", good), File("rcv/xml/A2.xml", good)},
             ReceiveTree("rcv/")})},
      {"data: a packet named .pkt gives .xml",
       {Packet("in/.pkt", "dot")},
       {{kData, PassRun(kDataPass, GoodDataPacket(".pkt", ""))}},
       Tree({{Folder("in/"), Packet("in/.pkt", "dot"),
              Packet("rcv/.pkt", "dot"), File("rcv/xml/.xml", "dot")},
             ReceiveTree("rcv/")})},
  };
}

std::vector<Case> CategoryCases() {
  std::vector<Case> cases;
  for (const Pass* pass : kCategoryPasses) {
    const Pass& c = *pass;
    const std::vector<std::string> args = {c.mode, "{R}in", "{R}rcv/"};
    const std::string in = "in/" + c.sub;
    cases.push_back(
        {c.mode + ": an empty or missing sub-folder gives three lines",
         {},
         {{args, PassRun(c, {})}},
         ReceiveTree("rcv/")});
    cases.push_back(
        {c.mode + ": a good packet gets its target name, 0-byte packets are "
                  "set aside",
         {Packet(in + "photo01$-$jpg004017.pkt", "content"),
          File(in + "zero.pkt", ""), File("in/zero.pkt", ""),
          Packet("in/A1$-$jpg004017.pkt", "data")},
         {{args, PassRun(c, {"Decompressing photo01$-$jpg004017.pkt"})}},
         Tree(
             {{Folder("in/"), Folder(in),
               Packet(in + "photo01$-$jpg004017.pkt", "content"),
               File("in/zero.pkt", ""), Packet("in/A1$-$jpg004017.pkt", "data"),
               Packet("rcv/" + c.sub + "photo01$-$jpg004017.pkt", "content"),
               File("rcv/" + c.target + "photo01004017.jpg", "content"),
               File("rcv/empty/zero.pkt", "")},
              ReceiveTree("rcv/")})});
    cases.push_back(
        {c.mode + ": an invalid packet gets the pass's error line and stays",
         {File(in + "x$-$txt004017.pkt", kGzipPacket)},
         {{args, PassRun(c, {"Decompressing x$-$txt004017.pkt",
                             c.error + "data error"})}},
         Tree({{Folder("in/"), Folder(in),
                File(in + "x$-$txt004017.pkt", kGzipPacket),
                File("rcv/" + c.sub + "x$-$txt004017.pkt", kGzipPacket),
                File("rcv/" + c.target + "x004017.txt", "")},
               ReceiveTree("rcv/")})});
  }
  // Under Windows a target name whose base names a device (NUL.0040.txt)
  // would write into the device: refused before the copy, the packet stays.
  const struct {
    std::string name, target;
  } devices[] = {{"NU$-$txtL.0040.pkt", "NUL.0040.txt"},
                 {"$-$logCONIN$.pkt", "CONIN$.log"},
                 {"COM$-$pdf0.0040.pkt", "COM0.0040.pdf"}};
  for (std::size_t i = 0; i < std::size(kCategoryPasses); ++i) {
    const Pass& c = *kCategoryPasses[i];
    const std::string in = "in/" + c.sub;
    const std::string& name = devices[i].name;
    cases.push_back(
        {c.mode + ": a target name that names a device is refused",
         {Packet(in + name, "content")},
         {{{c.mode, "{R}in", "{R}rcv/"},
           PassRun(c, {"Decompressing " + name,
                       c.error + "Packet " + name +
                           " not decompressed: its target name \"" +
                           devices[i].target + "\" names a device"})}},
         Tree({{Folder("in/"), Folder(in), Packet(in + name, "content")},
               ReceiveTree("rcv/")}),
         Runners::kWindows});
  }
  cases.push_back(
      {"i: NUL.0040.txt is an ordinary file name on Linux",
       {Packet("in/images/NU$-$txtL.0040.pkt", "content")},
       {{{"i", "{R}in", "{R}rcv/"},
         PassRun(kImagePass, {"Decompressing NU$-$txtL.0040.pkt"})}},
       Tree({{Folder("in/"), Folder("in/images/"),
              Packet("in/images/NU$-$txtL.0040.pkt", "content"),
              Packet("rcv/images/NU$-$txtL.0040.pkt", "content"),
              File("rcv/images/imgs/NUL.0040.txt", "content")},
             ReceiveTree("rcv/")}),
       Runners::kNative});
  cases[1].runs[0].args[0] = "I";  // mode words are compared without case
  cases.push_back(
      {"f: empty content leaves a file of 0 bytes and the packet in place",
       {Packet("in/fileattachments/n$-$txt004017.pkt", "")},
       {{{"f", "{R}in", "{R}rcv/"},
         PassRun(kFileAttachmentPass, {"Decompressing n$-$txt004017.pkt"})}},
       Tree({{Folder("in/"), Folder("in/fileattachments/"),
              Packet("in/fileattachments/n$-$txt004017.pkt", ""),
              Packet("rcv/fileattachments/n$-$txt004017.pkt", ""),
              File("rcv/fileattachments/attach/n004017.txt", "")},
             ReceiveTree("rcv/")})});
  return cases;
}

Case AllModeCase() {
  std::vector<Entry> before = {Packet("in/A1.pkt", "xml")};
  std::vector<Entry> after = {Folder("in/"), Packet("in/A1.pkt", "xml"),
                              Packet("rcv/A1.pkt", "xml"),
                              File("rcv/xml/A1.xml", "xml")};
  Lines category_lines[3];
  for (int i = 0; i < 3; ++i) {
    const Pass& c = *kCategoryPasses[i];
    const std::string name = "p" + c.mode + "$-$bin0102.pkt";
    category_lines[i] = {"Decompressing " + name};
    before.push_back(Packet("in/" + c.sub + name, c.mode));
    after.push_back(Folder("in/" + c.sub));
    after.push_back(Packet("in/" + c.sub + name, c.mode));
    after.push_back(Packet("rcv/" + c.sub + name, c.mode));
    after.push_back(
        File("rcv/" + c.target + "p" + c.mode + "0102.bin", c.mode));
  }
  return {"all: the four passes in order, with a site-number width of 2",
          before,
          {{{"all", "{R}in", "{R}rcv/", "02"},
            AllRun(GoodDataPacket("A1.pkt", "A1"), category_lines[0],
                   category_lines[1], category_lines[2])}},
          Tree({after, ReceiveTree("rcv/")})};
}

// The inbox is written by producers: whatever stands in a packet's place is
// taken for itself, never for what it names.
// A name with a line break by Unicode rules that no CR LF reader sees: NEL
// (U+0085, a C1 control), LINE SEPARATOR and PARAGRAPH SEPARATOR, in UTF-8.
const std::string kBreaks = "a\u0085b\u2028c\u2029d";
const std::string kShownBreaks = "a\\x85b\\u2028c\\u2029d";

// The line breaks in `out` as a reader that splits lines by Unicode rules
// (Python's str.splitlines) counts them, `out` read as UTF-8.
std::size_t UnicodeLineBreaks(const std::string& out) {
  static const std::string kOneByte = "\n\v\f\r\x1C\x1D\x1E";
  std::size_t breaks = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t length = 0;  // of the break at `at`; 0 for none
    if (out.compare(at, 2, "\r\n") == 0 ||
        out.compare(at, 2, "\xC2\x85") == 0) {
      length = 2;
    } else if (out.compare(at, 3, "\xE2\x80\xA8") == 0 ||
               out.compare(at, 3, "\xE2\x80\xA9") == 0) {
      length = 3;
    } else if (kOneByte.find(out[at]) != std::string::npos) {
      length = 1;
    }
    if (length > 0) ++breaks;
    at += std::max<std::size_t>(length, 1);
  }
  return breaks;
}

// `run`, whose output must moreover hold no line break but its lines' CR LF
// by Unicode rules; `after` is the tree it leaves.
Run UnicodeLinesOnly(Run run, std::vector<Entry> after) {
  run.check = [after](const std::filesystem::path& root,
                      const Outcome& outcome) {
    EXPECT_EQ(UnicodeLineBreaks(outcome.out), SplitLines(outcome.out).size());
    CompareTree(after, root);
  };
  return run;
}

std::vector<Case> ForeignEntryCases() {
  const std::string good = "<order id=\"A1\"/>";
  const std::string secret = "root:only\n";
  const Lines all = AllRun();
  std::vector<Case> cases = {
      // Wine shows a link to a file as that file.
      {"links: packets that are links are set aside as links, nothing read",
       {WithMode(File("secret/shadow", secret), std::filesystem::perms(0600)),
        Link("in/x.pkt", "secret/shadow"),
        Link("in/images/y$-$txt004017.pkt", "secret/shadow"),
        Link("in/gone.pkt", "secret/missing")},
       {{{"all", "{R}in", "{R}rcv/"}, all}},
       Tree({{Folder("secret/"), File("secret/shadow", secret), Folder("in/"),
              Folder("in/images/"), Link("rcv/empty/x.pkt", ""),
              Link("rcv/empty/y$-$txt004017.pkt", ""),
              Link("rcv/empty/gone.pkt", "")},
             ReceiveTree("rcv/")}),
       Runners::kNative},
      {"links: a link to a folder is passed over, what it holds untouched",
       {Link("in/old.pkt", "elsewhere/"), File("elsewhere/z.pkt", "")},
       {{kData, PassRun(kDataPass, {})}},
       Tree({{Folder("in/"), Link("in/old.pkt", ""), Folder("elsewhere/"),
              File("elsewhere/z.pkt", "")},
             ReceiveTree("rcv/")})},
      {"a FIFO named x.pkt is set aside without being opened",
       {Fifo("in/x.pkt"), Packet("in/A1.pkt", good)},
       {{kData, PassRun(kDataPass, GoodDataPacket("A1.pkt", "A1"))}},
       Tree({{Folder("in/"), Packet("in/A1.pkt", good),
              Packet("rcv/A1.pkt", good), File("rcv/xml/A1.xml", good),
              Fifo("rcv/empty/x.pkt")},
             ReceiveTree("rcv/")}),
       Runners::kNative},
      // Written as \xHH, a name cannot break its line or forge another.
      {"a packet name with CR LF prints on one line",
       {Packet("in/a\r\nb.pkt", good)},
       {{kData, PassRun(kDataPass, {"Decompressing a\\x0D\\x0Ab.pkt",
                                    "File has been decompressed.",
                                    "Decompressed file : {R}rcv/xml/"
                                    "a\\x0D\\x0Ab.xml"})}},
       Tree({{Folder("in/"), Packet("in/a\r\nb.pkt", good),
              Packet("rcv/a\r\nb.pkt", good), File("rcv/xml/a\r\nb.xml", good)},
             ReceiveTree("rcv/")}),
       Runners::kNative},
      // Windows names can hold these too.
      {"a packet name with NEL and the Unicode separators prints on one line",
       {Packet("in/" + kBreaks + ".pkt", good)},
       {UnicodeLinesOnly(
           {kData, PassRun(kDataPass, GoodDataPacket(kShownBreaks + ".pkt",
                                                     kShownBreaks))},
           Tree({{Folder("in/"), Packet("in/" + kBreaks + ".pkt", good),
                  Packet("rcv/" + kBreaks + ".pkt", good),
                  File("rcv/xml/" + kBreaks + ".xml", good)},
                 ReceiveTree("rcv/")}))}},
      {"links at output files of the receive tree are not written through",
       {Packet("in/A1.pkt", good), File("victim/xml", "precious"),
        File("victim/copy", "keep"), Link("rcv/xml/A1.xml", "victim/xml"),
        Link("rcv/A1.pkt", "victim/copy")},
       {{kData,
         PassRun(kDataPass, {"Decompressing A1.pkt",
                             "Error while decompressing data packets : File "
                             "access denied"})}},
       Tree({{Folder("in/"), Packet("in/A1.pkt", good), Folder("victim/"),
              File("victim/xml", "precious"), File("victim/copy", "keep"),
              Link("rcv/xml/A1.xml", ""), Link("rcv/A1.pkt", "")},
             ReceiveTree("rcv/")}),
       Runners::kNative},
  };
  // An inbox sub-folder replaced by a link: nothing behind it is listed,
  // read, moved or created.
  for (const Pass* pass : kCategoryPasses) {
    const Pass& c = *pass;
    cases.push_back(
        {c.mode + ": a sub-folder that is a link is not read",
         {Link("in/" + c.sub.substr(0, c.sub.size() - 1), "elsewhere/"),
          File("elsewhere/zero.pkt", ""),
          Packet("elsewhere/p$-$txt004017.pkt", "p")},
         {{{c.mode, "{R}in", "{R}rcv/"},
           Join({kStart,
                 {c.first, "Getting file list  {R}in/" + c.sub + "*.pkt",
                  c.error + "Folder \"{R}in/" +
                      c.sub.substr(0, c.sub.size() - 1) +
                      "\" is a link: not read",
                  c.last}})}},
         Tree({{Folder("in/"),
                Link("in/" + c.sub.substr(0, c.sub.size() - 1), ""),
                Folder("elsewhere/"), File("elsewhere/zero.pkt", ""),
                Packet("elsewhere/p$-$txt004017.pkt", "p")},
               ReceiveTree("rcv/")})});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(DataPass, EndToEnd, ::testing::ValuesIn(DataCases()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(CategoryPasses, EndToEnd,
                         ::testing::ValuesIn(CategoryCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(AllMode, EndToEnd, ::testing::Values(AllModeCase()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(ForeignEntries, EndToEnd,
                         ::testing::ValuesIn(ForeignEntryCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
