// veltra-pack end to end: the name inspector against what veltra-light does
// with the same names, and the packing modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A fresh folder for one test, removed unless the test failed.
class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    static std::atomic<unsigned> counter{0};
    root_ = fs::temp_directory_path() /
            ("veltra-tools-" + std::to_string(std::random_device{}()) + "-" +
             std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ToolTest() override {
    if (!HasFailure()) fs::remove_all(root_);
  }

  Outcome RunPack(const std::vector<std::string>& args) {
    e2e::Run run;
    run.args = args;
    run.program = "veltra-pack";
    return Spawn(run, root_);
  }
  Outcome RunLight(const std::vector<std::string>& args) {
    e2e::Run run;
    run.args = args;
    return Spawn(run, root_);
  }
  std::string RootText() const { return root_.string() + "/"; }
  void Write(const std::string& relative, const std::string& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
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
};
void PrintTo(const NameGroup& group, std::ostream* out) {
  *out << "site numbers of width " << group.width;
}

class InspectorMatchesProgram
    : public ToolTest,
      public ::testing::WithParamInterface<NameGroup> {};

// Every packet holds its own name, so each file shows which packet made it.
// The names are the worked examples and edge cases of the name rules; a name
// that the rules send to fail shows its reason in the program's error line.
TEST_P(InspectorMatchesProgram, OnTheFilesItWrites) {
  const NameGroup& group = GetParam();
  const std::string sample(static_cast<std::size_t>(group.width), '7');
  for (const std::string& name : group.names) {
    for (const char* folder : {"in/", "in/images/", "in/fileattachments/"}) {
      Write(folder + name, PacketBytes(name));
    }
  }
  std::vector<std::string> inspect = {
      "--name",   "--siteno", std::to_string(group.width), "--target", "{R}tgt",
      "--folder", "docs"};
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
  const std::map<std::string, std::string> tree = Snapshot(root_);

  // What the inspector's blocks say the tree must hold below each folder.
  std::map<std::string, std::string> xml, category, delivered, success, fail;
  std::set<std::string> target_folders;
  const std::string target_root = Expand("{R}tgt/", RootText());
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
             // Direct delivery: the worked example, then the edge cases.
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
        NameGroup{2, {"photo01$-$jpg0417.pkt", "781-12-r$-$pdf0417.pkt"}}),
    [](const ::testing::TestParamInfo<NameGroup>& group) {
      return "Width" + std::to_string(group.param.width);
    });

// ---------------------------------------------------------------------------
// Packing and unpacking.

std::string Noise(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() % 64 + 'A');
  return bytes;
}

using PackTest = ToolTest;

TEST_F(PackTest, RoundTripGivesTheFileBack) {
  struct Row {
    std::string label, content;
    bool reference;  // whether the packet must equal zlib's own bytes
  };
  const Row rows[] = {
      {"small", "hello, packet\n", true},
      {"empty", "", true},
      {"several buffers", Noise(300000), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(root_ / "work");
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
    EXPECT_EQ(Under(Snapshot(root_), "work/").size(), 3u);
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
  EXPECT_FALSE(fs::exists(root_ / "p.pkt"));
}

TEST_F(PackTest, HelpShowsTheUsage) {
  const Outcome outcome = RunPack({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(StartsWith(outcome.out, "Usage:")) << outcome.out;
  EXPECT_NE(outcome.out.find("--siteno N"), std::string::npos);
  EXPECT_EQ(outcome.err, "");
}

// The 4-byte length cannot carry 4 GiB: such a file is refused before
// anything is written. A sparse file costs no disk space.
TEST_F(PackTest, RefusesContentOf4GiB) {
  if (CurrentRunner().windows()) GTEST_SKIP() << "native runner only";
  Write("big.bin", "");
  std::error_code error;
  fs::resize_file(root_ / "big.bin", std::uint64_t{1} << 32, error);
  if (error)
    GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();
  const Outcome outcome = RunPack({"big.bin", "big.pkt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("holds 4294967296 bytes: a packet cannot carry "
                             "content of 4 GiB or more"),
            std::string::npos)
      << outcome.err;
  EXPECT_FALSE(fs::exists(root_ / "big.pkt"));
}

}  // namespace
}  // namespace veltra::e2e
