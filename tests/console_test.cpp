#include "base/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace veltra {
namespace {

using testing::Printable;

TEST(ShownName, WritesControlCodeUnitsAsHex) {
  struct Case {
    std::u16string name, shown;
  };
  const Case cases[] = {
      {u"report$-$pdf004017.pkt", u"report$-$pdf004017.pkt"},
      {u"", u""},
      {u"a\r\nb.pkt", u"a\\x0D\\x0Ab.pkt"},
      {u"\x1B[2J.pkt", u"\\x1B[2J.pkt"},
      {std::u16string(u"nul\0.pkt", 8), u"nul\\x00.pkt"},
      {u"a\tb\x1F\x7F", u"a\\x09b\\x1F\\x7F"},
      // Only controls: a blank, a backslash and text beyond ASCII stay.
      {u" \\\u00E9\x80\xD83D", u" \\\u00E9\x80\xD83D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.name));
    EXPECT_EQ(Printable(ShownName(c.name)), Printable(c.shown));
  }
}

TEST(ShownPath, ShowsOnlyTheLastComponentSo) {
  const std::u16string sep(1, platform::kPathSeparator);
  // A folder text from the command line is written as given.
  const std::u16string folder = u"in\tbox" + sep + u"xml" + sep;
  EXPECT_EQ(Printable(ShownPath(folder + u"a\nb.xml")),
            Printable(folder + u"a\\x0Ab.xml"));
  EXPECT_EQ(Printable(ShownPath(u"a\nb.xml")), "a\\x0Ab.xml");
  EXPECT_EQ(Printable(ShownPath(folder)), Printable(folder));
}

}  // namespace
}  // namespace veltra
