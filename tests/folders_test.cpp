#include "base/folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/failure.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "test_support.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ParentText, EndsAtTheLastSeparator) {
  struct Case {
    std::u16string_view text, separators, parent;
  };
  const Case cases[] = {
      {u"C:\\a\\b", u"\\:", u"C:\\a\\"},
      {u"C:\\a", u"\\:", u"C:\\"},
      {u"C:a", u"\\:", u"C:"},
      {u"C:", u"\\:", u"C:"},
      {u"rcv", u"\\:", u""},
      {u"/a/b", u"/", u"/a/"},
      {u"a\\b", u"/", u""},
      {u"", u"/", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Printable(c.text));
    EXPECT_EQ(ParentText(c.text, c.separators), c.parent);
  }
}

TEST(ForceDirectories, CreatesMissingParents) {
  TempDir dir;
  const std::u16string deep = dir / TreePath(u"a\\b\\c\\");
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(fs::is_directory(testing::FsPath(deep)));
  // An existing folder is a success that creates nothing.
  EXPECT_TRUE(ForceDirectories(deep));
}

// Two creators of the same deep folder at once, as two runs into one target
// root: a level that the other one creates between the look and the
// creation counts as created, for both of them.
TEST(ForceDirectories, AFolderCreatedMeanwhileCountsAsCreated) {
  TempDir dir;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::u16string deep =
        dir / TreePath(u"r" + Decimal(round) + u"\\a\\b\\c\\d\\e\\f\\g\\h\\");
    std::atomic<int> started{0};
    bool created[2] = {false, false};
    const auto create = [&](int which) {
      ++started;
      while (started < 2) {
      }
      created[which] = ForceDirectories(deep);
    };
    std::thread other(create, 1);
    create(0);
    other.join();
    EXPECT_TRUE(created[0]);
    EXPECT_TRUE(created[1]);
  }
}

TEST(ForceDirectories, FailsQuietlyWhenAFileIsInTheWay) {
  TempDir dir;
  testing::WriteBytes(dir / u"file", "x");
  EXPECT_FALSE(ForceDirectories(dir / TreePath(u"file\\sub")));
  EXPECT_FALSE(ForceDirectories(dir / u"file"));
}

TEST(ForceDirectories, EmptyTextRaises) {
  try {
    static_cast<void>(ForceDirectories(u""));
    FAIL() << "no failure raised";
  } catch (const EInOutError& failure) {
    EXPECT_STREQ(failure.ClassName(), "EInOutError");
    EXPECT_EQ(failure.Message(), u"Unable to create directory");
  }
}

}  // namespace
}  // namespace veltra
