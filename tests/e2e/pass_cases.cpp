// The passes end to end: data packets, the three category passes and direct
// delivery, with good, empty, invalid and empty-content packets.
#include <gtest/gtest.h>

#include <iterator>

#include "harness.h"

namespace veltra::e2e {
namespace {

using namespace std::string_literals;
// A gzip header behind a length prefix: not a zlib stream.
const std::string kGzipPacket = "\x05\x00\x00\x00\x1f\x8b\x08\x00"s;

Lines DataPass(const Lines& packets) {
  return Join(
      {{"Decompressing data packets ", "Getting file list  {R}in/*.pkt"},
       packets,
       {"Data packets decompressed."}});
}

Lines GoodDataPacket(const std::string& name, const std::string& base) {
  return {"Decompressing " + name, "File has been decompressed.",
          "Decompressed file : {R}rcv/xml/" + base + ".xml"};
}

struct CategoryValues {
  std::string mode, sub, target, first, error, last;
};
const CategoryValues kCategories[] = {
    {"i", "images/", "images/imgs/", "Decompressing image packets ",
     "Error while decompressing image : ", "Images decompressed."},
    {"a", "attachments/", "attachments/attach/",
     "Decompressing attachments packets ",
     "Error while decompressing attachment : ", "Attachments decompressed."},
    {"f", "fileattachments/", "fileattachments/attach/",
     "Decompressing fileattachments packets ",
     "Error while decompressing ileattachment : ",
     "Fileattachments decompressed."},
};

Lines CategoryPass(const CategoryValues& c, const Lines& packets) {
  return Join({{c.first, "Getting file list  {R}in/" + c.sub + "*.pkt"},
               packets,
               {c.last}});
}

const std::vector<std::string> kData = {"d", "{R}in", "{R}rcv/"};

std::vector<Case> DataCases() {
  const std::string good = "<order id=\"A1\"/>";
  return {
      {"data: a good packet is copied and decompressed, other folders "
       "untouched",
       {Packet("in/A1.pkt", good), Packet("in/images/x$-$jpg004017.pkt", "img"),
        Folder("in/old.pkt/"), File("in/notes.txt", "x")},
       {{kData, Join({kStart, DataPass(GoodDataPacket("A1.pkt", "A1"))})}},
       Tree({{Packet("in/A1.pkt", good),
              Packet("in/images/x$-$jpg004017.pkt", "img"), Folder("in/"),
              Folder("in/images/"), Folder("in/old.pkt/"),
              File("in/notes.txt", "x"), Packet("rcv/A1.pkt", good),
              File("rcv/xml/A1.xml", good)},
             ReceiveTree("rcv/")})},
      {"data: empty content is set aside into the empty folder",
       {Packet("in/E1.pkt", "")},
       {{kData,
         Join(
             {kStart,
              DataPass(Join(
                  {GoodDataPacket("E1.pkt", "E1"),
                   {"Zero size file. (Moving it to Empty folder) E1.pkt"}}))})},
        // Once moved, the packet is not seen again.
        {kData, Join({kStart, DataPass({})})}},
       Tree({{Folder("in/"), Packet("rcv/E1.pkt", ""),
              File("rcv/xml/E1.xml", ""), Packet("rcv/empty/E1.pkt", "")},
             ReceiveTree("rcv/")})},
      {"data: an invalid packet gets its error line and stays",
       {File("in/bad.pkt", "garbage!")},
       {{kData,
         Join({kStart,
               DataPass(
                   {"Decompressing bad.pkt",
                    "Error while decompressing data packets : data error"})})}},
       Tree({{Folder("in/"), File("in/bad.pkt", "garbage!"),
              File("rcv/bad.pkt", "garbage!"), File("rcv/xml/bad.xml", "")},
             ReceiveTree("rcv/")})},
      {"data: a packet of 0 bytes is moved by the listing, never decompressed",
       {File("in/zero.pkt", ""), File("rcv/empty/zero.pkt", "older")},
       {{kData, Join({kStart, DataPass({})})}},
       Tree({{Folder("in/"), File("rcv/empty/zero.pkt", "")},
             ReceiveTree("rcv/")})},
      {"data: two runs in a row leave the same files",
       {Packet("in/A2.pkt", good)},
       {{kData, Join({kStart, DataPass(GoodDataPacket("A2.pkt", "A2"))})},
        {kData, Join({kStart, DataPass(GoodDataPacket("A2.pkt", "A2"))})}},
       Tree({{Folder("in/"), Packet("in/A2.pkt", good),
              Packet("rcv/A2.pkt", good), File("rcv/xml/A2.xml", good)},
             ReceiveTree("rcv/")})},
      {"data: a packet named .pkt gives .xml",
       {Packet("in/.pkt", "dot")},
       {{kData, Join({kStart, DataPass(GoodDataPacket(".pkt", ""))})}},
       Tree({{Folder("in/"), Packet("in/.pkt", "dot"),
              Packet("rcv/.pkt", "dot"), File("rcv/xml/.xml", "dot")},
             ReceiveTree("rcv/")})},
  };
}

std::vector<Case> CategoryCases() {
  std::vector<Case> cases;
  for (const CategoryValues& c : kCategories) {
    const std::vector<std::string> args = {c.mode, "{R}in", "{R}rcv/"};
    const std::string in = "in/" + c.sub;
    cases.push_back(
        {c.mode + ": an empty or missing sub-folder gives three lines",
         {},
         {{args, Join({kStart, CategoryPass(c, {})})}},
         ReceiveTree("rcv/")});
    cases.push_back(
        {c.mode + ": a good packet gets its target name, 0-byte packets are "
                  "set aside",
         {Packet(in + "photo01$-$jpg004017.pkt", "content"),
          File(in + "zero.pkt", ""), File("in/zero.pkt", ""),
          Packet("in/A1$-$jpg004017.pkt", "data")},
         {{args,
           Join({kStart,
                 CategoryPass(c, {"Decompressing photo01$-$jpg004017.pkt"})})}},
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
         {{args,
           Join({kStart, CategoryPass(c, {"Decompressing x$-$txt004017.pkt",
                                          c.error + "data error"})})}},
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
  for (std::size_t i = 0; i < std::size(kCategories); ++i) {
    const CategoryValues& c = kCategories[i];
    const std::string in = "in/" + c.sub;
    const std::string& name = devices[i].name;
    cases.push_back(
        {c.mode + ": a target name that names a device is refused",
         {Packet(in + name, "content")},
         {{{c.mode, "{R}in", "{R}rcv/"},
           Join({kStart,
                 CategoryPass(
                     c, {"Decompressing " + name,
                         c.error + "Packet " + name +
                             " not decompressed: its target name \"" +
                             devices[i].target + "\" names a device"})})}},
         Tree({{Folder("in/"), Folder(in), Packet(in + name, "content")},
               ReceiveTree("rcv/")}),
         Runners::kWindows});
  }
  cases.push_back(
      {"i: NUL.0040.txt is an ordinary file name on Linux",
       {Packet("in/images/NU$-$txtL.0040.pkt", "content")},
       {{{"i", "{R}in", "{R}rcv/"},
         Join({kStart, CategoryPass(kCategories[0],
                                    {"Decompressing NU$-$txtL.0040.pkt"})})}},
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
         Join({kStart, CategoryPass(kCategories[2],
                                    {"Decompressing n$-$txt004017.pkt"})})}},
       Tree({{Folder("in/"), Folder("in/fileattachments/"),
              Packet("in/fileattachments/n$-$txt004017.pkt", ""),
              Packet("rcv/fileattachments/n$-$txt004017.pkt", ""),
              File("rcv/fileattachments/attach/n004017.txt", "")},
             ReceiveTree("rcv/")})});
  return cases;
}

Case AllModeCase() {
  Lines lines = kStart;
  lines = Join({lines, DataPass(GoodDataPacket("A1.pkt", "A1"))});
  std::vector<Entry> before = {Packet("in/A1.pkt", "xml")};
  std::vector<Entry> after = {Folder("in/"), Packet("in/A1.pkt", "xml"),
                              Packet("rcv/A1.pkt", "xml"),
                              File("rcv/xml/A1.xml", "xml")};
  for (const CategoryValues& c : kCategories) {
    const std::string name = "p" + c.mode + "$-$bin0102.pkt";
    lines = Join({lines, CategoryPass(c, {"Decompressing " + name})});
    before.push_back(Packet("in/" + c.sub + name, c.mode));
    after.push_back(Folder("in/" + c.sub));
    after.push_back(Packet("in/" + c.sub + name, c.mode));
    after.push_back(Packet("rcv/" + c.sub + name, c.mode));
    after.push_back(
        File("rcv/" + c.target + "p" + c.mode + "0102.bin", c.mode));
  }
  return {"all: the four passes in order, with a site-number width of 2",
          before,
          {{{"all", "{R}in", "{R}rcv/", "02"}, lines}},
          Tree({after, ReceiveTree("rcv/")})};
}

class Passes : public ::testing::TestWithParam<Case> {};
TEST_P(Passes, Case) { Check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Data, Passes, ::testing::ValuesIn(DataCases()));
INSTANTIATE_TEST_SUITE_P(Category, Passes,
                         ::testing::ValuesIn(CategoryCases()));
INSTANTIATE_TEST_SUITE_P(All, Passes, ::testing::Values(AllModeCase()));

}  // namespace
}  // namespace veltra::e2e
