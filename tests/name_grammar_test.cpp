#include "passes/name_grammar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace veltra {
namespace {

using testing::Printable;

struct NameCase {
  std::u16string name;
  int width;
  std::u16string expected;
};

std::string Trace(const NameCase& c) {
  return Printable(c.name) + " width " + std::to_string(c.width);
}

TEST(XmlFileNameTest, ReplacesTheLastFourCharacters) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"A123.pkt", u"A123.xml"},
      {u"A123.PKT", u"A123.xml"},
      {u"x.pktx", u"x..xml"},
      {u"abc", u".xml"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(Printable(name));
    EXPECT_EQ(Printable(XmlFileName(name)), Printable(expected));
  }
}

TEST(TargetFileNameTest, BuildsBaseSuffixDotExtension) {
  const std::vector<NameCase> cases = {
      {u"photo01$-$jpg004017.pkt", 3, u"photo01004017.jpg"},
      {u"contract$-$tar.gz012003.pkt", 3, u"contract012003.tar.gz"},
      {u"photo01$-$jpg0417.pkt", 2, u"photo010417.jpg"},
      {u"a$-$txt12.pkt", 1, u"a12.txt"},
      {u"img$-$png00040017.pkt", 4, u"img00040017.png"},
      // Only the first "$-$" separates; a later one is extension text.
      {u"a$-$b$-$c004017.pkt", 3, u"a004017.b$-$c"},
      {u"notes$-$004017.pkt", 3, u"notes004017."},
      // Without "$-$" the base is empty and the extension starts at 3.
      {u"scan7004017.pkt", 3, u"004017.an7"},
      {u"$-$jpg004017.pkt", 3, u"004017.jpg"},
      // Too short for the suffix: the suffix reaches back, or is all of it.
      {u"x$-$01234.pkt", 3, u"x$01234."},
      {u"ab$-$.pkt", 3, u"abab$-$."},
      {u"abc", 3, u"abc."},
      {u".pkt", 3, u"."},
      {u"", 3, u"."},
      // The last four characters go whatever they are.
      {u"photo01$-$jpg004017.pktx", 3, u"photo0104017..jpg0"},
      {u"photo01$-$jpg004017.PKT", 3, u"photo01004017.jpg"},
      {u"\u0444\u043e\u0442\u043e$-$jpg004017.pkt", 3,
       u"\u0444\u043e\u0442\u043e004017.jpg"},
      {u"\U0001F600$-$png004017.pkt", 3, u"\U0001F600004017.png"},
      // A surrogate pair is two code units: with width 1 it is the suffix.
      {u"a$-$b\U0001F600.pkt", 1, u"a\U0001F600.b"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(Trace(c));
    EXPECT_EQ(Printable(GetTargetFileName(c.name, c.width)),
              Printable(c.expected));
  }
}

TEST(FileInfoOfTest, SplitsTransactionRecordAndFileName) {
  const std::vector<NameCase> cases = {
      {u"582$$781-12-report$-$pdf004017.pkt", 3, u"781,12,report.pdf"},
      {u"781-12-site-plan$-$dwg004017.pkt", 3, u"781,12,site-plan.dwg"},
      {u"781-12-r$-$pdf12.pkt", 1, u"781,12,r.pdf"},
      {u"781-12-r$-$pdf0417.pkt", 2, u"781,12,r.pdf"},
      {u"781-12-r$-$pdf00040017.pkt", 4, u"781,12,r.pdf"},
      {u"781-readme$-$txt004017.pkt", 3, u"781,,readme.txt"},
      // The record id is cut after the extension part is appended.
      {u"781-readme$-$tar-gz004017.pkt", 3, u"781,readme.tar,gz"},
      // The transaction id ends at the "-" inside "$-$".
      {u"readme$-$txt004017.pkt", 3, u"readme$,,$txt.txt"},
      {u"781-12-readme004017.pkt", 3, u"781,12,readme.1-12-readme"},
      {u"781-12-a$$b$-$txt004017.pkt", 3, u"b$,,$txt.txt"},
      {u"781-12-notes$-$004017.pkt", 3, u"781,12,notes."},
      {u"781-12-photo$-$jpg004017.PKT", 3, u"781,12,photo.jpg"},
      {u"781-12-report$-$pdf004017", 3, u"781,12,report.pdf"},
      // The first ".pkt" goes, then the suffix is cut from the wrong place.
      {u"781-12-old.pkt$-$txt004017.pkt", 3, u"781,12,old.txt0040"},
      // "\" and ":" end the extension search on every platform; "/" does not.
      {u"781-12-a.b\\c$-$txt004017", 3, u"781,12,a.b\\c.txt"},
      {u"781-12-x.y:z$-$txt004017", 3, u"781,12,x.y:z.txt"},
      {u"781-12-a.b/c$-$txt004017", 3, u",,78."},
      // A leading dot is no extension, and nothing is short enough to fail.
      {u".pkt", 3, u",,.pkt.kt"},
      {u"a.pkt", 3, u",,a."},
      {u"", 3, u",,."},
      {u"781-12-\u043e\u0442\u0447\u0451\u0442$-$pdf004017.pkt", 3,
       u"781,12,\u043e\u0442\u0447\u0451\u0442.pdf"},
      {u"781-12-\U0001F600$-$txt004017.pkt", 3, u"781,12,\U0001F600.txt"},
      {u"781-12-r$-$txt\U0001F600.pkt", 1, u"781,12,r.txt"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(Trace(c));
    EXPECT_EQ(Printable(FileInfoOf(c.name, c.width)), Printable(c.expected));
  }
}

TEST(GetNthStringTest, ReturnsOneCommaSeparatedField) {
  struct Case {
    std::u16string text;
    int pos;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {u"a,b,c,d", 1, u"a"}, {u"a,b,c,d", 3, u"c"},
      {u"a,b,c,d", 4, u"d"}, {u"a,,c", 2, u""},
      {u"a,b", 3, u""},      {u"a,b", 0, u""},
      {u"a,b", -1, u""},     {u"", 1, u""},
      {u" a ,b", 1, u" a "}, {u"\U0001F600,x", 1, u"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.text) + " field " + std::to_string(c.pos));
    EXPECT_EQ(Printable(GetNthString(c.text, c.pos)), Printable(c.expected));
  }
}

// What direct delivery does with a name: its FileInfo split into three fields.
TEST(GetNthStringTest, SplitsFileInfoAsDirectDeliveryDoes) {
  struct Case {
    std::u16string name;
    std::u16string transid, recid, file;
  };
  const std::vector<Case> cases = {
      {u"582$$781-12-report$-$pdf004017.pkt", u"781", u"12", u"report.pdf"},
      {u"781-12-site-plan$-$dwg004017.pkt", u"781", u"12", u"site-plan.dwg"},
      // Commas are not protected: they cut or shift the fields.
      {u"781-12-a,b$-$txt004017.pkt", u"781", u"12", u"a"},
      {u"7,81-12-x$-$txt004017.pkt", u"7", u"81", u"12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.name));
    const std::u16string info = FileInfoOf(c.name, 3);
    EXPECT_EQ(Printable(GetNthString(info, 1)), Printable(c.transid));
    EXPECT_EQ(Printable(GetNthString(info, 2)), Printable(c.recid));
    EXPECT_EQ(Printable(GetNthString(info, 3)), Printable(c.file));
  }
}

}  // namespace
}  // namespace veltra
