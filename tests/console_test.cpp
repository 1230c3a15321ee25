#include "base/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace veltra {
namespace {

using testing::Printable;

TEST(ShownName, EscapesControlsAndSeparators) {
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
      // C1 from its first to its last, NEL among them; U+00A0 stays.
      {u"a\x80\x85\x9F\xA0.pkt", u"a\\x80\\x85\\x9F\xA0.pkt"},
      // The line and paragraph separators, not their neighbours.
      {u"a\u2028b\u2029c\u2027\u202A", u"a\\u2028b\\u2029c\u2027\u202A"},
      // Only those: a blank, a backslash (also one that reads like an escape)
      // and text beyond ASCII stay, and so do lone surrogates (on POSIX a
      // byte that is not UTF-8: 0x85 alone is U+DC85).
      {u" \\\u00E9\\x0A\xD83D\xDC85", u" \\\u00E9\\x0A\xD83D\xDC85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.name));
    // Not as Printable texts, which show U+2028 and "\\u2028" alike.
    const std::u16string shown = ShownName(c.name);
    EXPECT_TRUE(shown == c.shown) << Printable(shown);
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
