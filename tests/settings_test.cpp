#include "run/settings.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltra {
namespace {

using testing::Printable;
using Args = std::vector<std::u16string>;

TEST(SplitCommandLine, FollowsTheProgramsOwnRules) {
  struct Case {
    std::u16string_view line;
    Args expected;
  };
  const Case cases[] = {
      {u"prog", {u"prog"}},
      {u"", {}},
      {u"prog  d\tC:\\in  ", {u"prog", u"d", u"C:\\in"}},
      // Quoted stretches keep separators; quotes are dropped; touching
      // pieces form one argument.
      {u"prog \"C:\\my in\\\" x", {u"prog", u"C:\\my in\\", u"x"}},
      {u"prog a\"b c\"d", {u"prog", u"ab cd"}},
      {u"prog \"unclosed quote", {u"prog", u"unclosed quote"}},
      // No escape character: the backslash stays and the quote still closes.
      {u"prog \"a\\\"b", {u"prog", u"a\\b"}},
      // A leading "" goes with the separators behind it.
      {u"prog \"\" d C:\\in", {u"prog", u"d", u"C:\\in"}},
      {u"prog \"\"x", {u"prog", u"x"}},
      {u"prog x \"\"", {u"prog", u"x"}},
      {u"prog a\"\"b", {u"prog", u"ab"}},
      // A quoted blank is an argument (that counts as blank).
      {u"prog \" \" C:\\in", {u"prog", u" ", u"C:\\in"}},
      {u"prog \x01\x1F"
       u"d",
       {u"prog", u"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.line));
    EXPECT_EQ(SplitCommandLine(c.line), c.expected);
  }
}

TEST(IsBlank, TrimsEveryCharacterUpToSpace) {
  EXPECT_TRUE(IsBlank(u""));
  EXPECT_TRUE(IsBlank(u" \t\r\n\x01"));
  EXPECT_FALSE(IsBlank(u" x "));
  EXPECT_FALSE(IsBlank(u"\x21"));
}

struct Switches {
  bool data, images, attachments, file_attachments, direct;
  bool operator==(const Switches& o) const {
    return data == o.data && images == o.images &&
           attachments == o.attachments &&
           file_attachments == o.file_attachments && direct == o.direct;
  }
};

Switches SwitchesOf(const TRunSettings& s) {
  return {s.ExecDataPkts, s.ExecImages, s.ExecAttachments,
          s.ExecFileAttachments, s.ExecDirectFileAttachments};
}

TEST(SettingsFromArguments, ModeTable) {
  constexpr Switches kAll{true, true, true, true, false};
  constexpr Switches kNone{false, false, false, false, false};
  struct Case {
    Args args;
    Switches expected;
  };
  const Case cases[] = {
      {{u"p"}, kAll},
      {{u"p", u" "}, kAll},
      {{u"p", u"all"}, kAll},
      {{u"p", u"ALL"}, kAll},
      {{u"p", u" All\t"}, kAll},
      {{u"p", u"d"}, {true, false, false, false, false}},
      {{u"p", u"I"}, {false, true, false, false, false}},
      {{u"p", u"a"}, {false, false, true, false, false}},
      {{u"p", u"f"}, {false, false, false, true, false}},
      {{u"p", u"df", u"in", u"", u"", u"T", u"docs"},
       {false, false, false, false, true}},
      {{u"p", u"df", u"in", u"", u"", u"T"}, kNone},
      {{u"p", u"df", u"in", u"", u"", u" ", u"docs"}, kNone},
      {{u"p", u"df"}, kNone},
      {{u"p", u"-h"}, kNone},
      {{u"p", u"/?"}, kNone},
      {{u"p", u"d f"}, kNone},
      // Only A to Z are lowered: a non-ASCII letter matches nothing.
      {{u"p", u"\u00C4LL"}, kNone},
      {{u"p", u"\u0130"}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? Printable(c.args[1]) : "no mode");
    const TRunSettings s = SettingsFromArguments(
        c.args, [] { return u"/w"; }, u'/');
    EXPECT_EQ(SwitchesOf(s), c.expected);
  }
}

TEST(SettingsFromArguments, FoldersSampleAndTarget) {
  struct Case {
    Args args;
    char16_t separator;
    std::u16string filepath, recvpath;
    std::int32_t width;
    std::u16string target_root, target_folder;
  };
  const Case cases[] = {
      {{u"p"}, u'\\', u"C:\\work\\", u"C:\\work\\recvpkts\\", 3, u"", u""},
      {{u"p", u"d", u"C:\\in", u"D:\\recv"},
       u'\\',
       u"C:\\in\\",
       u"D:\\recv",
       3,
       u"",
       u""},
      {{u"p", u"d", u"C:\\in\\", u" ", u"0001"},
       u'\\',
       u"C:\\in\\",
       u"C:\\in\\recvpkts\\",
       4,
       u"",
       u""},
      // Only the backslash counts as the Windows separator.
      {{u"p", u"d", u"C:/in/", u"", u"ab"},
       u'\\',
       u"C:/in/\\",
       u"C:/in/\\recvpkts\\",
       2,
       u"",
       u""},
      // A quoted blank inside is kept, the separator goes after it.
      {{u"p", u"d", u"/in ", u"", u" 12"},
       u'/',
       u"/in /",
       u"/in /recvpkts/",
       3,
       u"",
       u""},
      {{u"p", u"d", u"/in\\", u"/r/"}, u'/', u"/in\\/", u"/r/", 3, u"", u""},
      {{u"p", u"df", u"/in", u"", u"", u"/t", u"docs"},
       u'/',
       u"/in/",
       u"/in/recvpkts/",
       3,
       u"/t/",
       u"docs"},
      {{u"p", u"df", u"/in", u"", u"", u"/t/", u"do cs/"},
       u'/',
       u"/in/",
       u"/in/recvpkts/",
       3,
       u"/t/",
       u"do cs/"},
      // Outside direct mode the target root is kept as given.
      {{u"p", u"d", u"/in", u"", u"", u"/t", u"docs", u"extra"},
       u'/',
       u"/in/",
       u"/in/recvpkts/",
       3,
       u"/t",
       u"docs"},
      // Surrogate pairs count as two code units.
      {{u"p", u"d", u"/in", u"", u"\U0001F600"},
       u'/',
       u"/in/",
       u"/in/recvpkts/",
       2,
       u"",
       u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.filepath));
    int asked = 0;
    const TRunSettings s = SettingsFromArguments(
        c.args,
        [&] {
          ++asked;
          return c.separator == u'\\' ? u"C:\\work" : u"/w";
        },
        c.separator);
    EXPECT_EQ(s.filepath, c.filepath);
    EXPECT_EQ(s.recvpath, c.recvpath);
    EXPECT_EQ(s.LenMaxSiteno, c.width);
    EXPECT_EQ(s.AX_OrgTargetFile, c.target_root);
    EXPECT_EQ(s.AX_Target_foldername, c.target_folder);
    EXPECT_TRUE(s.emptypath.empty());
    EXPECT_EQ(asked, c.args.size() > 2 ? 0 : 1);
  }
}

TEST(SettingsFromArguments, DriveRootGetsNoSecondSeparator) {
  const TRunSettings s = SettingsFromArguments(
      {u"p"}, [] { return u"C:\\"; }, u'\\');
  EXPECT_EQ(s.filepath, u"C:\\");
  EXPECT_EQ(s.recvpath, u"C:\\recvpkts\\");
}

}  // namespace
}  // namespace veltra
