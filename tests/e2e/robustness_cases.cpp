// Robustness end to end: malformed packets and names through every pass,
// names at and over the platform's length limits, and runs killed part-way
// and run again. Whatever happens, every packet lies in exactly one place,
// byte for byte as it was dropped, and a completed run leaves every
// decompressed file whole.
//
// The end-to-end runner is built for Linux only, so POSIX calls are fine here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

extern char** environ;

namespace veltra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The passes' own texts, and where each category keeps its files.
struct Pass {
  std::string inbox, copies, targets, first, error, last;
};
const Pass kData = {"in/",
                    "rcv/",
                    "rcv/xml/",
                    "Decompressing data packets ",
                    "Error while decompressing data packets : ",
                    "Data packets decompressed."};
const Pass kCategories[] = {
    {"in/images/", "rcv/images/", "rcv/images/imgs/",
     "Decompressing image packets ",
     "Error while decompressing image : ", "Images decompressed."},
    {"in/attachments/", "rcv/attachments/", "rcv/attachments/attach/",
     "Decompressing attachments packets ",
     "Error while decompressing attachment : ", "Attachments decompressed."},
    {"in/fileattachments/", "rcv/fileattachments/",
     "rcv/fileattachments/attach/", "Decompressing fileattachments packets ",
     "Error while decompressing ileattachment : ",
     "Fileattachments decompressed."},
};
const Pass& kFileAttachments = kCategories[2];
const std::string kFa = "in/fileattachments/";

Lines PassLines(const Pass& pass, const std::string& root,
                const Lines& packets) {
  return Join(
      {{pass.first, "Getting file list  " + root + pass.inbox + "*.pkt"},
       packets,
       {pass.last}});
}

// Mode "all" with the packet lines of each pass: data, images, attachments,
// file attachments.
Lines AllRun(const std::string& root, const Lines (&packets)[4]) {
  return Join({kStart, PassLines(kData, root, packets[0]),
               PassLines(kCategories[0], root, packets[1]),
               PassLines(kCategories[1], root, packets[2]),
               PassLines(kCategories[2], root, packets[3])});
}

Lines DirectRun(const std::string& root, const Lines& packets) {
  return Join({kStart, PassLines(kFileAttachments, root, packets)});
}

std::vector<Entry> SortingFolders() {
  return {Folder(kFa), Folder(kFa + "success/"), Folder(kFa + "fail/"),
          Folder(kFa + "empty/")};
}

std::string Prefixed(std::uint32_t size, const std::string& body) {
  return std::string{static_cast<char>(size & 0xFF),
                     static_cast<char>(size >> 8 & 0xFF),
                     static_cast<char>(size >> 16 & 0xFF),
                     static_cast<char>(size >> 24)} +
         body;
}

// A deflate stream of `content`: zlib format for positive window bits, raw
// deflate for negative ones; with a preset dictionary when one is given.
std::string Deflated(const std::string& content, int window_bits,
                     const std::string& dictionary = {}) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
               Z_DEFAULT_STRATEGY);
  if (!dictionary.empty()) {
    deflateSetDictionary(&stream,
                         reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  std::string body(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(body.data());
  stream.avail_out = static_cast<uInt>(body.size());
  deflate(&stream, Z_FINISH);
  body.resize(stream.total_out);
  deflateEnd(&stream);
  return body;
}

// Bytes that do not compress, the same on every run.
std::string Noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What a Windows console redirected to a file shows of a UTF-8 text: the
// ANSI code page 1252, which holds the Latin-1 letters used here.
std::string Cp1252(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC3 && i + 1 < utf8.size()) {
      out += static_cast<char>(0xC0 |
                               (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += utf8[i];
    }
  }
  return out;
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// Wine takes the encoding of Unix file names from the caller's locale: under
// a non-UTF-8 locale it reads "é" on disk as two characters. Windows names are
// UTF-16, so a UTF-8 locale is the faithful setting.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() {
    if (const char* old = std::getenv("LC_ALL")) old_ = old;
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  ~ScopedUtf8Locale() {
    if (old_) {
      setenv("LC_ALL", old_->c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// Bad input: one table of malformed packets and names. Each row's packet is
// dropped under one name into every inbox folder; mode "all" runs the data and
// the three category passes over it, then mode "df" delivers the
// file-attachment packet.

struct Names {
  std::string packet;     // in every inbox folder
  std::string xml;        // the data pass's file in rcv/xml/
  std::string target;     // the category passes' file name
  std::string delivered;  // direct delivery's file in tgt/781/12/docs/
  bool listed = true;     // whether the listing takes the packet
};
const Names kPlainNames = {"781-12-b$-$bin004017.pkt",
                           "781-12-b$-$bin004017.xml", "781-12-b004017.bin",
                           "b.bin"};

struct BadInput {
  std::string label;
  std::string bytes;
  std::string message;  // the codec's message; empty when the packet decodes
  std::string left;     // what every decompressed file holds afterwards
  Names names = kPlainNames;
  Runners runners = Runners::kBoth;
};

std::vector<BadInput> BadInputRows() {
  const std::string hundred = Noise(100, 1);
  const std::string big = Noise(200000, 2);
  // A good packet under a name of an unusual shape.
  const auto name_row = [](std::string label, Names names,
                           Runners runners = Runners::kBoth) {
    const std::string content = "named content";
    return BadInput{std::move(label), PacketBytes(content), "",
                    content,          std::move(names),     runners};
  };
  return {
      {"raw deflate without the zlib header",
       Prefixed(5, Deflated("hello", -15)), "data error", ""},
      // Two whole chunks decode from what is left; the third gives out.
      {"body cut short", PacketBytes(big).substr(0, 4 + 150000),
       "Stream read error", big.substr(0, 2 * 61440)},
      {"prefix larger than the content",
       Prefixed(200000, PacketBytes(hundred).substr(4)), "Stream read error",
       ""},
      {"prefix smaller than the content",
       Prefixed(10, PacketBytes(hundred).substr(4)), "", hundred.substr(0, 10)},
      {"prefix 0 stands for the whole content",
       Prefixed(0, PacketBytes(hundred).substr(4)), "", hundred},
      {"1 byte", "\x01", "Stream read error", ""},
      {"3 bytes", "\x03\x00\x00"s, "Stream read error", ""},
      {"preset dictionary", Prefixed(5, Deflated("hello", 15, "hello world")),
       "need dictionary", ""},
      name_row("name without $-$",
               {"781-12-scan7004017.pkt", "781-12-scan7004017.xml",
                "004017.1-12-scan7", "scan7.1-12-scan7"}),
      name_row("ending in upper case",
               {"781-12-photo$-$jpg004017.PKT", "781-12-photo$-$jpg004017.xml",
                "781-12-photo004017.jpg", "photo.jpg"}),
      // Windows also matches "*.pkt" against a file's 8.3 short name, whose
      // ending is cut to three letters, and Wine does the same: there the
      // packet is taken and its last four characters are cut like ".pkt".
      // The Linux port matches the long name alone.
      name_row("ending .pktx on Linux",
               {"781-12-x$-$txt004017.pktx", "", "", "", false},
               Runners::kNative),
      name_row("ending .pktx on Windows",
               {"781-12-x$-$txt004017.pktx", "781-12-x$-$txt004017..xml",
                "781-12-x04017..txt0", "x.txt"},
               Runners::kWindows),
      name_row("name with a Latin-1 letter",
               {"781-12-r\u00e9sum\u00e9$-$txt004017.pkt",
                "781-12-r\u00e9sum\u00e9$-$txt004017.xml",
                "781-12-r\u00e9sum\u00e9004017.txt", "r\u00e9sum\u00e9.txt"}),
      name_row("name with a character outside the BMP",
               {"781-12-\U0001F4C4$-$txt004017.pkt",
                "781-12-\U0001F4C4$-$txt004017.xml",
                "781-12-\U0001F4C4004017.txt", "\U0001F4C4.txt"},
               Runners::kNative),
      // Linux names are bytes: one that is not UTF-8 is kept as it is.
      name_row("name with bytes that are not UTF-8",
               {"781-12-b\xFF\xC3(d$-$txt004017.pkt",
                "781-12-b\xFF\xC3(d$-$txt004017.xml",
                "781-12-b\xFF\xC3(d004017.txt", "b\xFF\xC3(d.txt"},
               Runners::kNative),
  };
}

Case BadInputCase(const BadInput& row, Runners runners) {
  const Names& n = row.names;
  // The console of the Windows program shows names in its ANSI code page.
  const auto shown = [&](const std::string& text) {
    return runners == Runners::kWindows ? Cp1252(text) : text;
  };
  const auto failed = [&](const Pass& pass) {
    return row.message.empty() ? Lines{} : Lines{pass.error + row.message};
  };
  Lines packet_lines[4];
  Lines direct_lines;
  std::vector<Entry> before, after = ReceiveTree("rcv/");
  for (const Pass* pass :
       {&kData, &kCategories[0], &kCategories[1], &kCategories[2]}) {
    before.push_back({pass->inbox + n.packet, row.bytes});
    after.push_back(Folder(pass->inbox));
  }
  after.push_back(Folder("in/"));
  for (const Entry& e : SortingFolders()) after.push_back(e);
  if (!n.listed) {
    for (const Entry& e : before) after.push_back(e);
  } else {
    packet_lines[0] =
        Join({{shown("Decompressing " + n.packet)},
              row.message.empty()
                  ? Lines{"File has been decompressed.",
                          shown("Decompressed file : {R}rcv/xml/" + n.xml)}
                  : failed(kData)});
    for (int c = 0; c < 3; ++c) {
      packet_lines[c + 1] =
          Join({{shown("Decompressing " + n.packet)}, failed(kCategories[c])});
    }
    direct_lines =
        Join({{shown("Decompressing " + n.packet), "Executing GetFileInfo.."},
              failed(kFileAttachments)});
    for (const Pass* pass : {&kData, &kCategories[0], &kCategories[1]}) {
      after.push_back({pass->inbox + n.packet, row.bytes});
    }
    const std::string sorted = row.message.empty() ? "success/" : "fail/";
    after.push_back({kFa + sorted + n.packet, row.bytes});
    after.push_back({"rcv/" + n.packet, row.bytes});
    after.push_back(File("rcv/xml/" + n.xml, row.left));
    for (const Pass& pass : kCategories) {
      after.push_back({pass.copies + n.packet, row.bytes});
      after.push_back(File(pass.targets + n.target, row.left));
    }
    for (const char* folder :
         {"tgt/", "tgt/781/", "tgt/781/12/", "tgt/781/12/docs/"}) {
      after.push_back(Folder(folder));
    }
    after.push_back(File("tgt/781/12/docs/" + n.delivered, row.left));
  }
  return {"bad input: " + row.label,
          before,
          {{{"all", "{R}in", "{R}rcv/"}, AllRun("{R}", packet_lines)},
           {{"df", "{R}in", "{R}rcv/", " ", "{R}tgt", "docs"},
            DirectRun("{R}", direct_lines)}},
          after,
          runners};
}

std::vector<Case> BadInputCases() {
  std::vector<Case> cases;
  for (const BadInput& row : BadInputRows()) {
    if (row.runners == Runners::kBoth && !IsAscii(row.names.packet)) {
      cases.push_back(BadInputCase(row, Runners::kNative));
      cases.push_back(BadInputCase(row, Runners::kWindows));
    } else {
      cases.push_back(BadInputCase(row, row.runners));
    }
  }
  return cases;
}

class RobustBadInput : public ::testing::TestWithParam<Case> {};
TEST_P(RobustBadInput, Case) {
  std::optional<ScopedUtf8Locale> locale;
  if (CurrentRunner().windows()) locale.emplace();
  Check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Table, RobustBadInput,
                         ::testing::ValuesIn(BadInputCases()));

// ---------------------------------------------------------------------------
// Drivers for cases whose names depend on the length of their folder.

// A fresh folder for one case, removed again when the case passed.
class Root {
 public:
  Root() {
    static std::atomic<unsigned> counter{0};
    path_ = fs::temp_directory_path() /
            ("veltra-robust-" + std::to_string(getpid()) + "-" +
             std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Root() {
    if (!::testing::Test::HasFailure()) fs::remove_all(path_);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const fs::path& path() const { return path_; }
  // `rel` (with '/') under the root as the program sees and shows it.
  std::string Shown(const std::string& rel = "") const {
    std::string text = path_.string() + "/" + rel;
    if (CurrentRunner().windows()) {
      std::replace(text.begin(), text.end(), '/', '\\');
      text = "Z:" + text;
    }
    return text;
  }

 private:
  fs::path path_;
};

// The lines as multisets: packets of one folder come in the file system's
// order. Paths in `expected` are written with '/'.
void ExpectSameLines(Lines expected, Lines actual) {
  if (CurrentRunner().windows()) {
    for (std::string& line : expected)
      std::replace(line.begin(), line.end(), '/', '\\');
  }
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  Lines missing, extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(),
                      actual.end(), std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(),
                      expected.end(), std::back_inserter(extra));
  for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 10); ++i) {
    ADD_FAILURE() << "missing line: " << missing[i];
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 10); ++i) {
    ADD_FAILURE() << "extra line: " << extra[i];
  }
}

void ExpectTree(const fs::path& root, const std::vector<Entry>& entries) {
  std::map<std::string, std::string> expected;
  for (const Entry& e : entries) expected[e.path] = e.bytes;
  const std::map<std::string, std::string> actual = Snapshot(root);
  for (const auto& [path, bytes] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      ADD_FAILURE() << "missing after the run: " << path;
    } else if (found->second != bytes) {
      ADD_FAILURE() << "content of " << path << ": " << found->second.size()
                    << " bytes, expected " << bytes.size();
    }
  }
  for (const auto& [path, bytes] : actual) {
    if (expected.count(path) == 0)
      ADD_FAILURE() << "unexpected after the run: " << path;
  }
}

// One run over a tree built for the root's own length.
struct Scenario {
  std::string label;
  std::vector<Entry> before;
  std::vector<std::string> args;  // "{R}" stands for the root
  Lines lines;                    // compared without regard to order
  std::vector<Entry> after;
};

void RunScenario(const std::function<Scenario(const Root&)>& make) {
  const Root root;
  const Scenario s = make(root);
  SCOPED_TRACE(s.label);
  WriteTree(root.path(), s.before);
  const Outcome outcome = Spawn({s.args}, root.path());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ExpectSameLines(s.lines, SplitLines(outcome.out));
  ExpectTree(root.path(), s.after);
}

// ---------------------------------------------------------------------------
// Long names. Windows: the codec's touch step takes a target path of 259
// characters and refuses one of 260. Linux: a name of 255 bytes works, one of
// 256 is refused by the kernel. Either way the packet gets its error line and
// stays in the inbox, or goes to fail/ in direct delivery.

std::string Repeat(char c, std::ptrdiff_t n) {
  EXPECT_GT(n, 0) << "the temporary folder's path is too long for this case";
  return std::string(static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)),
                     c);
}

std::string InvalidName(const std::string& path) {
  return "Invalid file name - " + path;
}

TEST(RobustLongNames, WindowsTargetPathOf259PassesAnd260Fails) {
  if (!CurrentRunner().windows())
    GTEST_SKIP() << "a limit of the Windows program";
  constexpr std::ptrdiff_t kLimit = 259;
  // Data and attachment packets whose targets are 259 and 260 characters
  // long. Every other path (packet, copy) stays within the limit, so that a
  // real Windows without long paths behaves the same.
  RunScenario([&](const Root& root) {
    const auto length = static_cast<std::ptrdiff_t>(root.Shown().size());
    Scenario s{
        "mode all", {}, {"all", "{R}in", "{R}rcv/"}, {}, ReceiveTree("rcv/")};
    Lines data, attachments;
    for (std::ptrdiff_t n : {kLimit, kLimit + 1}) {
      const std::string base = Repeat('d', n - length - 12);
      const std::string xml = root.Shown("rcv/xml/" + base + ".xml");
      EXPECT_EQ(static_cast<std::ptrdiff_t>(xml.size()), n);
      s.before.push_back(Packet("in/" + base + ".pkt", "long"));
      s.after.push_back(Packet("in/" + base + ".pkt", "long"));
      s.after.push_back(Packet("rcv/" + base + ".pkt", "long"));
      data.push_back("Decompressing " + base + ".pkt");
      if (n == kLimit) {
        data.insert(data.end(), {"File has been decompressed.",
                                 "Decompressed file : " + xml});
        s.after.push_back(File("rcv/xml/" + base + ".xml", "long"));
      } else {
        data.push_back(kData.error + InvalidName(xml));
      }
      const std::string stem = Repeat('a', n - length - 33);
      const std::string name = stem + "$-$txt004017.pkt";
      const std::string target =
          root.Shown("rcv/attachments/attach/" + stem + "004017.txt");
      EXPECT_EQ(static_cast<std::ptrdiff_t>(target.size()), n);
      s.before.push_back(Packet("in/attachments/" + name, "long"));
      s.after.push_back(Packet("in/attachments/" + name, "long"));
      s.after.push_back(Packet("rcv/attachments/" + name, "long"));
      attachments.push_back("Decompressing " + name);
      if (n == kLimit) {
        s.after.push_back(
            File("rcv/attachments/attach/" + stem + "004017.txt", "long"));
      } else {
        attachments.push_back(kCategories[1].error + InvalidName(target));
      }
    }
    s.lines = AllRun(root.Shown(), {data, {}, attachments, {}});
    s.after = Tree({s.after, {Folder("in/"), Folder("in/attachments/")}});
    return s;
  });
  // Direct delivery under a target root deeper than the inbox, so that the
  // packet's own paths stay shorter than its target's.
  RunScenario([&](const Root& root) {
    const auto length = static_cast<std::ptrdiff_t>(root.Shown().size());
    const std::string deep = Repeat('t', 40);
    Scenario s{"mode df",
               {},
               {"df", "{R}in", "{R}rcv/", " ", "{R}" + deep, "d"},
               {},
               Tree({ReceiveTree("rcv/"),
                     SortingFolders(),
                     {Folder("in/"), Folder(deep + "/"), Folder(deep + "/7/"),
                      Folder(deep + "/7/1/"), Folder(deep + "/7/1/d/")}})};
    Lines packets;
    for (std::ptrdiff_t n : {kLimit, kLimit + 1}) {
      const std::string stem = Repeat('f', n - length - 51);
      const std::string name = "7-1-" + stem + "$-$txt004017.pkt";
      const std::string rel = deep + "/7/1/d/" + stem + ".txt";
      EXPECT_EQ(static_cast<std::ptrdiff_t>(root.Shown(rel).size()), n);
      s.before.push_back(Packet(kFa + name, "long"));
      packets.insert(packets.end(),
                     {"Decompressing " + name, "Executing GetFileInfo.."});
      if (n == kLimit) {
        s.after.push_back(Packet(kFa + "success/" + name, "long"));
        s.after.push_back(File(rel, "long"));
      } else {
        s.after.push_back(Packet(kFa + "fail/" + name, "long"));
        packets.push_back(kFileAttachments.error +
                          InvalidName(root.Shown(rel)));
      }
    }
    s.lines = DirectRun(root.Shown(), packets);
    return s;
  });
}

TEST(RobustLongNames, LinuxNameOf255BytesWorksAnd256Fails) {
  if (CurrentRunner().windows())
    GTEST_SKIP() << "a limit of Linux file systems";
  const std::string base = std::string(251, 'd');
  // A data packet's XML file is named as long as the packet itself.
  RunScenario([&](const Root& root) {
    return Scenario{
        "data packet named with 255 bytes",
        {Packet("in/" + base + ".pkt", "long")},
        {"d", "{R}in", "{R}rcv/"},
        Join({kStart, PassLines(kData, root.Shown(),
                                {"Decompressing " + base + ".pkt",
                                 "File has been decompressed.",
                                 "Decompressed file : " +
                                     root.Shown("rcv/xml/" + base + ".xml")})}),
        Tree({ReceiveTree("rcv/"),
              {Folder("in/"), Packet("in/" + base + ".pkt", "long"),
               Packet("rcv/" + base + ".pkt", "long"),
               File("rcv/xml/" + base + ".xml", "long")}})};
  });
  // So the XML target gets too long by its folder: a receive folder given
  // without separator makes "xml" part of one name of 256 bytes. The tree's
  // other names are longer still and are not created either.
  RunScenario([&](const Root& root) {
    const std::string recv = std::string(253, 'r');
    return Scenario{
        "data packet whose XML folder is named with 256 bytes",
        {Packet("in/p.pkt", "long")},
        {"d", "{R}in", "{R}" + recv},
        Join({kStart, PassLines(kData, root.Shown(),
                                {"Decompressing p.pkt",
                                 kData.error + InvalidName(root.Shown(
                                                   recv + "xml/p.xml"))})}),
        {Folder("in/"), Packet("in/p.pkt", "long"), Folder(recv + "/")}};
  });
  // A site-number width longer than the name makes the whole name the
  // suffix: the target repeats the base and is 255 and 256 bytes long.
  RunScenario([&](const Root& root) {
    const std::string stem = std::string(125, 'a') + "$-$";
    const std::string fits = stem + "b.pkt", over = stem + "bb.pkt";
    const std::string fits_target = std::string(125, 'a') + stem + "b.";
    const std::string over_target = std::string(125, 'a') + stem + "bb.";
    EXPECT_EQ(fits_target.size(), 255u);
    EXPECT_EQ(over_target.size(), 256u);
    const std::string width(100, '0');
    return Scenario{
        "attachments whose target names have 255 and 256 bytes",
        {Packet("in/attachments/" + fits, "long"),
         Packet("in/attachments/" + over, "long")},
        {"a", "{R}in", "{R}rcv/", width},
        Join({kStart,
              PassLines(kCategories[1], root.Shown(),
                        {"Decompressing " + fits, "Decompressing " + over,
                         kCategories[1].error +
                             InvalidName(root.Shown("rcv/attachments/attach/" +
                                                    over_target))})}),
        Tree({ReceiveTree("rcv/"),
              {Folder("in/"), Folder("in/attachments/"),
               Packet("in/attachments/" + fits, "long"),
               Packet("in/attachments/" + over, "long"),
               Packet("rcv/attachments/" + fits, "long"),
               Packet("rcv/attachments/" + over, "long"),
               File("rcv/attachments/attach/" + fits_target, "long")}})};
  });
  // Direct delivery into a target folder named with 255 and 256 bytes.
  for (const std::size_t length : {255u, 256u}) {
    RunScenario([&](const Root& root) {
      const std::string folder(length, 'd');
      const std::string name = "7-1-f$-$txt004017.pkt";
      const bool fits = length == 255;
      return Scenario{
          "target folder named with " + std::to_string(length) + " bytes",
          {Packet(kFa + name, "long")},
          {"df", "{R}in", "{R}rcv/", " ", "{R}tgt", folder},
          DirectRun(root.Shown(),
                    Join({{"Decompressing " + name, "Executing GetFileInfo.."},
                          fits ? Lines{}
                               : Lines{kFileAttachments.error +
                                       InvalidName(root.Shown(
                                           "tgt/7/1/" + folder + "/f.txt"))}})),
          Tree({ReceiveTree("rcv/"),
                SortingFolders(),
                {Folder("in/"), Folder("tgt/"), Folder("tgt/7/"),
                 Folder("tgt/7/1/"),
                 Packet(kFa + (fits ? "success/" : "fail/") + name, "long")},
                fits ? std::vector<Entry>{Folder("tgt/7/1/" + folder + "/"),
                                          File("tgt/7/1/" + folder + "/f.txt",
                                               "long")}
                     : std::vector<Entry>{}})};
    });
  }
}

// ---------------------------------------------------------------------------
// Interrupted runs: the program is killed at several points of a run over an
// inbox of every category, then run again to the end.

// One packet as its producer dropped it, and where it may be found.
struct Dropped {
  std::string name, bytes, content;  // content: what it decompresses to
  // Earlier versions of the packet and of its content, when the producer
  // dropped it again.
  std::vector<std::string> old_bytes, old_contents;
  // Where the packet may lie; the last one is where a completed run leaves it.
  std::vector<std::string> places;
  std::string copy;    // its copy in the receive tree, if the run makes one
  std::string target;  // its decompressed file, if the run makes one
  // Places that say the packet's work is done: its files must be whole there.
  std::set<std::string> done;
  Lines lines;  // the lines of a run that finds it in the inbox
};

enum class Mode { kAll, kDirect };

std::string Text(std::size_t size) {
  std::string text;
  while (text.size() < size)
    text += "<row n=\"" + std::to_string(text.size()) + "\"/>\n";
  text.resize(size);
  return text;
}

// A packet's content: mostly a few KiB; when `large`, some larger than one
// 61,440-byte chunk and a few of up to a MiB, so that a kill lands inside a
// file. Text that compresses well or noise that does not.
std::string Content(std::mt19937& random, std::size_t index, bool large) {
  std::size_t size = random() % 6000;
  if (large && index % 7 == 3) size = 61441 + random() % 400000;
  if (large && index % 31 == 5) size = (1 << 19) + random() % (1 << 19);
  if (random() % 2 == 0)
    return Noise(size, static_cast<std::uint32_t>(random()));
  return Text(size);
}

// `counts` packets of the data, image, attachment and file-attachment
// folders; every twentieth is of 0 bytes, as many have an empty content,
// as many are not packets at all.
std::vector<Dropped> DropInbox(const std::size_t (&counts)[4], Mode mode,
                               const Root& root) {
  std::mt19937 random(20240601);
  std::vector<Dropped> packets;
  for (int category = 0; category < 4; ++category) {
    const Pass& pass = category == 0 ? kData : kCategories[category - 1];
    for (std::size_t i = 0; i < counts[category]; ++i) {
      Dropped p;
      const std::string id = std::to_string(i);
      std::string target;
      switch (category) {
        case 0:
          p.name = "D" + id + ".pkt";
          target = "D" + id + ".xml";
          break;
        case 1:
          p.name = "img" + id + "$-$jpg004017.pkt";
          target = "img" + id + "004017.jpg";
          break;
        case 2:
          p.name = "att" + id + "$-$pdf004017.pkt";
          target = "att" + id + "004017.pdf";
          break;
        default:
          p.name = id + "$$7" + std::to_string(i % 4) + "-" +
                   std::to_string(i % 3) + "-fa" + id + "$-$bin004017.pkt";
          target = id + "$$7" + std::to_string(i % 4) + "-" +
                   std::to_string(i % 3) + "-fa" + id + "004017.bin";
      }
      const bool zero = i % 20 == 0, empty = i % 20 == 1, bad = i % 20 == 2;
      if (bad) {
        p.bytes = "not a packet " + id;
      } else if (!zero) {
        // Packets that the run does not take need no size.
        const bool taken = mode == Mode::kAll || category == 3;
        p.content = empty ? "" : Content(random, i, taken);
        // The largest: a small packet that takes a while to decompress.
        if (category == (mode == Mode::kAll ? 1 : 3) && i == 3)
          p.content = Text(8 << 20);
        p.bytes = PacketBytes(p.content);
      }
      const std::string home = pass.inbox + p.name;
      const std::string decompressing = "Decompressing " + p.name;
      const std::string failed = pass.error + "data error";
      const std::string zero_line =
          "Zero size file. (Moving it to Empty folder) " + p.name;
      if (mode == Mode::kDirect && category != 3) {
        p.places = {home};  // not direct delivery's: never touched
      } else if (zero) {
        p.places = {home, "rcv/empty/" + p.name};
      } else if (mode == Mode::kAll) {
        p.copy = pass.copies + p.name;
        p.target = pass.targets + target;
        p.places = {home};
        if (category == 0) {
          p.lines = {decompressing};
          if (bad) {
            p.lines.push_back(failed);
          } else {
            p.lines.push_back("File has been decompressed.");
            p.lines.push_back("Decompressed file : " + root.Shown(p.target));
          }
          if (empty) {
            p.lines.push_back(zero_line);
            p.places.push_back("rcv/empty/" + p.name);
            p.done.insert(p.places.back());
          }
        } else {
          p.lines = bad ? Lines{decompressing, failed} : Lines{decompressing};
        }
      } else {
        p.target = "tgt/7" + std::to_string(i % 4) + "/" +
                   std::to_string(i % 3) + "/docs/fa" + id + ".bin";
        const std::string sorted = bad     ? "fail/"
                                   : empty ? "empty/"
                                           : "success/";
        p.places = {home, kFa + sorted + p.name};
        if (!bad) p.done.insert(p.places.back());
        p.lines = {decompressing, "Executing GetFileInfo.."};
        if (bad) p.lines.push_back(failed);
        if (empty) p.lines.push_back(zero_line);
      }
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

// Whether `part` is the beginning of the current or an earlier version.
bool IsPrefixOfAny(const std::string& part, const std::string& current,
                   const std::vector<std::string>& earlier) {
  const auto is_prefix = [&](const std::string& whole) {
    return part.size() <= whole.size() &&
           whole.compare(0, part.size(), part) == 0;
  };
  return is_prefix(current) ||
         std::any_of(earlier.begin(), earlier.end(), is_prefix);
}

// The producer sends the larger packets again with a new, shorter content.
// A file rewritten over its old bytes without being emptied first would then
// keep a tail of the old content after a kill, or even after a complete run.
void DropAgain(const fs::path& root, std::vector<Dropped>& packets) {
  for (Dropped& p : packets) {
    if (p.content.size() <= 61440 || p.places.size() != 1) continue;
    p.old_bytes.push_back(p.bytes);
    p.old_contents.push_back(p.content);
    p.content = "sent again: " + p.content.substr(0, p.content.size() / 2);
    p.bytes = PacketBytes(p.content);
    std::ofstream(root / p.places.front(), std::ios::binary | std::ios::trunc)
        << p.bytes;
  }
}

// Checks the tree left by a run. Always: each packet lies in exactly one of
// its places, unchanged; copies and decompressed files hold the beginning of
// one version of their bytes, never other bytes; a packet sorted as done has
// whole files; nothing else lies in the tree. After a completed run each
// packet lies where such a run leaves it, and every file is whole. Returns
// how many files were found cut short.
std::size_t CheckTree(const fs::path& root, const std::vector<Dropped>& packets,
                      bool completed) {
  // The files by path; their contents are read one by one, in one piece.
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) {
      files.insert(fs::relative(entry.path(), root).string());
    }
  }
  const auto take = [&](const std::string& path) -> std::optional<std::string> {
    if (files.erase(path) == 0) return std::nullopt;
    std::ifstream in(root / path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  std::size_t short_files = 0;
  for (const Dropped& p : packets) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> found;
    for (const std::string& place : p.places) {
      const std::optional<std::string> bytes = take(place);
      if (!bytes) continue;
      found.push_back(place);
      EXPECT_TRUE(*bytes == p.bytes) << "packet changed at " << place;
    }
    if (found.size() != 1) {
      ADD_FAILURE() << "the packet lies in " << found.size() << " places";
      continue;
    }
    const bool whole_expected = completed || p.done.count(found[0]) > 0;
    if (completed) {
      EXPECT_EQ(found[0], p.places.back());
    }
    const auto check_file = [&](const std::string& path,
                                const std::string& whole,
                                const std::vector<std::string>& earlier) {
      if (path.empty()) return;
      const std::optional<std::string> bytes = take(path);
      if (!bytes) {
        EXPECT_FALSE(whole_expected) << "missing " << path;
        return;
      }
      EXPECT_TRUE(IsPrefixOfAny(*bytes, whole, earlier))
          << path << " holds other bytes";
      if (whole_expected) {
        EXPECT_EQ(bytes->size(), whole.size()) << path << " is not whole";
      } else if (bytes->size() < whole.size()) {
        ++short_files;
      }
    };
    check_file(p.copy, p.bytes, p.old_bytes);
    check_file(p.target, p.content, p.old_contents);
  }
  for (const std::string& path : files) ADD_FAILURE() << "unexpected " << path;
  return short_files;
}

// Where a run is stopped: after it has written so many lines, after a
// delay from its start, or after a delay from the moment it has written a
// given line; none set lets it run to its end.
struct KillPoint {
  std::size_t lines = 0;
  std::chrono::milliseconds delay{0};
  std::string line = {};
};

struct KilledRun {
  std::string out;
  bool killed = false;
};

// Runs the program with its standard output read through a pipe and kills
// it with SIGKILL at `at`. Under Wine the wrapper script execs the wine
// loader, which runs the Windows program in its own process: killing it ends
// the program, and the wineserver closes the handles it held.
KilledRun RunUntil(const fs::path& root, const std::vector<std::string>& args,
                   KillPoint at) {
  std::vector<std::string> argv_text;
  if (CurrentRunner().windows()) argv_text.push_back(CurrentRunner().wine);
  argv_text.push_back(CurrentRunner().program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  KilledRun run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawn_error =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (at.delay.count() > 0 && at.line.empty())
    deadline = Clock::now() + at.delay;
  const auto kill_now = [&] {
    if (!run.killed) kill(pid, SIGKILL);
    run.killed = true;
  };
  // The pipe's end comes with the program's; should a helper process have
  // inherited it, the program's exit ends the reading instead.
  int status = 0;
  bool reaped = false;
  std::size_t lines = 0, line_start = 0;
  for (;;) {
    int timeout = 200;
    if (deadline && !run.killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - Clock::now());
      if (left.count() <= 0) kill_now();
      timeout = static_cast<int>(std::clamp<long>(left.count(), 0, timeout));
    }
    pollfd readable = {pipe_fds[0], POLLIN, 0};
    if (poll(&readable, 1, timeout) > 0) {
      char buffer[4096];
      const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      run.out.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end;
           (end = run.out.find("\r\n", line_start)) != std::string::npos;
           line_start = end + 2) {
        ++lines;
        if (at.lines > 0 && lines >= at.lines) kill_now();
        if (!deadline && !at.line.empty() &&
            run.out.compare(line_start, end - line_start, at.line) == 0) {
          deadline = Clock::now() + at.delay;
        }
      }
    } else if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }
  close(pipe_fds[0]);
  if (!reaped) waitpid(pid, &status, 0);
  // A kill that came after the program's end did not interrupt it.
  run.killed = WIFSIGNALED(status);
  if (!run.killed) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  return run;
}

void CheckInterruptedRuns(Mode mode, const std::size_t (&counts)[4],
                          const std::vector<KillPoint>& kills) {
  const Root root;
  std::vector<Dropped> packets = DropInbox(counts, mode, root);
  for (const Dropped& p : packets) {
    const fs::path path = root.path() / p.places.front();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << p.bytes;
  }
  std::vector<std::string> args = {"all", root.Shown("in"), root.Shown("rcv/")};
  if (mode == Mode::kDirect) {
    args = {"df", root.Shown("in"),  root.Shown("rcv/"),
            " ",  root.Shown("tgt"), "docs"};
  }
  std::size_t killed = 0, short_files = 0;
  const auto run_killed = [&](const KillPoint& at) {
    SCOPED_TRACE("kill point: " + std::to_string(at.lines) + " lines, " +
                 std::to_string(at.delay.count()) + " ms, line \"" + at.line +
                 "\"");
    const KilledRun run = RunUntil(root.path(), args, at);
    killed += run.killed;
    short_files += CheckTree(root.path(), packets, !run.killed);
  };
  const auto middle =
      kills.begin() + static_cast<std::ptrdiff_t>(kills.size() / 2);
  std::for_each(kills.begin(), middle, run_killed);
  if (mode == Mode::kAll) {
    // A run to its end, then the producer sends packets again.
    run_killed({});
    DropAgain(root.path(), packets);
  }
  const auto waiting = [&](const Dropped& p) {
    return !p.lines.empty() && fs::exists(root.path() / p.places.front());
  };
  // Killed shortly after the line of the largest packet still waiting, once
  // its copy is done and while it is decompressed; in mode "all" over the
  // file of its earlier version. Two tries, as the copy's time varies.
  const Dropped& largest = *std::max_element(
      packets.begin(), packets.end(), [&](const Dropped& a, const Dropped& b) {
        return !waiting(a) ||
               (waiting(b) && a.content.size() < b.content.size());
      });
  for (const int ms : {2, 5}) {
    run_killed(
        {0, std::chrono::milliseconds(ms), "Decompressing " + largest.name});
  }
  std::for_each(middle, kills.end(), run_killed);
  // The run to the end handles every packet that a killed run left in its
  // inbox, with its lines, and leaves every file whole.
  Lines expected;
  for (const Dropped& p : packets) {
    if (waiting(p))
      expected.insert(expected.end(), p.lines.begin(), p.lines.end());
  }
  const KilledRun last = RunUntil(root.path(), args, {});
  EXPECT_FALSE(last.killed);
  ExpectSameLines(mode == Mode::kAll
                      ? Join({AllRun(root.Shown(), {}), expected})
                      : Join({DirectRun(root.Shown(), {}), expected}),
                  SplitLines(last.out));
  CheckTree(root.path(), packets, true);
  std::printf(
      "[ robust   ] %zu packets, %zu of %zu runs killed, %zu files found cut "
      "short\n",
      packets.size(), killed, kills.size() + (mode == Mode::kAll ? 3 : 2),
      short_files);
}

// Kills after each count of lines, then after `delays` delays of up to
// `max_delay_ms`, the same on every run of the test.
std::vector<KillPoint> KillPoints(std::initializer_list<std::size_t> lines,
                                  int delays = 0, int max_delay_ms = 1) {
  std::vector<KillPoint> points;
  for (std::size_t n : lines) points.push_back({n, {}});
  std::mt19937 random(7);
  for (int i = 0; i < delays; ++i) {
    points.push_back(
        {0, std::chrono::milliseconds(1 + random() % max_delay_ms)});
  }
  return points;
}

// Native: 300 packets, six kill points and the one on the largest packet's
// line. Under Wine every start and every file costs far more, and the start
// takes too long to aim a delay: 40 packets, a kill after so many lines and
// the one on the line.
TEST(RobustInterrupted, ModeAllKilledAndRunAgain) {
  if (CurrentRunner().windows()) {
    CheckInterruptedRuns(Mode::kAll, {10, 10, 10, 10}, KillPoints({30}));
  } else {
    CheckInterruptedRuns(Mode::kAll, {90, 70, 70, 70},
                         KillPoints({3, 60, 250, 420}, 2, 60));
  }
}

TEST(RobustInterrupted, DirectDeliveryKilledAndRunAgain) {
  if (CurrentRunner().windows()) {
    CheckInterruptedRuns(Mode::kDirect, {4, 4, 4, 28}, KillPoints({20}));
  } else {
    CheckInterruptedRuns(Mode::kDirect, {20, 20, 20, 240},
                         KillPoints({3, 30, 60, 90}, 2, 60));
  }
}

}  // namespace
}  // namespace veltra::e2e
