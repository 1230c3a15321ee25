// The behaviour comparison: the program with its read-ahead pool (on every
// core this test may use) and without it (the same binary on one core, where
// it has no spare core to decode ahead on) runs over the same inbox, a corpus
// of packets of every outcome in every folder, fresh and then again over the
// tree the first run left. Standard output is a file, or a file on a small
// file system that is full once a chosen number of bytes of the text is in.
// Everything the runs leave must be the same byte for byte: standard output
// and error, the exit status, and every file and folder of the inbox, the
// receive tree and the target tree.
//
// Both variants run at the same path, so that every path in their texts is
// the same: each tree is moved there for its run and back afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace veltra::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Text of words from a small vocabulary, the same for the same seed; zlib
// packs it about fourfold.
std::string Text(std::uint32_t seed, std::size_t size) {
  static const char* const kWords[] = {
      "packet ", "inbox ",  "<record id=\"", "\">",    "</record>\n",
      "site ",   "veltra ", "transaction ",  "light ", "4711 "};
  std::string text;
  text.reserve(size + 16);
  for (std::uint32_t state = seed; text.size() < size;) {
    state = state * 1664525u + 1013904223u;
    text += kWords[(state >> 16) % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

// Bytes that zlib cannot pack: a packet of them has a body as long as its
// content.
std::string Noise(std::uint32_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string WithByteFlipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  return bytes;
}

struct Kind {
  std::string name;  // the part of the packet's name that tells it apart
  std::string bytes;
};

// Packets of every outcome. The large ones are many times a decode chunk, so
// that several are read ahead at once.
std::vector<Kind> Kinds() {
  const std::string text = Text(1, 20000);
  const auto size = static_cast<std::uint32_t>(text.size());
  const std::string packet = PacketBytes(text);
  const std::string noise = PacketBytes(Noise(2, 5 * kMiB));
  const std::string long_text = PacketBytes(Text(3, kMiB));
  std::vector<Kind> kinds = {
      {"good", packet},
      {"empty", PacketBytes("")},
      {"zero-bytes", ""},
      {"one-byte", "\x78"},
      {"two-bytes", "\x78\x9c"},
      {"three-bytes", "\x01\x00\x00"s},
      {"prefix-larger", Prefixed(size + 1000, Deflated(text))},
      {"prefix-smaller", Prefixed(size - 1000, Deflated(text))},
      {"prefix-0", Prefixed(0, Deflated(text))},
      {"cut-short", packet.substr(0, packet.size() / 2)},
      {"trailing-bytes", packet + "bytes after the stream"},
      {"gzip", Prefixed(size, Deflated(text, 31))},
      {"raw-deflate", Prefixed(size, Deflated(text, -15))},
      {"dictionary", Prefixed(size, Deflated(text, 15, "a preset dictionary"))},
      {"not-zlib", Prefixed(size, "not a zlib stream")},
      {"bad-trailer", WithByteFlipped(packet, packet.size() - 1)},
      {"bad-trailer-large", WithByteFlipped(noise, noise.size() - 1)},
      {"bad-middle", WithByteFlipped(long_text, long_text.size() / 2)},
  };
  for (std::uint32_t i = 1; i <= 4; ++i) {
    kinds.push_back(
        {"large-" + std::to_string(i), PacketBytes(Text(10 + i, 3 * kMiB))});
  }
  return kinds;
}

// The inbox: every kind of packet in the data, image and file-attachment
// folders, pairs of packets whose targets are one file, and attachments that
// no mode of the comparison takes.
const std::vector<Entry>& Corpus() {
  static const std::vector<Entry> corpus = [] {
    std::vector<Entry> tree;
    for (const Kind& kind : Kinds()) {
      tree.push_back(File("in/" + kind.name + ".pkt", kind.bytes));
      tree.push_back(
          File("in/images/" + kind.name + "$-$jpg004017.pkt", kind.bytes));
      tree.push_back(
          File(kFa + "781-12-" + kind.name + "$-$txt004017.pkt", kind.bytes));
    }
    const std::string first = PacketBytes(Text(20, 300000));
    const std::string second = PacketBytes(Text(21, 200000));
    const std::vector<Entry> more = {
        // twin.xml
        File("in/twin.pkt", first), File("in/twin.PKT", second),
        // 004017.abcdef
        File("in/images/Q1abcdef004017.pkt", first),
        File("in/images/Z9abcdef004017.pkt", second),
        // One file where names are compared without case (Windows).
        File("in/images/Twin$-$jpg004017.pkt", first),
        File("in/images/twin$-$jpg004017.pkt", second),
        // 781/12/docs/twin.txt
        File(kFa + "781-12-twin$-$txt004017.pkt", first),
        File(kFa + "9$$781-12-twin$-$txt004017.pkt", second),
        // A record id that may not be delivered.
        File(kFa + "781-..-dots$-$txt004017.pkt", first),
        File("in/attachments/note$-$txt004017.pkt", first)};
    tree.insert(tree.end(), more.begin(), more.end());
    return tree;
  }();
  return corpus;
}

// Two data packets, which a producer writes through a shared mapping.
const std::vector<Entry>& MappedPackets() {
  static const std::vector<Entry> packets = {
      File("in/first.pkt", PacketBytes(Text(30, 20000))),
      File("in/second.pkt", PacketBytes(Text(31, 20000)))};
  return packets;
}

struct Scenario {
  std::string name;  // also the test's name
  std::vector<std::string> args;
  // When given, standard output is a file on a small file system that is
  // full once this many bytes of the text are in.
  std::optional<std::size_t> console_room = std::nullopt;
  // The run with the pool has every read in a thread other than its main
  // thread fail (a preloaded library: the Linux program only).
  bool worker_reads_fail = false;
  // Both runs over MappedPackets(), the second packet changed through a
  // shared mapping once a worker has read it and before its copy (the
  // mapped_write fault: the Linux program only).
  bool mapped_write = false;
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

const std::vector<std::string> kData = {"d", "{R}in/", "{R}rcv/"};
const std::vector<std::string> kImages = {"i", "{R}in/", "{R}rcv/"};
const std::vector<std::string> kDirect = {"df", "{R}in/", "{R}rcv/",
                                          " ",  "{R}tgt", "docs"};

const Scenario kScenarios[] = {
    {"data", kData},
    {"images", kImages},
    {"direct", kDirect},
    {"data_console_full_at_once", kData, 0},
    {"data_console_full_among_packets", kData, 1200},
    {"images_console_full_in_listing", kImages, 150},
    {"images_console_full_among_packets", kImages, 1000},
    {"direct_console_full_early", kDirect, 400},
    {"direct_console_full_late", kDirect, 2300},
    {"data_worker_reads_fail", kData, std::nullopt, true},
    {"images_worker_reads_fail", kImages, std::nullopt, true},
    {"direct_worker_reads_fail", kDirect, std::nullopt, true},
    {"data_packet_written_through_a_mapping", kData, std::nullopt, false, true},
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A small tmpfs for standard output, mounted for its life (root only).
class SmallDisk {
 public:
  explicit SmallDisk(fs::path at) : path_(std::move(at)) {
    fs::create_directories(path_);
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=256k") != 0)
      failure_ = std::strerror(errno);
  }
  ~SmallDisk() {
    console_.reset();
    if (failure_.empty()) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Why the disk could not be mounted; empty when it is.
  const std::string& failure() const { return failure_; }

  // A fresh console file, open for writing at the offset from which the
  // disk takes exactly `room` more bytes: the disk counts whole pages, so the
  // text begins inside one, behind a hole.
  int Console(std::size_t room) {
    console_.reset();
    fs::remove(path_ / "filler");
    // Emptied, not removed: under Wine the last run's process may hold the
    // file a moment longer, and a removed file's pages would only come free
    // then, giving this run more room than it was measured.
    std::error_code absent;
    fs::resize_file(console_path(), 0, absent);
    struct statvfs disk {};
    statvfs(path_.c_str(), &disk);
    const std::size_t page = disk.f_frsize;
    offset_ = (page - room % page) % page;
    const std::size_t pages = (room + offset_) / page;
    const std::string filler((disk.f_bavail - pages) * page, 'f');
    const Descriptor fill(
        open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(write(fill.get(), filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    console_.emplace(
        open(console_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    lseek(console_->get(), static_cast<off_t>(offset_), SEEK_SET);
    statvfs(path_.c_str(), &disk);
    EXPECT_EQ(disk.f_bavail, pages) << "the disk's free pages";
    return console_->get();
  }
  // The text the program wrote into the console file (none when the file
  // ends before the offset: the program wrote nothing).
  std::string Text() const {
    const std::string file = ReadAll(console_path());
    return file.size() > offset_ ? file.substr(offset_) : std::string();
  }

 private:
  fs::path console_path() const { return path_ / "console"; }

  fs::path path_;
  std::string failure_;
  std::optional<Descriptor> console_;
  std::size_t offset_ = 0;
};

// The two runs that a test compares, as its failures name them.
struct Variants {
  const char* first;
  const char* second;
};
constexpr Variants kPool = {"with the pool", "on one core"};
constexpr Variants kRecord = {"with the record", "without it"};

// Reports where two texts of the runs differ.
void ExpectSame(const std::string& what, const std::string& first,
                const std::string& second, const Variants& variants) {
  if (first == second) return;
  std::size_t at = 0;
  while (at < first.size() && at < second.size() && first[at] == second[at])
    ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  ADD_FAILURE() << what << " differs from byte " << at << " on ("
                << first.size() << " bytes " << variants.first << ", "
                << second.size() << " " << variants.second << ")\n  "
                << variants.first << ": "
                << ::testing::PrintToString(first.substr(from, 120)) << "\n  "
                << variants.second << ": "
                << ::testing::PrintToString(second.substr(from, 120));
}

void ExpectSameTree(const fs::path& first_tree, const fs::path& second_tree,
                    const Variants& variants) {
  const std::map<std::string, std::string> first = Snapshot(first_tree);
  const std::map<std::string, std::string> second = Snapshot(second_tree);
  for (const auto& [path, bytes] : first) {
    const auto found = second.find(path);
    if (found == second.end()) {
      ADD_FAILURE() << path << " is left " << variants.first << " only";
    } else {
      ExpectSame(path, bytes, found->second, variants);
    }
  }
  for (const auto& [path, bytes] : second) {
    if (first.count(path) == 0)
      ADD_FAILURE() << path << " is left " << variants.second << " only";
  }
}

// Runs the scenario's program over `tree`, moved to `place` for the run,
// with `environment` in front of its own.
Outcome RunAt(const fs::path& place, const fs::path& tree, bool one_core,
              const Scenario& scenario, std::optional<SmallDisk>& disk,
              const std::vector<std::string>& environment = {}) {
  Run run;
  run.args = scenario.args;
  run.one_core = one_core;
  run.environment = environment;
  std::vector<std::string> shim;
  if (scenario.worker_reads_fail && !one_core) shim = FaultShim("worker_read");
  if (scenario.mapped_write) {
    shim =
        FaultShim("mapped_write", fs::canonical(place.parent_path()).string() +
                                      "/" + place.filename().string() + "/in/");
  }
  run.environment.insert(run.environment.end(), shim.begin(), shim.end());
  if (disk) run.stdout_fd = disk->Console(*scenario.console_room);
  fs::rename(tree, place);
  Outcome outcome = Spawn(run, place);
  fs::rename(place, tree);
  if (disk) outcome.out = disk->Text();
  return outcome;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EndToEnd);

class Comparison : public ::testing::TestWithParam<Scenario> {};

TEST_P(Comparison, SameBehaviourWithAndWithoutThePool) {
  const Scenario& scenario = GetParam();
  if ((scenario.worker_reads_fail || scenario.mapped_write) &&
      CurrentRunner().windows())
    GTEST_SKIP() << "a preloaded library reaches the Linux program only";
  const Root root;
  std::optional<SmallDisk> disk;
  if (scenario.console_room) {
    disk.emplace(root.path() / "disk");
    if (!disk->failure().empty())
      GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->failure();
  }
  const fs::path pooled = root.path() / "pooled";
  const fs::path alone = root.path() / "alone";
  const fs::path place = root.path() / "tree";
  const std::vector<Entry>& inbox =
      scenario.mapped_write ? MappedPackets() : Corpus();
  WriteTree(pooled, inbox);
  WriteTree(alone, inbox);

  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh tree" : "again over the tree");
    const Outcome with_pool = RunAt(place, pooled, false, scenario, disk);
    const Outcome one_core = RunAt(place, alone, true, scenario, disk);
    // A second run may have less to say than its room.
    if (scenario.console_room && fresh) {
      ASSERT_EQ(one_core.status, 1)
          << "the console did not fill: the room is larger than the text ("
          << one_core.out.size() << " bytes)";
    }
    EXPECT_EQ(with_pool.status, one_core.status);
    ExpectSame("standard output", with_pool.out, one_core.out, kPool);
    ExpectSame("standard error", with_pool.err, one_core.err, kPool);
    ExpectSameTree(pooled, alone, kPool);
  }
}

// The run record and the metrics are written beside the run: with both
// variables set, the console, the exit status and every file of the trees
// are those of the run without them, also when the console fills up; and
// the record is written in every case, a run that lost its console
// included.
TEST_P(Comparison, SameBehaviourWithAndWithoutTheRunRecord) {
  const Scenario& scenario = GetParam();
  if (scenario.worker_reads_fail && CurrentRunner().windows())
    GTEST_SKIP() << "a preloaded library reaches the Linux program only";
  const Root root;
  std::optional<SmallDisk> disk;
  if (scenario.console_room) {
    disk.emplace(root.path() / "disk");
    if (!disk->failure().empty())
      GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->failure();
  }
  const fs::path plain = root.path() / "plain";
  const fs::path recorded = root.path() / "recorded";
  const fs::path place = root.path() / "tree";
  const fs::path state = root.path() / "state";
  fs::create_directories(state);
  WriteTree(plain, Corpus());
  WriteTree(recorded, Corpus());
  const std::string shown_root = root.text();
  const std::vector<std::string> variables = {
      "VELTRA_RUN_RECORD=" + Expand("{R}state/record.json", shown_root),
      "VELTRA_METRICS=" + Expand("{R}state/veltra.prom", shown_root)};

  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh tree" : "again over the tree");
    fs::remove(state / "record.json");
    fs::remove(state / "veltra.prom");
    const Outcome without = RunAt(place, plain, false, scenario, disk);
    const Outcome with =
        RunAt(place, recorded, false, scenario, disk, variables);
    EXPECT_EQ(with.status, without.status);
    ExpectSame("standard output", with.out, without.out, kRecord);
    ExpectSame("standard error", with.err, without.err, kRecord);
    ExpectSameTree(recorded, plain, kRecord);
    const std::string record = ReadAll(state / "record.json");
    EXPECT_NE(record.find("\"format\": 1,"), std::string::npos) << record;
    EXPECT_EQ(record.find("\"report_line\": null") == std::string::npos,
              with.status != 0)
        << record;
    EXPECT_NE(ReadAll(state / "veltra.prom")
                  .find("veltra_light_last_run_end_timestamp_seconds{"),
              std::string::npos);
    // Nothing else is left beside them.
    EXPECT_EQ(Snapshot(state).size(), 2u);
  }
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Comparison, ::testing::ValuesIn(kScenarios),
                         ScenarioName);

}  // namespace
}  // namespace veltra::e2e
