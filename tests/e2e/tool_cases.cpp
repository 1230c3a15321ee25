// veltra-pack end to end: the name report against what veltra-light does
// with the same names, and the packing modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace veltra::e2e {
namespace {

namespace fs = std::filesystem;

// Runs both programs in a fresh folder of its own.
class ToolTest : public ::testing::Test {
 protected:
  Outcome RunPack(const std::vector<std::string>& args,
                  Stdout stdout_mode = Stdout::kCapture) {
    e2e::Run run;
    run.args = args;
    run.program = "veltra-pack";
    run.stdout_mode = stdout_mode;
    return Spawn(run, root_.path());
  }
  Outcome RunLight(const std::vector<std::string>& args) {
    e2e::Run run;
    run.args = args;
    return Spawn(run, root_.path());
  }
  void Write(const std::string& relative, const std::string& bytes) {
    WriteTree(root_.path(), {File(relative, bytes)});
  }
  std::string Read(const std::string& relative) const {
    return ReadAll(root_.path() / relative);
  }

  const Root root_;
};

// Console text without the CRs of the Windows program.
std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// ---------------------------------------------------------------------------
// The inspector and the program on the same names.

// One block of the inspector's output: label -> value.
using Block = std::map<std::string, std::string>;

// Each line is "label:" padded to this column, then the value.
constexpr std::size_t kValueColumn = 13;

// The value of `label`; empty when the block has no such line.
std::string Field(const Block& block, const std::string& label) {
  const auto found = block.find(label);
  return found == block.end() ? "" : found->second;
}

std::vector<Block> Blocks(const std::string& out) {
  std::vector<Block> blocks(1);
  std::istringstream in(WithoutCr(out));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      blocks.emplace_back();
    } else {
      blocks.back()[line.substr(0, line.find(':'))] =
          line.size() > kValueColumn ? line.substr(kValueColumn) : "";
    }
  }
  return blocks;
}

// Windows drops dots and blanks at the end of every name in a path, so the
// file "notes004017." is stored as "notes004017".
std::string AsStored(const std::string& path) {
  if (!CurrentRunner().windows()) return path;
  std::string stored, part;
  const auto flush = [&] {
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
      part.pop_back();
    }
    stored += part;
    part.clear();
  };
  for (char c : path) {
    if (c == '/') {
      flush();
      stored += c;
    } else {
      part += c;
    }
  }
  flush();
  return stored;
}

// The entries of the snapshot under `prefix` (which ends in '/'), by their
// paths below it.
std::map<std::string, std::string> Under(
    const std::map<std::string, std::string>& tree, const std::string& prefix) {
  std::map<std::string, std::string> found;
  for (const auto& [path, bytes] : tree) {
    if (path.size() > prefix.size() && StartsWith(path, prefix)) {
      found[path.substr(prefix.size())] = bytes;
    }
  }
  return found;
}

struct NameGroup {
  int width;
  std::vector<std::string> names;
  // The inspector gets the program's own site-number sample
  // (--siteno-sample) rather than the width (--siteno).
  bool by_sample = false;
};
void PrintTo(const NameGroup& group, std::ostream* out) {
  *out << "site numbers of width " << group.width;
}

class InspectorMatchesProgram
    : public ToolTest,
      public ::testing::WithParamInterface<NameGroup> {};

// Every packet holds its own name, so each file shows which packet made it.
// The names are the common shapes and the edge cases of the name rules; a
// name that the rules send to fail shows its reason in the program's error
// line.
TEST_P(InspectorMatchesProgram, OnTheFilesItWrites) {
  const NameGroup& group = GetParam();
  const std::string sample(static_cast<std::size_t>(group.width), '7');
  for (const std::string& name : group.names) {
    for (const char* folder : {"in/", "in/images/", "in/fileattachments/"}) {
      Write(folder + name, PacketBytes(name));
    }
  }
  std::vector<std::string> inspect = {"--name"};
  if (group.by_sample) {
    inspect.insert(inspect.end(), {"--siteno-sample", sample});
  } else {
    inspect.insert(inspect.end(), {"--siteno", std::to_string(group.width)});
  }
  inspect.insert(inspect.end(), {"--target", "{R}tgt", "--folder", "docs"});
  inspect.insert(inspect.end(), group.names.begin(), group.names.end());
  const Outcome shown = RunPack(inspect);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::vector<Block> blocks = Blocks(shown.out);
  ASSERT_EQ(blocks.size(), group.names.size()) << shown.out;

  std::string direct_out;
  for (const char* mode : {"d", "i", "df"}) {
    const Outcome run =
        RunLight({mode, "{R}in", "{R}rcv/", sample, "{R}tgt", "docs"});
    ASSERT_EQ(run.status, 0) << run.err;
    direct_out = run.out;  // ends as the output of mode df
  }
  const std::map<std::string, std::string> tree = Snapshot(root_.path());

  // What the inspector's blocks say the tree must hold below each folder.
  std::map<std::string, std::string> xml, category, delivered, success, fail;
  std::set<std::string> target_folders;
  const std::string target_root = Expand("{R}tgt/", root_.text());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string& name = group.names[i];
    const Block& block = blocks[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(Field(block, "name"), name);
    xml[AsStored(Field(block, "data"))] = name;
    category[AsStored(Field(block, "category"))] = name;
    if (block.count("to fail")) {
      EXPECT_EQ(block.count("delivery"), 0u);
      fail[name] = PacketBytes(name);
      EXPECT_NE(direct_out.find("Error while decompressing ileattachment : " +
                                Field(block, "to fail") + "\r\n"),
                std::string::npos)
          << direct_out;
      continue;
    }
    ASSERT_EQ(block.count("delivery"), 1u) << shown.out;
    std::string path = Field(block, "delivery");
    ASSERT_TRUE(StartsWith(path, target_root)) << path;
    path = path.substr(target_root.size());
    if (CurrentRunner().windows())
      std::replace(path.begin(), path.end(), '\\', '/');
    path = AsStored(path);
    delivered[path] = name;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      target_folders.insert(path.substr(0, slash + 1));
    }
    success[name] = PacketBytes(name);
  }
  for (const std::string& folder : target_folders) delivered[folder] = "";

  EXPECT_EQ(Under(tree, "rcv/xml/"), xml);
  EXPECT_EQ(Under(tree, "rcv/images/imgs/"), category);
  EXPECT_EQ(Under(tree, "tgt/"), delivered);
  EXPECT_EQ(Under(tree, "in/fileattachments/success/"), success);
  EXPECT_EQ(Under(tree, "in/fileattachments/fail/"), fail);
}

INSTANTIATE_TEST_SUITE_P(
    NameRules, InspectorMatchesProgram,
    ::testing::Values(
        NameGroup{
            3,
            {// Category names.
             "photo01$-$jpg004017.pkt", "contract$-$tar.gz012003.pkt",
             "a$-$b$-$c004017.pkt", "notes$-$004017.pkt", "scan7004017.pkt",
             "$-$jpg004017.pkt", "x$-$01234.pkt", "ab$-$.pkt",
             // Direct delivery: the common shape, then the edge cases.
             "582$$781-12-report$-$pdf004017.pkt",
             "781-12-site-plan$-$dwg004017.pkt", "781-readme$-$txt004017.pkt",
             "781-readme$-$tar-gz004017.pkt", "readme$-$txt004017.pkt",
             "781-12-readme004017.pkt", "781-12-a$$b$-$txt004017.pkt",
             "781-12-notes$-$004017.pkt", "781-12-photo$-$jpg004017.PKT",
             "781-12-old.pkt$-$txt004017.pkt",
             // Commas would cut or shift the fields: refused.
             "781-12-a,b$-$txt004017.pkt", "7,81-12-x$-$txt004017.pkt",
             // Unsafe fields; device names and a dot at the end only where
             // the platform has Windows names.
             "..-..-x$-$txt004017.pkt", "781-12-,x$-$txt004017.pkt",
             "781-12-nul$-$txt004017.pkt", "781-12-com0$-$txt004017.pkt",
             "CONOUT$-12-x$-$txt004017.pkt", "781.-12-y$-$txt004017.pkt"}},
        NameGroup{
            2, {"photo01$-$jpg0417.pkt", "781-12-r$-$pdf0417.pkt"}, true}),
    [](const ::testing::TestParamInfo<NameGroup>& group) {
      return (group.param.by_sample ? "Sample" : "Width") +
             std::to_string(group.param.width);
    });

// ---------------------------------------------------------------------------
// Packing and unpacking.

// Characters of a 64-letter alphabet in a random order, the same on every
// run: more than one buffer of packed bytes.
std::string RandomText(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() % 64 + 'A');
  return bytes;
}

using PackTest = ToolTest;
using SlowPackTest = ToolTest;

// Whether two files hold the same bytes, read a part at a time: for files
// too large to hold in memory.
bool SameBytes(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> part_a(1 << 20), part_b(1 << 20);
  for (;;) {
    first.read(part_a.data(), static_cast<std::streamsize>(part_a.size()));
    second.read(part_b.data(), static_cast<std::streamsize>(part_b.size()));
    const std::streamsize got = first.gcount();
    if (got != second.gcount()) return false;
    if (got == 0) return true;
    if (!std::equal(part_a.begin(), part_a.begin() + got, part_b.begin()))
      return false;
  }
}

TEST_F(PackTest, RoundTripGivesTheFileBack) {
  struct Row {
    std::string label, content;
    bool reference;  // whether the packet must equal zlib's own bytes
  };
  const Row rows[] = {
      {"small", "hello, packet\n", true},
      {"empty", "", true},
      {"several buffers", RandomText(300000), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(root_.path() / "work");
    Write("work/content.bin", row.content);
    const Outcome packed = RunPack({"work/content.bin", "work/p.pkt"});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(StartsWith(
        packed.out,
        "Packed " + std::to_string(row.content.size()) + " bytes into "))
        << packed.out;
    if (row.reference) {
      EXPECT_EQ(Read("work/p.pkt"), PacketBytes(row.content));
    }
    const Outcome unpacked = RunPack({"-d", "work/p.pkt", "work/back.bin"});
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_TRUE(Read("work/back.bin") == row.content);
    // The check's copy is gone.
    EXPECT_EQ(Under(Snapshot(root_.path()), "work/").size(), 3u);
  }
}

TEST_F(PackTest, FailuresEndWithAMessageAndStatus) {
  Write("junk.pkt", "not a packet");
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;  // the beginning of standard error
  };
  const Row rows[] = {
      {{"missing.txt", "p.pkt"}, 1, "veltra-pack: There is no file \""},
      {{"-d", "junk.pkt", "out.bin"}, 1, "veltra-pack: data error\n"},
      {{"-d", "missing.pkt", "out.bin"}, 1, "veltra-pack: Cannot open file \""},
      {{}, 2, "Usage:"},
      {{"-d", "junk.pkt"}, 2, "Usage:"},
      {{"a", "b", "c"}, 2, "Usage:"},
      {{"--name"}, 2, "Usage:"},
      {{"--name", "--siteno"}, 2, "Usage:"},
      {{"--name", "--siteno", "0", "a.pkt"}, 2, "Usage:"},
      {{"--name", "--siteno", "x", "a.pkt"}, 2, "Usage:"},
      {{"--name", "--target", "{R}tgt", "a.pkt"}, 2, "Usage:"},
      {{"--name", "--target", " ", "--folder", "docs", "a.pkt"}, 2, "Usage:"},
      {{"--name", "--siteno-sample"}, 2, "Usage:"},
      {{"--record", "missing.json"}, 1, "veltra-pack: Cannot open \""},
      {{"--record", "junk.pkt"}, 1, "veltra-pack: \""},
      {{"--record"}, 2, "Usage:"},
      // The width and the sample are two ways of saying one thing.
      {{"--name", "--siteno", "3", "--siteno-sample", "000", "a.pkt"},
       2,
       "Usage:"},
      {{"--name", "--siteno-sample", "000", "--siteno", "3", "a.pkt"},
       2,
       "Usage:"},
  };
  for (const Row& row : rows) {
    std::string label;
    for (const std::string& a : row.args) label += " [" + a + "]";
    SCOPED_TRACE(label);
    const Outcome outcome = RunPack(row.args);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_TRUE(StartsWith(WithoutCr(outcome.err), row.err)) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_FALSE(fs::exists(root_.path() / "p.pkt"));
}

TEST_F(PackTest, HelpShowsTheUsage) {
  const Outcome outcome = RunPack({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(StartsWith(outcome.out, "Usage:")) << outcome.out;
  EXPECT_NE(outcome.out.find("--siteno-sample TEXT"), std::string::npos);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(PackTest, VersionNamesTheProjectAndZlib) {
  const Outcome outcome = RunPack({"--version"});
  EXPECT_EQ(outcome.status, 0);
  const std::string head =
      "veltra-pack " VELTRA_VERSION " (Veltra light), zlib 1.";
  EXPECT_TRUE(StartsWith(WithoutCr(outcome.out), head)) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

// What the tool writes itself counts as its work: a console that takes
// nothing ends every call with status 1.
TEST_F(PackTest, OutputThatCannotBeWrittenIsAFailure) {
  Write("content.bin", "hello");
  const std::vector<std::string> calls[] = {
      {"--help"}, {"--version"}, {"--name", "a.pkt"}, {"content.bin", "p.pkt"}};
  for (const std::vector<std::string>& args : calls) {
    SCOPED_TRACE(args.front());
    const Outcome outcome = RunPack(args, Stdout::kDevFull);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(StartsWith(outcome.err,
                           "veltra-pack: Cannot write to standard output: "))
        << outcome.err;
  }
}

// Packing or unpacking a file into itself would empty it before reading it.
// The file is known by what it is, not by its name: a link or a second name
// of it is refused too.
TEST_F(PackTest, RefusesOneFileAsBothEnds) {
  const std::string content = "the only copy";
  const std::string packet = PacketBytes(content);
  Write("f.txt", content);
  Write("p.pkt", packet);
  fs::create_symlink("f.txt", root_.path() / "link-to-f");
  fs::create_hard_link(root_.path() / "f.txt",
                       root_.path() / "second-name-of-f");
  fs::create_symlink("p.pkt", root_.path() / "link-to-p");
  const std::vector<std::string> calls[] = {
      {"f.txt", "f.txt"},
      {"f.txt", "link-to-f"},
      {"f.txt", "second-name-of-f"},
      {"-d", "p.pkt", "p.pkt"},
      {"-d", "link-to-p", "p.pkt"},
  };
  for (const std::vector<std::string>& args : calls) {
    SCOPED_TRACE(args[args.size() - 2] + " " + args.back());
    const Outcome outcome = RunPack(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("are the same file: nothing was written"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(Read("f.txt"), content);
  EXPECT_EQ(Read("p.pkt"), packet);
}

// The check's decoded copy is a file of its own: whatever lies under the
// name it would take is left alone, and nothing of it stays behind.
TEST_F(PackTest, CheckFileTakesNothingThatIsThere) {
  struct Row {
    std::string label;
    std::string packet;  // the packet's name
    bool native_only;
  };
  const Row rows[] = {
      {"a dangling link and a folder under the check's names", "p.pkt", false},
      // The platform layer removes what it made; a name that is not UTF-8
      // reaches the system byte for byte.
      {"a packet name that is not UTF-8", "p\xff.pkt", true},
  };
  for (const Row& row : rows) {
    if (row.native_only && CurrentRunner().windows()) continue;
    SCOPED_TRACE(row.label);
    fs::remove_all(root_.path() / "work");
    Write("work/content.bin", "content to pack");
    fs::create_symlink("victim",
                       root_.path() / "work" / (row.packet + ".check"));
    Write("work/" + row.packet + ".check1/kept.txt", "kept");
    const std::map<std::string, std::string> before =
        Snapshot(root_.path() / "work");

    const Outcome packed = RunPack({"work/content.bin", "work/" + row.packet});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_FALSE(fs::exists(root_.path() / "work" / "victim"));
    EXPECT_TRUE(
        fs::is_symlink(root_.path() / "work" / (row.packet + ".check")));
    std::map<std::string, std::string> after = Snapshot(root_.path() / "work");
    EXPECT_EQ(after.erase(row.packet), 1u);
    EXPECT_EQ(after, before);
  }
}

// The 4-byte length cannot carry 4 GiB: such a file is refused before
// anything is written. A sparse file costs no disk space.
// ---------------------------------------------------------------------------
// The run record, in short.

TEST_F(ToolTest, RecordShowsWhatTheRunDid) {
  const std::string good = PacketBytes("<a/>");
  const std::string empty = PacketBytes("");
  Write("in/good.pkt", good);
  Write("in/bad.pkt", "not a packet");
  Write("in/zero.pkt", "");
  Write("in/empty.pkt", empty);
  e2e::Run run;
  run.args = {"all", "{R}in", "{R}rcv/"};
  run.environment = {"VELTRA_RUN_RECORD={R}record.json"};
  ASSERT_EQ(Spawn(run, root_.path()).status, 0);

  const Outcome shown = RunPack({"--record", "record.json"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::istringstream in(WithoutCr(shown.out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      StartsWith(lines[0], "veltra-light " VELTRA_VERSION ", mode all: "))
      << lines[0];
  EXPECT_NE(lines[0].find(" s), exit status 0"), std::string::npos) << lines[0];
  const std::string root = root_.text();
  const std::vector<std::string> expected = {
      "  inbox:       " + Expand("{R}in/", root),
      "  receive:     " + Expand("{R}rcv/", root),
      "data: 3 listed, 1 done, 1 empty content, 1 failed, 0 in use, 1 set "
      "aside; " +
          std::to_string(good.size() + empty.size()) + " bytes read, 4 written",
      "  failed:      bad.pkt: data error",
      "  empty:       empty.pkt",
      "  set aside:   zero.pkt (0 bytes)",
      "  sorted:      0 success, 0 fail, 1 empty",
      "images: 0 listed, 0 done, 0 empty content, 0 failed, 0 in use, 0 set "
      "aside; 0 bytes read, 0 written",
      "attachments: 0 listed, 0 done, 0 empty content, 0 failed, 0 in use, 0 "
      "set aside; 0 bytes read, 0 written",
      "fileattachments: 0 listed, 0 done, 0 empty content, 0 failed, 0 in "
      "use, 0 set aside; 0 bytes read, 0 written"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
}

TEST_F(PackTest, RefusesContentOf4GiB) {
  if (CurrentRunner().windows()) GTEST_SKIP() << "native runner only";
  Write("big.bin", "");
  std::error_code error;
  fs::resize_file(root_.path() / "big.bin", std::uint64_t{1} << 32, error);
  if (error)
    GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();
  const Outcome outcome = RunPack({"big.bin", "big.pkt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("holds 4294967296 bytes: a packet cannot carry "
                             "content of 4 GiB or more"),
            std::string::npos)
      << outcome.err;
  EXPECT_FALSE(fs::exists(root_.path() / "big.pkt"));
}

// A file that changes while it is packed: the packet holds what was read,
// and the read-back check, which reads the file again, tells them apart.
TEST_F(PackTest, InputThatChangesWhilePackedFailsTheCheck) {
  if (CurrentRunner().windows()) GTEST_SKIP() << "native runner only";
  Write("content.bin", RandomText(300000));
  e2e::Run run;
  run.args = {"content.bin", "p.pkt"};
  run.program = "veltra-pack";
  // The first byte changes right after the packing's first read.
  run.environment = FaultShim("change_input", "content.bin", 1);
  const Outcome outcome = Spawn(run, root_.path());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("\" does not read back as \""), std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(Read("content.bin")[0], RandomText(1)[0]);
}

// The largest content a packet carries: 2^32 - 1 bytes, sparse but for its
// last bytes, packed behind the prefix FF FF FF FF and unpacked whole. Some
// 12 GiB of reads and 8 GiB of writes: run by its own CTest test, labelled
// slow.
TEST_F(SlowPackTest, LargestContentPacksAndUnpacks) {
  if (CurrentRunner().windows()) GTEST_SKIP() << "native runner only";
  constexpr std::uint64_t kLargest = 0xFFFFFFFFu;
  const std::string tail = "the last bytes of the largest content\n";
  Write("big.bin", "");
  std::error_code error;
  fs::resize_file(root_.path() / "big.bin", kLargest - tail.size(), error);
  if (error)
    GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();
  std::ofstream(root_.path() / "big.bin", std::ios::binary | std::ios::app)
      << tail;
  ASSERT_EQ(fs::file_size(root_.path() / "big.bin"), kLargest);

  const Outcome packed = RunPack({"big.bin", "big.pkt"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_TRUE(StartsWith(packed.out, "Packed 4294967295 bytes into "))
      << packed.out;
  std::ifstream packet(root_.path() / "big.pkt", std::ios::binary);
  char prefix[4] = {};
  packet.read(prefix, sizeof prefix);
  EXPECT_EQ(std::string(prefix, sizeof prefix), std::string(4, '\xFF'));

  const Outcome unpacked = RunPack({"-d", "big.pkt", "back.bin"});
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_TRUE(SameBytes(root_.path() / "big.bin", root_.path() / "back.bin"));
}

}  // namespace
}  // namespace veltra::e2e
