#include "passes/direct_delivery.h"

#include <gtest/gtest.h>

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
      {u"nul.txt", false, u""},
      {u"com0", true, u""},
      {u"com10", true, u""},
      {u"console", true, u""},
      {u"nulx.txt", true, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Printable(c.field));
    EXPECT_EQ(UnsafeNameReason(c.field, c.windows_names), c.reason);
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
  EXPECT_EQ(
      UndeliverableReason({u"781", u"12", u""}, u"781-12-,x$-$txt004017.pkt"),
      u"Packet 781-12-,x$-$txt004017.pkt not delivered: its file name \"\" "
      u"is empty");
}

}  // namespace
}  // namespace veltra
