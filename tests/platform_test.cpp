// The platform layer, run against whichever implementation is linked, plus
// the portable UTF-8 and wildcard rules of the POSIX side.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/wildcard.h"
#include "test_support.h"

namespace veltra::platform {
namespace {

namespace fs = std::filesystem;
using veltra::testing::Exists;
using veltra::testing::FsPath;
using veltra::testing::Printable;
using veltra::testing::ReadBytes;
using veltra::testing::TempDir;
using veltra::testing::WriteBytes;

constexpr bool kPosix = kPathSeparator == u'/';

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
    out += ' ';
  }
  return out;
}

// --- UTF-8 -------------------------------------------------------------------

TEST(Utf8Test, DecodesAndKeepsEveryByte) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"empty", "", u""},
      {"ASCII", "a.pkt", u"a.pkt"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"lone continuation", "a\x80z", u"a\xDC80z"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\xDCC0\xDCC1\xDCF5\xDCFF"},
      {"overlong two", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"overlong three", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
      {"overlong four", "\xF0\x8F\xBF\xBF", u"\xDCF0\xDC8F\xDCBF\xDCBF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"cut at the end", "\xE2\x82", u"\xDCE2\xDC82"},
      {"cut by ASCII", "\xF0\x9F\x98x", u"\xDCF0\xDC9F\xDC98x"},
      {"cut by a new lead", "\xC3\xC3\xA9", u"\xDCC3\u00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string text = DecodeUtf8(c.bytes);
    EXPECT_EQ(text, c.text) << Printable(text);
    EXPECT_EQ(EncodeUtf8(text), c.bytes) << Hex(EncodeUtf8(text));
  }
}

TEST(Utf8Test, EncodesSurrogates) {
  struct Case {
    const char* what;
    std::u16string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"kept byte", u"x\xDCFFy", "x\xFFy"},
      {"lone high",
       u"a\xD800"
       u"b",
       "a\xED\xA0\x80"
       "b"},
      {"high at the end", u"\xDBFF", "\xED\xAF\xBF"},
      {"low below the kept bytes", u"\xDC7F", "\xED\xB1\xBF"},
      {"low above the kept bytes", u"\xDD00", "\xED\xB4\x80"},
      {"a pair wins over a kept byte", u"\xD83D\xDC80", "\xF0\x9F\x92\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(EncodeUtf8(c.text)), Hex(c.bytes));
  }
}

TEST(Utf8Test, RandomBytesSurviveTheRoundTrip) {
  // Pieces of valid and invalid UTF-8 strung together at random, so that
  // cut and mixed sequences meet at every position.
  const std::vector<std::string> pieces = {"a",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xED\x9F\xBF",
                                           "\xEE\x80\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xC3",
                                           "\xE2\x82",
                                           "\x80"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> choice(0, 2);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (int i = length(random); i > 0; --i) {
      if (choice(random) == 0) {
        bytes += static_cast<char>(byte(random));
      } else {
        bytes += pieces[piece(random)];
      }
    }
    ASSERT_EQ(Hex(EncodeUtf8(DecodeUtf8(bytes))), Hex(bytes));
  }
}

// --- Wildcards -----------------------------------------------------------

TEST(WildcardTest, MatchesStarsAndQuestionMarks) {
  struct Case {
    std::u16string pattern;
    std::u16string name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {u"*.pkt", u"a.pkt", true},
      {u"*.pkt", u"A.PKT", true},
      // ASCII case folding from A to Z, both ends, and not beyond them.
      {u"a*z", u"AZ", true},
      {u"A*Z", u"az", true},
      {u"@", u"`", false},
      {u"[", u"{", false},
      {u"*.PKT", u"photo01$-$jpg004017.pkt", true},
      {u"*.pkt", u".pkt", true},
      {u"*.pkt", u"a.pkt.bak", false},
      {u"*.pkt", u"apkt", false},
      {u"*", u"", true},
      {u"*", u"anything", true},
      {u"", u"", true},
      {u"", u"a", false},
      {u"?", u"", false},
      {u"?.pkt", u"ab.pkt", false},
      {u"??.pkt", u"ab.pkt", true},
      {u"a?c", u"ac", false},
      {u"a**b", u"ab", true},
      {u"*a*b*c*", u"xaybzc", true},
      {u"*a*b*c*", u"xaybz", false},
      {u"*ab", u"aab", true},
      {u"[a]", u"a", false},
      {u"\u00E9*", u"\u00C9x", false},
      {u"\u00E9*", u"\u00E9X", true},
      {u"?", u"\xD83D", true},
      // Backtracking over every star would take for ever here.
      {u"*a*a*a*a*a*a*a*a*a*b", std::u16string(5000, u'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.pattern) + " / " +
                 Printable(c.name.substr(0, 40)));
    EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches);
  }
}

// --- Files -------------------------------------------------------------------

class PlatformFileTest : public ::testing::Test {
 protected:
  File Open(const std::u16string& path, Access access, Sharing sharing,
            Disposition disposition) {
    error_ = {};
    return File::Open(path, access, sharing, disposition, error_);
  }

  std::string ReadAll(File& file) {
    std::string bytes;
    char buffer[7];  // small, so that reads end inside the file
    for (;;) {
      ErrorCode error;
      const std::size_t count = file.Read(buffer, sizeof buffer, error);
      EXPECT_FALSE(error) << error.native;
      if (count == 0) return bytes;
      bytes.append(buffer, count);
    }
  }

  TempDir dir_;
  ErrorCode error_;
};

TEST_F(PlatformFileTest, WritesReadsSeeksAndSizes) {
  const std::u16string path = dir_ / u"data.xml";
  File file = Open(path, Access::kReadWrite, Sharing::kNone,
                   Disposition::kCreateAlways);
  ASSERT_TRUE(file.is_open()) << error_.native;
  EXPECT_TRUE(file.Write("hello world", 11).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(file.GetSize(size).ok());
  EXPECT_EQ(size, 11u);
  ASSERT_TRUE(file.Seek(6).ok());
  EXPECT_EQ(ReadAll(file), "world");
  ASSERT_TRUE(file.Seek(0).ok());
  EXPECT_EQ(ReadAll(file), "hello world");
  const Result closed = file.Close();
  EXPECT_TRUE(closed.ok()) << closed.error().native;
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(ReadBytes(path), "hello world");
}

TEST_F(PlatformFileTest, CreateAlwaysEmptiesAndOpenExistingKeeps) {
  const std::u16string path = dir_ / u"out.bin";
  WriteBytes(path, "old and longer content");
  {
    File file = Open(path, Access::kReadWrite, Sharing::kRead,
                     Disposition::kOpenExisting);
    ASSERT_TRUE(file.is_open());
  }
  EXPECT_EQ(ReadBytes(path), "old and longer content");
  {
    File file =
        Open(path, Access::kWrite, Sharing::kNone, Disposition::kCreateAlways);
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.Write("new", 3).ok());
  }
  EXPECT_EQ(ReadBytes(path), "new");
}

// Emptying replaces the content, not the file: a second link to it sees the
// new content, so links, owner and mode of a replaced file are kept.
TEST_F(PlatformFileTest, ReplacingContentKeepsTheFile) {
  const std::u16string path = dir_ / u"out.bin";
  const std::u16string link = dir_ / u"link.bin";
  WriteBytes(path, "old and longer content");
  std::error_code no_links;
  fs::create_hard_link(FsPath(path), FsPath(link), no_links);
  if (no_links) GTEST_SKIP() << "no hard links here: " << no_links.message();
  {
    File file =
        Open(path, Access::kWrite, Sharing::kNone, Disposition::kCreateAlways);
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.Write("new", 3).ok());
  }
  EXPECT_EQ(ReadBytes(link), "new");
  WriteBytes(dir_ / u"source.pkt", "copied content");
  ASSERT_TRUE(CopyFileReplace(dir_ / u"source.pkt", path).ok());
  EXPECT_EQ(ReadBytes(link), "copied content");
}

TEST_F(PlatformFileTest, FailedOpensClassify) {
  WriteBytes(dir_ / u"file.txt", "x");
  fs::create_directory(FsPath(dir_ / u"folder"));
  struct Case {
    const char* what;
    std::u16string name;
    Access access;
    Disposition disposition;
    ErrorKind kind;
  };
  const std::u16string sep(1, kPathSeparator);
  const std::vector<Case> cases = {
      {"missing file", u"missing.pkt", Access::kRead,
       Disposition::kOpenExisting, ErrorKind::kFileNotFound},
      {"missing folder", u"nofolder" + sep + u"a.pkt", Access::kRead,
       Disposition::kOpenExisting, ErrorKind::kPathNotFound},
      {"create in a missing folder", u"nofolder" + sep + u"a.xml",
       Access::kWrite, Disposition::kCreateAlways, ErrorKind::kPathNotFound},
      {"a file as a folder", u"file.txt" + sep + u"a.xml", Access::kWrite,
       Disposition::kCreateAlways, ErrorKind::kPathNotFound},
      {"folder for writing", u"folder", Access::kWrite,
       Disposition::kOpenExisting, ErrorKind::kAccessDenied},
      {"create over a folder", u"folder", Access::kReadWrite,
       Disposition::kCreateAlways, ErrorKind::kAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string path = dir_ / c.name;
    File file = Open(path, c.access, Sharing::kNone, c.disposition);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(error_.kind, c.kind) << error_.native;
    EXPECT_NE(error_.native, 0);
    const std::u16string text = ErrorText(error_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::u16string_view(u" .\r\n").find(text.back()),
              std::u16string_view::npos)
        << Printable(text);
  }
  EXPECT_FALSE(Exists(dir_ / (u"nofolder" + sep + u"a.xml")));
  EXPECT_FALSE(ErrorCode{});
}

TEST_F(PlatformFileTest, TellsFilesFromFolders) {
  const std::u16string file = dir_ / u"a.pkt";
  const std::u16string folder = dir_ / u"sub";
  WriteBytes(file, "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FolderExists(file));
  EXPECT_FALSE(FileExists(dir_ / u"missing"));
  EXPECT_FALSE(FolderExists(dir_ / u"missing"));

  EXPECT_TRUE(CreateOneFolder(folder).ok());
  EXPECT_TRUE(FolderExists(folder));
  EXPECT_FALSE(FileExists(folder));
  EXPECT_TRUE(CreateOneFolder(folder).failed()) << "it exists";
  EXPECT_TRUE(
      CreateOneFolder(dir_ / u"missing" + kPathSeparator + u"x").failed());
  EXPECT_TRUE(CreateOneFolder(file).failed()) << "a file is in the way";
}

TEST_F(PlatformFileTest, AMissingFileIsNoFailedExistenceTest) {
  const std::u16string file = dir_ / u"a.pkt";
  WriteBytes(file, "x");
  ErrorCode error;
  EXPECT_TRUE(FileExists(file, error));
  for (const std::u16string& missing :
       {dir_ / u"missing", dir_ / u"gone" + kPathSeparator + u"a.xml",
        file + kPathSeparator + u"a.xml"}) {
    EXPECT_FALSE(FileExists(missing, error)) << Printable(missing);
  }
  EXPECT_FALSE(error) << Printable(ErrorText(error));
}

// A folder, a file and links to them and to nothing. Where the system
// makes no symbolic links (Wine reports success and makes none), the test
// that needs them is skipped.
class PlatformLinkTest : public PlatformFileTest {
 protected:
  void SetUp() override {
    fs::create_directory(FsPath(folder_));
    WriteBytes(file_, "12345");
    std::error_code failed;
    fs::create_directory_symlink(FsPath(folder_), FsPath(folder_link_), failed);
    if (!failed) fs::create_symlink(FsPath(file_), FsPath(file_link_), failed);
    if (!failed) fs::create_symlink(FsPath(gone_), FsPath(gone_link_), failed);
    if (failed || !fs::is_symlink(FsPath(file_link_))) {
      GTEST_SKIP() << "no symbolic links here: " << failed.message();
    }
  }

  const std::u16string folder_ = dir_ / u"real";
  const std::u16string file_ = dir_ / u"real.pkt";
  const std::u16string gone_ = dir_ / u"gone";
  const std::u16string folder_link_ = dir_ / u"link";
  const std::u16string file_link_ = dir_ / u"link.pkt";
  const std::u16string gone_link_ = dir_ / u"link-gone.pkt";
};

// The touch step keeps what exists, creates what is missing, and refuses
// a folder, a link and a missing folder of the path without creating
// anything behind them.
TEST_F(PlatformLinkTest, TouchKeepsCreatesAndRefuses) {
  struct Case {
    const char* what;
    std::u16string path;
    bool touched;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"existing file", file_, true, ErrorKind::kNone},
      {"folder", folder_, false, ErrorKind::kAccessDenied},
      {"link to a file", file_link_, false, ErrorKind::kLinkOrSpecial},
      {"dangling link", gone_link_, false, ErrorKind::kLinkOrSpecial},
      {"missing folder", dir_ / u"missing" + kPathSeparator + u"out.xml", false,
       ErrorKind::kPathNotFound},
  };
  // The same whatever the target touched before was: a new file, or one
  // that was there.
  int made = 0;
  for (const bool after_existing : {false, true}) {
    SCOPED_TRACE(after_existing ? "after an existing target"
                                : "after a new target");
    const auto touch_before = [&] {
      File before;
      bool created = false;
      const std::u16string path =
          after_existing ? file_
                         : dir_ / (u"before" + Decimal(++made) + u".xml");
      const Result touched = File::Touch(path, before, created);
      ASSERT_TRUE(touched.ok()) << touched.error().native;
      EXPECT_EQ(created, !after_existing);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      touch_before();
      File opened;
      bool created = true;
      const Result touched = File::Touch(c.path, opened, created);
      EXPECT_EQ(touched.ok(), c.touched);
      EXPECT_FALSE(created);
      EXPECT_EQ(touched.error().kind, c.kind) << touched.error().native;
    }
    EXPECT_EQ(ReadBytes(file_), "12345");
    EXPECT_FALSE(Exists(gone_));

    // A new file is created empty; where it is handed over, it is the
    // output.
    touch_before();
    const std::u16string fresh = dir_ / (u"new" + Decimal(++made) + u".xml");
    File opened;
    bool created = false;
    const Result touched = File::Touch(fresh, opened, created);
    ASSERT_TRUE(touched.ok()) << touched.error().native;
    EXPECT_EQ(ReadBytes(fresh), "");
    if (opened.is_open()) {
      EXPECT_TRUE(created);
      EXPECT_TRUE(opened.Write("decoded", 7).ok());
      EXPECT_TRUE(opened.Close().ok());
      EXPECT_EQ(ReadBytes(fresh), "decoded");
    }
  }
}

// A listing takes each link for itself: only a link to a folder counts as
// what it names.
TEST_F(PlatformLinkTest, ListingTakesLinksForThemselves) {
  EXPECT_TRUE(EntryIsLink(folder_link_));
  EXPECT_TRUE(EntryIsLink(file_link_));
  EXPECT_TRUE(EntryIsLink(gone_link_));
  EXPECT_FALSE(EntryIsLink(folder_));
  EXPECT_FALSE(EntryIsLink(file_));
  EXPECT_FALSE(EntryIsLink(dir_ / u"missing"));
  EXPECT_TRUE(FolderExists(folder_link_));

  std::map<std::u16string, DirEntry> found;
  FileSearch search(dir_ / u"link*");
  for (DirEntry entry; search.Next(entry);) found[entry.name] = entry;
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[u"link"].is_folder);
  // Not the 5 bytes of the file it names, nor the length of its target text.
  EXPECT_FALSE(found[u"link.pkt"].is_folder);
  EXPECT_EQ(found[u"link.pkt"].size, 0u);
  EXPECT_FALSE(found[u"link-gone.pkt"].is_folder);
  EXPECT_EQ(found[u"link-gone.pkt"].size, 0u);
}

// Nothing is read or written through a link at a file's name.
TEST_F(PlatformLinkTest, OpensCopiesAndMovesRefuseALink) {
  struct Case {
    const char* what;
    std::u16string path;
    Access access;
    Disposition disposition;
  };
  const std::vector<Case> cases = {
      {"read", file_link_, Access::kRead, Disposition::kOpenExisting},
      {"write", file_link_, Access::kReadWrite, Disposition::kOpenExisting},
      {"create over", file_link_, Access::kWrite, Disposition::kCreateAlways},
      {"create through a dangling link", gone_link_, Access::kWrite,
       Disposition::kCreateAlways},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const File file = Open(c.path, c.access, Sharing::kNone, c.disposition);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(error_.kind, ErrorKind::kLinkOrSpecial) << error_.native;
    EXPECT_EQ(Printable(ErrorText(error_)),
              "The file is a link or not a regular file");
  }
  EXPECT_FALSE(Exists(gone_));

  EXPECT_TRUE(CopyFileReplace(file_link_, dir_ / u"copy.pkt").failed());
  EXPECT_FALSE(Exists(dir_ / u"copy.pkt"));
  WriteBytes(dir_ / u"new.pkt", "new");
  EXPECT_TRUE(CopyFileReplace(dir_ / u"new.pkt", file_link_).failed());
  EXPECT_TRUE(MoveFileReplace(file_link_, dir_ / u"moved.pkt").failed());
  EXPECT_TRUE(fs::is_symlink(FsPath(file_link_)));

  // Setting aside moves the link itself.
  EXPECT_TRUE(SetAsideEntry(file_link_, dir_ / u"aside.pkt").ok());
  EXPECT_TRUE(fs::is_symlink(FsPath(dir_ / u"aside.pkt")));
  EXPECT_FALSE(Exists(file_link_));
  EXPECT_EQ(ReadBytes(file_), "12345");
}

TEST_F(PlatformFileTest, ReadingRefusesWhatIsNotARegularFile) {
  fs::create_directory(FsPath(dir_ / u"folder"));
  File file = Open(dir_ / u"folder", Access::kRead, Sharing::kRead,
                   Disposition::kOpenExisting);
  EXPECT_FALSE(file.is_open());
  if (!kPosix) return;
  // A device: the open must neither read it nor wait on it.
  file = Open(u"/dev/null", Access::kRead, Sharing::kRead,
              Disposition::kOpenExisting);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(error_.kind, ErrorKind::kLinkOrSpecial) << error_.native;
  EXPECT_TRUE(CopyFileReplace(u"/dev/null", dir_ / u"copy.pkt").failed());
  EXPECT_FALSE(Exists(dir_ / u"copy.pkt"));
}

// A held folder is the folder that was checked, whatever happens to its name
// meanwhile: POSIX moves into it through its descriptor, Windows keeps its
// name from being taken.
TEST_F(PlatformFileTest, HeldFolderTakesMovesIntoTheCheckedFolder) {
  const std::u16string sorted = dir_ / u"success";
  const std::u16string elsewhere = dir_ / u"elsewhere";
  fs::create_directory(FsPath(sorted));
  fs::create_directory(FsPath(elsewhere));
  WriteBytes(dir_ / u"a.pkt", "a");
  WriteBytes(dir_ / u"b.pkt", "b");
  ErrorCode error;
  const Folder held = Folder::OpenReal(sorted + kPathSeparator, error);
  ASSERT_TRUE(held.is_open()) << error.native;
  EXPECT_TRUE(held.MoveInto(dir_ / u"a.pkt", u"a.pkt").ok());
  EXPECT_EQ(ReadBytes(sorted + kPathSeparator + u"a.pkt"), "a");

  std::error_code refused;
  fs::rename(FsPath(sorted), FsPath(dir_ / u"renamed"), refused);
  if (refused) {
    EXPECT_FALSE(kPosix) << "only Windows keeps a held folder's name";
  } else {
    fs::create_directory_symlink(FsPath(elsewhere), FsPath(sorted), refused);
    EXPECT_TRUE(held.MoveInto(dir_ / u"b.pkt", u"b.pkt").ok());
    EXPECT_EQ(ReadBytes(dir_ / (u"renamed" + std::u16string(1, kPathSeparator) +
                                u"b.pkt")),
              "b");
    EXPECT_FALSE(Exists(elsewhere + kPathSeparator + u"b.pkt"));
  }
  EXPECT_TRUE(Folder().MoveInto(dir_ / u"b.pkt", u"b.pkt").failed());
}

// What is done through a held folder (Entry) happens in it, whatever its
// name names meanwhile: POSIX works relative to the descriptor, Windows keeps
// the name from being taken.
TEST_F(PlatformFileTest, EntriesOfAHeldFolderStayInIt) {
  const std::u16string sep(1, kPathSeparator);
  const std::u16string inbox = dir_ / u"inbox";
  fs::create_directory(FsPath(inbox));
  WriteBytes(inbox + sep + u"a.pkt", "a");
  ErrorCode error;
  const Folder held = Folder::OpenAsGiven(inbox + sep, error);
  ASSERT_TRUE(held.is_open()) << error.native;
  EXPECT_EQ(held.path(), inbox + sep);
  ASSERT_TRUE(CreateOneFolder({held, u"sub"}).ok());
  const Folder sub = Folder::OpenReal({held, u"sub"}, error);
  ASSERT_TRUE(sub.is_open()) << error.native;
  EXPECT_EQ(sub.path(), inbox + sep + u"sub" + sep);
  EXPECT_TRUE(sub.StillAt({held, u"sub"}));
  EXPECT_FALSE(sub.StillAt({held, u"a.pkt"}));

  std::error_code refused;
  fs::rename(FsPath(inbox), FsPath(dir_ / u"moved"), refused);
  if (refused) {
    EXPECT_FALSE(kPosix) << "only Windows keeps a held folder's name";
    return;
  }
  fs::create_directory(FsPath(inbox));
  WriteBytes(inbox + sep + u"a.pkt", "another producer's");
  File file = File::Open({held, u"a.pkt"}, Access::kRead, Sharing::kRead,
                         Disposition::kOpenExisting, error);
  ASSERT_TRUE(file.is_open()) << error.native;
  char byte = 0;
  EXPECT_EQ(file.Read(&byte, 1, error), 1u);
  EXPECT_EQ(byte, 'a');
  file = File();
  FileSearch search(held, u"*.pkt");
  DirEntry entry;
  ASSERT_TRUE(search.Next(entry));
  EXPECT_EQ(entry.size, 1u) << "the held folder's a.pkt";
  EXPECT_TRUE(MoveFileReplace({held, u"a.pkt"}, {sub, u"a.pkt"}).ok());
  EXPECT_EQ(ReadBytes(dir_ / u"moved" + sep + u"sub" + sep + u"a.pkt"), "a");
  EXPECT_EQ(ReadBytes(inbox + sep + u"a.pkt"), "another producer's");
  fs::rename(FsPath(dir_ / u"moved" + sep + u"sub"),
             FsPath(dir_ / u"moved" + sep + u"other"));
  EXPECT_FALSE(sub.StillAt({held, u"sub"})) << "moved away";
}

// A file has one identity however it is reached: through a held folder,
// whose volume Windows asks once for all its files, or by its whole path.
TEST_F(PlatformFileTest, AFileHasOneIdentityThroughAHeldFolderOrItsPath) {
  WriteBytes(dir_ / u"a.pkt", "a");
  WriteBytes(dir_ / u"b.pkt", "b");
  ErrorCode error;
  const Folder held = Folder::OpenAsGiven(dir_.path() + kPathSeparator, error);
  ASSERT_TRUE(held.is_open()) << error.native;
  FileIdentity by_path;
  FileIdentity by_entry;
  FileIdentity of_file;
  FileIdentity other;
  ASSERT_TRUE(EntryIdentity(dir_ / u"a.pkt", by_path));
  ASSERT_TRUE(EntryIdentity({held, u"a.pkt"}, by_entry));
  const File file = File::Open({held, u"a.pkt"}, Access::kRead, Sharing::kRead,
                               Disposition::kOpenExisting, error);
  ASSERT_TRUE(file.is_open()) << error.native;
  ASSERT_TRUE(file.Identity(of_file));
  EXPECT_EQ(by_entry, by_path);
  EXPECT_EQ(of_file, by_path);
  ASSERT_TRUE(EntryIdentity({held, u"b.pkt"}, other));
  EXPECT_FALSE(other.SameObject(by_path));
}

TEST_F(PlatformFileTest, OnlyARealFolderCanBeHeld) {
  WriteBytes(dir_ / u"file", "x");
  ErrorCode error;
  EXPECT_FALSE(Folder::OpenReal(dir_ / u"file", error).is_open());
  EXPECT_EQ(error.kind, ErrorKind::kLinkOrSpecial) << error.native;
  error = {};
  EXPECT_FALSE(Folder::OpenReal(dir_ / u"missing", error).is_open());
  EXPECT_EQ(error.kind, ErrorKind::kFileNotFound) << error.native;
}

TEST_F(PlatformLinkTest, ALinkToAFolderCannotBeHeld) {
  ErrorCode error;
  EXPECT_FALSE(
      Folder::OpenReal(folder_link_ + kPathSeparator, error).is_open());
  EXPECT_EQ(error.kind, ErrorKind::kLinkOrSpecial) << error.native;
  WriteBytes(dir_ / u"a.pkt", "a");
  error = {};
  const Folder held = Folder::OpenReal(folder_, error);
  ASSERT_TRUE(held.is_open()) << error.native;
  EXPECT_TRUE(held.MoveInto(file_link_, u"moved.pkt").failed())
      << "a link is no packet";
  EXPECT_TRUE(held.MoveInto(dir_ / u"a.pkt", u"a.pkt").ok());
}

TEST_F(PlatformFileTest, CopyReplacesTheTarget) {
  const std::u16string from = dir_ / u"a.pkt";
  const std::u16string to = dir_ / u"b.pkt";
  std::string content(200000, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  WriteBytes(from, content);
  ASSERT_TRUE(CopyFileReplace(from, to).ok());
  EXPECT_EQ(ReadBytes(to), content);

  WriteBytes(from, "short");
  ASSERT_TRUE(CopyFileReplace(from, to).ok()) << "over a longer file";
  EXPECT_EQ(ReadBytes(to), "short");
  EXPECT_EQ(ReadBytes(from), "short");

  // The same whatever the target copied onto before was: a new file, or one
  // that was there.
  int made = 0;
  for (const bool after_existing : {false, true}) {
    SCOPED_TRACE(after_existing ? "after an existing target"
                                : "after a new target");
    const auto copy_before = [&] {
      ASSERT_TRUE(
          CopyFileReplace(
              from, after_existing ? to : dir_ / (u"before" + Decimal(++made)))
              .ok());
    };
    copy_before();
    EXPECT_TRUE(CopyFileReplace(from, from).failed());
    EXPECT_EQ(ReadBytes(from), "short") << "a copy onto itself keeps the file";
    copy_before();
    EXPECT_TRUE(CopyFileReplace(dir_ / u"missing", dir_ / u"c.pkt").failed());
    EXPECT_FALSE(Exists(dir_ / u"c.pkt"));
    copy_before();
    EXPECT_TRUE(
        CopyFileReplace(from, dir_ / u"missing" + kPathSeparator + u"a.pkt")
            .failed());
    copy_before();
    const std::u16string fresh = dir_ / (u"new" + Decimal(++made));
    ASSERT_TRUE(CopyFileReplace(from, fresh).ok());
    EXPECT_EQ(ReadBytes(fresh), "short");
  }
}

TEST_F(PlatformFileTest, MoveReplacesTheTarget) {
  const std::u16string from = dir_ / u"a.pkt";
  const std::u16string to = dir_ / u"b.pkt";
  WriteBytes(from, "new");
  WriteBytes(to, "old content");
  ASSERT_TRUE(MoveFileReplace(from, to).ok());
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ(ReadBytes(to), "new");

  EXPECT_TRUE(MoveFileReplace(from, to).failed()) << "the source is gone";
  EXPECT_TRUE(MoveFileReplace(to, dir_ / u"missing" + kPathSeparator + u"b.pkt")
                  .failed());
  EXPECT_EQ(ReadBytes(to), "new");
}

// A file held without sharing is refused to writers and to moves until it is
// closed; a file that someone is writing cannot be held so.
TEST_F(PlatformFileTest, HoldingAFileShutsOthersOut) {
  // As main() does: on Linux the holder is signalled when others knock.
  StartProcess(0, nullptr);
  const std::u16string path = dir_ / u"held.pkt";
  const std::u16string moved = dir_ / u"moved.pkt";
  WriteBytes(path, "content");
  {
    std::ofstream writer(FsPath(path), std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    const File refused =
        Open(path, Access::kRead, Sharing::kNone, Disposition::kOpenExisting);
    EXPECT_FALSE(refused.is_open());
    EXPECT_EQ(error_.kind, ErrorKind::kSharingViolation) << error_.native;
  }
  File held =
      Open(path, Access::kRead, Sharing::kNone, Disposition::kOpenExisting);
  ASSERT_TRUE(held.is_open()) << error_.native;
  File owner = std::move(held);
  EXPECT_FALSE(held.is_open());
  ASSERT_TRUE(owner.is_open());
  EXPECT_FALSE(owner.Contended());

  const File writer =
      Open(path, Access::kWrite, Sharing::kRead, Disposition::kOpenExisting);
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(error_.kind, ErrorKind::kSharingViolation) << error_.native;
  // On Linux the other open has asked the kernel to break the lease: the
  // holder learns that it is wanted. Windows only refuses the other open.
  EXPECT_EQ(owner.Contended().kind,
            kPosix ? ErrorKind::kSharingViolation : ErrorKind::kNone);
  EXPECT_TRUE(MoveFileReplace(path, moved).failed());
  EXPECT_EQ(ReadAll(owner), "content");

  owner = File();
  EXPECT_FALSE(owner.is_open());
  EXPECT_TRUE(MoveFileReplace(path, moved).ok()) << "released by the close";
  EXPECT_EQ(ReadBytes(moved), "content");
}

// An output has one writer: while it is open as the codec holds it (POSIX:
// the touched file with its lock; Windows: opened without sharing), a second
// touch of it is refused as in use, also from this process, and leaves its
// content; emptying the output, as the codec empties a file that it found,
// keeps it held; the close lets the next writer in. Both ways to the output:
// a file that the touch found, and one that it created.
TEST_F(PlatformFileTest, AnOutputHasOneWriter) {
  const std::u16string existing = dir_ / u"existing.xml";
  WriteBytes(existing, "first");
  for (const std::u16string& path : {existing, dir_ / u"new.xml"}) {
    SCOPED_TRACE(Printable(path));
    const std::string before = Exists(path) ? "first" : "";
    File output;
    bool created = false;
    const Result touched = File::Touch(path, output, created);
    ASSERT_TRUE(touched.ok()) << touched.error().native;
    if (!output.is_open()) {
      output = Open(path, Access::kReadWrite, Sharing::kNone,
                    Disposition::kOpenExisting);
    }
    ASSERT_TRUE(output.is_open()) << error_.native;

    File second;
    const Result refused = File::Touch(path, second, created);
    EXPECT_EQ(refused.error().kind, ErrorKind::kSharingViolation)
        << refused.error().native;
    EXPECT_FALSE(second.is_open());
    // Read through the output itself: Windows lets nobody else read it.
    ASSERT_TRUE(output.Seek(0).ok());
    EXPECT_EQ(ReadAll(output), before);

    ASSERT_TRUE(output.MakeEmpty().ok());
    const Result refused_when_empty = File::Touch(path, second, created);
    EXPECT_EQ(refused_when_empty.error().kind, ErrorKind::kSharingViolation)
        << refused_when_empty.error().native;

    output = File();
    const Result let_in = File::Touch(path, second, created);
    EXPECT_TRUE(let_in.ok()) << let_in.error().native;
  }
}

// --- Listing -------------------------------------------------------------

TEST_F(PlatformFileTest, SearchListsMatchingEntriesWithSizes) {
  WriteBytes(dir_ / u"a.pkt", "abc");
  WriteBytes(dir_ / u"B.PKT", "");
  WriteBytes(dir_ / u"c.txt", "x");
  fs::create_directory(FsPath(dir_ / u"old.pkt"));
  const std::uint64_t big = (std::uint64_t{1} << 32) + 5;
  WriteBytes(dir_ / u"big.pkt", "");
  fs::resize_file(FsPath(dir_ / u"big.pkt"), big);

  std::map<std::u16string, DirEntry> found;
  {
    FileSearch search(dir_ / u"*.pkt");
    for (DirEntry entry; search.Next(entry);) found[entry.name] = entry;
  }
  ASSERT_EQ(found.size(), 4u);
  EXPECT_FALSE(found[u"a.pkt"].is_folder);
  EXPECT_EQ(found[u"a.pkt"].size, 3u);
  EXPECT_FALSE(found[u"B.PKT"].is_folder);
  EXPECT_EQ(found[u"B.PKT"].size, 0u);
  EXPECT_EQ(found[u"big.pkt"].size, big);
  EXPECT_TRUE(found[u"old.pkt"].is_folder);
  EXPECT_EQ(found[u"old.pkt"].size, 0u);

  FileSearch all(dir_ / u"*");
  bool dot_is_folder = false;
  for (DirEntry entry; all.Next(entry);) {
    if (entry.name == u".") dot_is_folder = entry.is_folder;
  }
  EXPECT_TRUE(dot_is_folder);

  DirEntry entry;
  FileSearch missing(dir_ / u"missing" + kPathSeparator + u"*.pkt");
  EXPECT_FALSE(missing.Next(entry));
  FileSearch none(dir_ / u"*.zip");
  EXPECT_FALSE(none.Next(entry));
}

TEST_F(PlatformFileTest, NamesThatAreNotUtf8AreKept) {
  if (!kPosix) GTEST_SKIP() << "Windows names are UTF-16";
  fs::path raw = FsPath(dir_.path());
  raw /= std::string("x\xFF\xC3.pkt");
  std::ofstream(raw, std::ios::binary) << "bytes";

  FileSearch search(dir_ / u"*.pkt");
  DirEntry entry;
  ASSERT_TRUE(search.Next(entry));
  EXPECT_EQ(entry.name, u"x\xDCFF\xDCC3.pkt") << Printable(entry.name);
  File file = Open(dir_ / entry.name, Access::kRead, Sharing::kNone,
                   Disposition::kOpenExisting);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(ReadAll(file), "bytes");
}

// --- Process -------------------------------------------------------------

// veltra-pack's check file: a new file under the first name that no entry
// holds, whatever that entry is; its removal takes the entry itself and
// never a folder.
TEST_F(PlatformFileTest, FreshFileTakesTheFirstFreeName) {
  const std::u16string stem = dir_ / u"p.check";
  WriteBytes(stem, "taken");
  fs::create_directory(FsPath(stem + u"1"));
  std::error_code no_link;
  fs::create_symlink(FsPath(dir_ / u"victim"), FsPath(stem + u"2"), no_link);
  const std::u16string expected = stem + (no_link ? u"2" : u"3");

  std::u16string path;
  const Result created = CreateFreshFile(stem, path);
  ASSERT_TRUE(created.ok()) << created.error().native;
  EXPECT_EQ(path, expected) << Printable(path);
  EXPECT_EQ(ReadBytes(path), "");
  EXPECT_EQ(ReadBytes(stem), "taken");
  EXPECT_FALSE(Exists(dir_ / u"victim"));

  EXPECT_TRUE(RemoveFile(path).ok());
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(RemoveFile(stem + u"1").failed());
  EXPECT_TRUE(FolderExists(stem + u"1"));
  EXPECT_TRUE(CreateFreshFile(dir_ / u"missing" + kPathSeparator + u"p", path)
                  .failed());
}

TEST_F(PlatformFileTest, SameFileMeansTheSameFileNotTheSameName) {
  const std::u16string file = dir_ / u"f.txt";
  WriteBytes(file, "same");
  WriteBytes(dir_ / u"copy.txt", "same");
  EXPECT_TRUE(SameFile(file, file));
  EXPECT_FALSE(SameFile(file, dir_ / u"copy.txt"));
  EXPECT_FALSE(SameFile(file, dir_ / u"missing.txt"));
  std::error_code failed;
  fs::create_hard_link(FsPath(file), FsPath(dir_ / u"second-name.txt"), failed);
  if (failed) GTEST_SKIP() << "no hard links here: " << failed.message();
  EXPECT_TRUE(SameFile(file, dir_ / u"second-name.txt"));
}

TEST(PlatformProcessTest, FullPathPutsTheCurrentDirectoryInFront) {
  ErrorCode error;
  const std::u16string current = CurrentDirectory(error);
  EXPECT_FALSE(error);
  EXPECT_EQ(current, fs::current_path().u16string());
  std::u16string expected = current;
  if (expected.back() != kPathSeparator) expected += kPathSeparator;
  EXPECT_EQ(FullPath(u"a.pkt"), expected + u"a.pkt");
  const TempDir dir;
  EXPECT_EQ(FullPath(dir / u"a.pkt"), dir / u"a.pkt");
}

TEST(PlatformProcessTest, ArgumentsArriveSplitAndDecoded) {
  if (!kPosix) GTEST_SKIP() << "Windows hands over one command line";
  // Kept by the platform layer for the rest of the process.
  static char program[] = "veltra-light";
  static char mode[] = "images";
  static char folder[] = "in\xFF/";
  static char* argv[] = {program, mode, folder, nullptr};
  StartProcess(3, argv);
  const CommandLine line = GetProcessCommandLine();
  EXPECT_TRUE(line.split);
  EXPECT_EQ(line.arguments, (std::vector<std::u16string>{
                                u"veltra-light", u"images", u"in\xDCFF/"}));
}

}  // namespace
}  // namespace veltra::platform
