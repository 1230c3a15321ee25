#include "passes/direct_delivery.h"

#include <gtest/gtest.h>

#include "passes/name_grammar.h"
#include "test_support.h"

namespace veltra {
namespace {

TEST(GetFileInfo, LogsItsLineThenParsesWithTheGivenWidth) {
  std::u16string info;
  EXPECT_EQ(testing::CapturedOutput(
                [&] { info = GetFileInfo(u"781-12-r$-$pdf0417.pkt", 2); }),
            "Executing GetFileInfo..\n");
  EXPECT_EQ(testing::Printable(info), "781,12,r.pdf");
}

TEST(UnsafeNameReason, RefusesWhatWouldLeaveItsLevelOfTheTree) {
  struct Case {
    std::u16string_view field;
    bool windows_names;
    std::u16string_view reason;  // empty: safe
  };
  const Case cases[] = {
      {u"781", false, u""},
      {u"report.pdf", true, u""},
      {u"...", false, u""},
      {u"...", true, u"names a folder level"},
      {u". .", true, u"names a folder level"},
      {u"..x", true, u""},
      {u"site plan-v2.dwg", true, u""},
      {u"\u00E9t\u00E9.txt", true, u""},
      {u"", false, u"is empty"},
      {u".", false, u"names a folder level"},
      {u"..", false, u"names a folder level"},
      {u"a/b", false, u"holds a path separator"},
      {u"..\\x", false, u"holds a path separator"},
      {u"C:x", false, u"holds a path separator"},
      {u"a\nb", false, u"holds a control character"},
      {u"a\x7F", false, u"holds a control character"},
      {u"nul.txt", true, u"names a device"},
      {u"NUL", true, u"names a device"},
      {u"Con.tar.gz", true, u"names a device"},
      {u"aux ", true, u"names a device"},
      {u"com1", true, u"names a device"},
      {u"LPT9.log", true, u"names a device"},
      {u"com0", true, u"names a device"},
      {u"LPT0.txt", true, u"names a device"},
      {u"COM\u00B9", true, u"names a device"},
      {u"lpt\u00B2.log", true, u"names a device"},
      {u"com\u00B3", true, u"names a device"},
      {u"CONIN$", true, u"names a device"},
      {u"conout$.txt", true, u"names a device"},
      {u"nul.txt", false, u""},
      {u"com10", true, u""},
      {u"com\u00B4", true, u""},
      {u"console", true, u""},
      {u"conin", true, u""},
      {u"nulx.txt", true, u""},
      // Windows drops a dot or blank at the end: "781." is the folder "781".
      {u"781.", true, u"ends in a dot or a blank"},
      {u"report.pdf ", true, u"ends in a dot or a blank"},
      {u"notes.", true, u"ends in a dot or a blank"},
      {u"781.", false, u""},
      {u"a. b", true, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Printable(c.field));
    EXPECT_EQ(UnsafeNameReason(c.field, c.windows_names), c.reason);
  }
}

// A comma inside a field makes more than three fields: the split would
// shift them (7,81-12-x gives transaction 7, record 81, file 12) or cut the
// file name, so such a packet is not delivered at all.
TEST(UndeliverableReason, RefusesANameWithACommaInsideAField) {
  const struct {
    std::u16string pktname;
    bool refused;
  } cases[] = {
      {u"7,81-12-x$-$txt004017.pkt", true},
      {u"781-12,5-x$-$txt004017.pkt", true},
      {u"781-12-a,b$-$txt004017.pkt", true},
      {u"781-12-a,c$-$txt004017.pkt", true},
      {u"781-12-,x$-$txt004017.pkt", true},
      {u"781-12-ab$-$txt004017.pkt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Printable(c.pktname));
    const DeliveryFields fields = SplitFileInfo(FileInfoOf(c.pktname, 3));
    EXPECT_EQ(UndeliverableReason(fields, c.pktname),
              c.refused ? u"Packet " + c.pktname +
                              u" not delivered: its name holds a comma"
                        : u"");
  }
}

TEST(UndeliverableReason, NamesTheFirstUnsafeFieldAndThePacket) {
  EXPECT_EQ(UndeliverableReason({u"781", u"12", u"a.txt"},
                                u"781-12-a$-$txt004017.pkt"),
            u"");
  EXPECT_EQ(
      UndeliverableReason({u"..", u"", u"x.txt"}, u"..--x$-$txt004017.pkt"),
      u"Packet ..--x$-$txt004017.pkt not delivered: its transaction id \"..\" "
      u"names a folder level");
  EXPECT_EQ(UndeliverableReason({u"781", u"12", u""}, u"781-12-$-$004017.pkt"),
            u"Packet 781-12-$-$004017.pkt not delivered: its file name \"\" "
            u"is empty");
}

}  // namespace
}  // namespace veltra
