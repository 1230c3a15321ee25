#include "passes/file_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/platform.h"
#include "test_support.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::Exists;
using testing::FsPath;
using testing::Printable;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

std::vector<std::string> Sorted(const std::vector<std::u16string>& names) {
  std::vector<std::string> out;
  for (const std::u16string& name : names) out.push_back(Printable(name));
  std::sort(out.begin(), out.end());
  return out;
}

// An inbox with an "images" sub-folder and an empty folder beside it.
class FileListTest : public ::testing::Test {
 protected:
  FileListTest()
      : inbox_(Folder(tmp_ / u"inbox")),
        images_(Folder(inbox_ + u"images")),
        empty_(Folder(tmp_ / u"empty")) {}

  static std::u16string Folder(const std::u16string& path) {
    std::filesystem::create_directory(FsPath(path));
    return path + platform::kPathSeparator;
  }

  // Lists `wildcard` in the inbox's sub-folder `sub` (the inbox itself when
  // empty) into a list that already holds a stale name, with the inbox and
  // the empty folder held as a run holds them; returns what the listing
  // wrote to standard output, without carriage returns, and keeps a
  // refusal in `refusal_`.
  std::string List(std::u16string_view sub,
                   std::u16string_view wildcard = u"*.pkt") {
    return ListIn(inbox_, sub, wildcard, empty_);
  }
  std::string ListIn(const std::u16string& inbox, std::u16string_view sub,
                     std::u16string_view wildcard,
                     const std::u16string& emptypath) {
    platform::ErrorCode missing;
    const platform::Folder held = platform::Folder::OpenAsGiven(inbox, missing);
    const platform::Folder empty =
        platform::Folder::OpenAsGiven(emptypath, missing);
    const PassFolder listed(held, sub);
    names_ = {u"stale.pkt"};
    sizes_ = {7};
    refusal_.clear();
    return testing::CapturedOutput([&] {
      try {
        GetFileList(names_, sizes_, listed, wildcard, empty, record_);
      } catch (const EFolderRefused& failure) {
        refusal_ = failure.Message();
      }
    });
  }
  static std::u16string Sub(std::u16string_view name) {
    return std::u16string(name) + platform::kPathSeparator;
  }

  TempDir tmp_;
  PassRecord record_{u"listing"};
  const std::u16string inbox_;
  const std::u16string images_;
  const std::u16string empty_;
  std::vector<std::u16string> names_;
  std::vector<std::uint64_t> sizes_;
  std::u16string refusal_;
};

TEST_F(FileListTest, ListsFilesWithContentAndSetsAsideEmptyOnes) {
  WriteBytes(images_ + u"a.pkt", "x");
  WriteBytes(images_ + u"b.pkt", std::string(5000, 'b'));
  WriteBytes(images_ + u"C.PKT", "cc");  // the wildcard ignores ASCII case
  WriteBytes(images_ + u"z.pkt", "");
  WriteBytes(empty_ + u"z.pkt", "older z");
  WriteBytes(images_ + u"note.txt", "");  // not matched: stays
  Folder(images_ + u"old.pkt");
  WriteBytes(inbox_ + u"z.pkt", "");  // outside the listed folder

  const std::u16string pattern = images_ + u"*.pkt";
  const std::string line = List(Sub(u"images"));

  EXPECT_EQ(line, "Getting file list  " + Printable(pattern) + "\n");
  EXPECT_EQ(Sorted(names_),
            (std::vector<std::string>{"C.PKT", "a.pkt", "b.pkt"}));
  // Each name's size beside it, in the listing's order.
  ASSERT_EQ(sizes_.size(), names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    EXPECT_EQ(sizes_[i], ReadBytes(images_ + names_[i]).size());
  }
  EXPECT_FALSE(Exists(images_ + u"z.pkt"));
  EXPECT_EQ(ReadBytes(empty_ + u"z.pkt"), "");
  EXPECT_TRUE(Exists(inbox_ + u"z.pkt"));
  EXPECT_TRUE(Exists(images_ + u"note.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(images_ + u"old.pkt")));
  EXPECT_FALSE(Exists(empty_ + u"old.pkt"));
  EXPECT_EQ(ReadBytes(images_ + u"a.pkt"), "x");
}

// Only the exact name "thumbs.db" is passed over; each row in a folder of
// its own, since Windows cannot hold both spellings in one.
TEST_F(FileListTest, PassesOverThumbsDbInItsExactCase) {
  struct Case {
    std::u16string name;
    std::string content;
    bool listed;
    bool moved;
  };
  const std::vector<Case> cases = {
      {u"thumbs.db", "", false, false},
      {u"thumbs.db", "cache", false, false},
      {u"Thumbs.db", "", false, true},
      {u"Thumbs.db", "cache", true, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.name) + " of " + std::to_string(c.content.size()) +
                 " bytes");
    const std::u16string sub(1, static_cast<char16_t>(u'a' + row++));
    const std::u16string folder = Folder(inbox_ + sub);
    WriteBytes(folder + c.name, c.content);
    std::filesystem::remove(FsPath(empty_ + c.name));

    List(Sub(sub), u"*");

    EXPECT_EQ(Sorted(names_), c.listed ? std::vector<std::string>{"Thumbs.db"}
                                       : std::vector<std::string>{});
    EXPECT_EQ(Exists(folder + c.name), !c.moved);
    EXPECT_EQ(Exists(empty_ + c.name), c.moved);
  }
}

TEST_F(FileListTest, MissingFolderGivesAnEmptyList) {
  List(Sub(u"missing"));
  EXPECT_TRUE(names_.empty());
}

TEST_F(FileListTest, FailedMoveOfAnEmptyFileGoesUnnoticed) {
  WriteBytes(inbox_ + u"e.pkt", "");
  WriteBytes(inbox_ + u"f.pkt", "f");

  ListIn(inbox_, u"", u"*.pkt",
         tmp_ / u"no-such-folder" + platform::kPathSeparator);

  EXPECT_EQ(Sorted(names_), std::vector<std::string>{"f.pkt"});
  EXPECT_TRUE(Exists(inbox_ + u"e.pkt"));
}

// Links are taken for themselves: one to a folder is passed over, every
// other one is set aside like an empty packet, as the link itself, and what
// it names is neither listed, read nor moved.
TEST_F(FileListTest, SetsAsideLinksThemselvesAndPassesOverFolderLinks) {
  const std::u16string secret = tmp_ / u"secret";
  WriteBytes(secret, "only for root");
  Folder(tmp_ / u"elsewhere");
  std::error_code failed;
  fs::create_symlink(FsPath(secret), FsPath(images_ + u"link.pkt"), failed);
  if (!failed) {
    fs::create_symlink(FsPath(tmp_ / u"gone"), FsPath(images_ + u"gone.pkt"),
                       failed);
  }
  if (!failed) {
    fs::create_directory_symlink(FsPath(tmp_ / u"elsewhere"),
                                 FsPath(images_ + u"dir.pkt"), failed);
  }
  if (failed || !fs::is_symlink(FsPath(images_ + u"link.pkt"))) {
    GTEST_SKIP() << "no symbolic links here: " << failed.message();
  }

  List(Sub(u"images"));

  EXPECT_TRUE(names_.empty());
  EXPECT_TRUE(fs::is_symlink(FsPath(empty_ + u"link.pkt")));
  EXPECT_TRUE(fs::is_symlink(FsPath(empty_ + u"gone.pkt")));
  EXPECT_TRUE(fs::is_symlink(FsPath(images_ + u"dir.pkt")));
  EXPECT_EQ(ReadBytes(secret), "only for root");
}

TEST_F(FileListTest, ASubFolderThatIsALinkIsNotRead) {
  const std::u16string elsewhere = Folder(tmp_ / u"elsewhere");
  WriteBytes(elsewhere + u"zero.pkt", "");
  WriteBytes(elsewhere + u"a.pkt", "a");
  const std::u16string linked = inbox_ + u"attachments";
  std::error_code failed;
  fs::create_directory_symlink(FsPath(elsewhere), FsPath(linked), failed);
  if (failed || !fs::is_symlink(FsPath(linked))) {
    GTEST_SKIP() << "no symbolic links here: " << failed.message();
  }
  const std::u16string pattern = linked + platform::kPathSeparator + u"*.pkt";
  const std::string line = List(Sub(u"attachments"));

  EXPECT_EQ(line, "Getting file list  " + Printable(pattern) + "\n");
  EXPECT_EQ(Printable(refusal_),
            "Folder \"" + Printable(linked) + "\" is a link: not read");
  EXPECT_TRUE(names_.empty());
  EXPECT_TRUE(Exists(elsewhere + u"zero.pkt"));
  // The inbox folder itself may be a link: the operator's choice.
  ListIn(linked + platform::kPathSeparator, u"", u"*.pkt", empty_);
  EXPECT_EQ(Sorted(names_), std::vector<std::string>{"a.pkt"});
}

}  // namespace
}  // namespace veltra
