/*
 * Runs MakeDir against a fresh temporary directory in each test and checks the folders on disk.
 * Two tests also check the emptypath that MakeDir writes back into the settings it is given.
 */
#include "run/receive_tree.h"

#include <gtest/gtest.h>

#include "base/folders.h"
#include "test_support.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(MakeDir, CreatesTheTreeInOrderAndSetsEmptyPath) {
  TempDir dir;
  TRunSettings settings;
  settings.recvpath = dir / TreePath(u"new\\recv\\");
  MakeDir(settings);
  EXPECT_EQ(settings.emptypath, settings.recvpath + TreePath(u"empty\\"));
  // The empty entry checks recvpath itself, which does not exist beforehand, so MakeDir has to
  // create missing parents too.
  for (const char16_t* folder :
       {u"", u"attachments\\attach", u"attachments\\log",
        u"fileattachments\\attach", u"fileattachments\\log", u"images\\imgs",
        u"images\\log", u"log\\trace", u"xml", u"empty"}) {
    SCOPED_TRACE(testing::Printable(folder));
    EXPECT_TRUE(fs::is_directory(
        testing::FsPath(settings.recvpath + TreePath(folder))));
  }
}

TEST(MakeDir, ReceiveFolderWithoutSeparatorMakesSiblings) {
  TempDir dir;
  TRunSettings settings;
  // Names are appended to recvpath as plain text, so without a trailing separator "recv" plus
  // "xml" gives "recvxml" beside recv, not inside it.
  settings.recvpath = dir / u"recv";
  MakeDir(settings);
  EXPECT_EQ(settings.emptypath, dir / TreePath(u"recvempty\\"));
  for (const char16_t* folder :
       {u"recv", u"recvxml", u"recvimages", u"recvempty", u"recvlog"}) {
    EXPECT_TRUE(fs::is_directory(testing::FsPath(dir / folder)));
  }
}

TEST(MakeDir, AFileInTheWayIsPassedOver) {
  TempDir dir;
  TRunSettings settings;
  settings.recvpath = dir.path();
  // Occupies the xml name before the call; the file must survive and the empty folder must still
  // appear.
  testing::WriteBytes(dir / u"xml", "not a folder");
  MakeDir(settings);
  EXPECT_TRUE(fs::is_regular_file(testing::FsPath(dir / u"xml")));
  EXPECT_TRUE(fs::is_directory(testing::FsPath(dir / u"empty")));
}

}  // namespace
}  // namespace veltra
