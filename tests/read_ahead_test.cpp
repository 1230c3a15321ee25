// The read-ahead pool, its workers driven through their hooks so that each
// case happens in every run: what a worker hands over and what it leaves to
// the committer, the committer's check that content decoded ahead is that of
// the packet it holds, no worker with the committed packet open, and a
// worker refused a buffer going on once buffers are freed.
#include "ahead/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "codec/compress.h"
#include "codec/packet_stream.h"
#include "packet_making.h"
#include "platform/platform.h"
#include "test_support.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::Deflate;
using testing::Flipped;
using testing::Packet;
using testing::Printable;
using testing::RandomBytes;
using testing::ReadBytes;
using testing::TempDir;
using testing::TextLike;
using testing::WriteBytes;

// What DecompressFile writes for `packet`, with or without content decoded
// ahead: the file's bytes and the message ("" on success).
struct Written {
  std::string bytes;
  std::u16string message;
  bool operator==(const Written& other) const {
    return bytes == other.bytes && message == other.message;
  }
};

Written Commit(const std::u16string& packet, const std::u16string& out,
               const DecodedContent* ahead) {
  Written written;
  try {
    TCompress().DecompressFile(packet, out, ahead);
  } catch (const Exception& failure) {
    written.message = failure.Message();
  }
  if (fs::exists(testing::FsPath(out))) written.bytes = ReadBytes(out);
  return written;
}

// Drives the workers of a pool through its hooks: a gate that lets them
// take only the packets below a mark, a worker held while it has a chosen
// packet open (until the committer waits for it) or after a refused buffer
// (until the test lets it go), and what each packet came to. It also holds
// the file the committer is at, which no worker may open meanwhile. Every
// wait ends at a deadline: a test then fails, and a held worker goes on.
class Steering final : public ReadAheadHooks {
 public:
  static constexpr std::size_t kEvery = SIZE_MAX;

  Steering(const std::vector<std::u16string>& names, std::size_t open_below)
      : names_(names), open_below_(open_below) {}

  void OpenBelow(std::size_t mark) {
    Change([&] { open_below_ = mark; });
  }
  // Every gate open and every worker let go, for good.
  void OpenAll() {
    Change([&] {
      open_below_ = kEvery;
      finished_ = true;
      held_.reset();
    });
  }
  void HoldWhenOpened(std::size_t index) {
    Change([&] { hold_opened_ = index; });
  }
  void HoldWhenRefused() {
    Change([&] { hold_refused_ = true; });
  }
  void Release() {
    Change([&] { held_.reset(); });
  }
  // The file of the packet the committer is at (none: null).
  void Committing(const std::u16string* name) {
    Change([&] { committing_ = name; });
  }

  // Waits until a worker is held.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline,
                             [&] { return held_.has_value(); });
  }
  bool Held() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_.has_value();
  }
  // Waits until a worker is done with packet `index`.
  bool WaitSettled(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline,
                             [&] { return settled_.count(index) > 0; });
  }
  // Whether packet `index` was decoded ahead (once it is settled).
  bool Decoded(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return settled_[index];
  }
  // The packets that a worker opened, in the order it did.
  std::vector<std::size_t> OpenedPackets() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  // What went against the rules, seen from the workers' side.
  std::vector<std::string> Faults() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

  void Reaching(std::size_t index) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kDeadline,
                           [&] { return index < open_below_; })) {
      faults_.push_back("the gate of packet " + std::to_string(index) +
                        " stayed shut");
    }
  }
  void Opened(std::size_t index) override {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.push_back(index);
    if (committing_ != nullptr && names_[index] == *committing_) {
      faults_.push_back("a worker opened packet " + std::to_string(index) +
                        ", the committed file");
    }
    if (hold_opened_ == index) Hold(lock, index);
  }
  void Refused(std::size_t index) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::exchange(hold_refused_, false)) Hold(lock, index);
  }
  void Settled(std::size_t index, bool decoded) override {
    Change([&] { settled_[index] = decoded; });
  }
  void CommitterWaits(std::size_t /*index*/) override {
    // The worker held with a file open is what the committer waits for.
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ && held_ == hold_opened_) {
      held_.reset();
      changed_.notify_all();
    }
  }

 private:
  static constexpr std::chrono::seconds kDeadline{60};

  template <typename Step>
  void Change(const Step& step) {
    const std::lock_guard<std::mutex> lock(mutex_);
    step();
    changed_.notify_all();
  }
  void Hold(std::unique_lock<std::mutex>& lock, std::size_t index) {
    if (finished_) return;
    held_ = index;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kDeadline, [&] { return held_ != index; })) {
      faults_.push_back("a worker stayed held at packet " +
                        std::to_string(index));
      held_.reset();
    }
  }

  const std::vector<std::u16string>& names_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t open_below_;
  std::optional<std::size_t> hold_opened_;
  bool hold_refused_ = false;
  bool finished_ = false;
  std::optional<std::size_t> held_;
  const std::u16string* committing_ = nullptr;
  std::map<std::size_t, bool> settled_;
  std::vector<std::size_t> opened_;
  std::vector<std::string> faults_;
};

// A pool driven by a Steering, which lets every worker go before the pool
// stops them. The packets' sizes are those of their files, as a listing
// gives them (0 for a missing one); by default every packet may be decoded
// ahead, whatever the platform's smallest.
class SteeredPool {
 public:
  SteeredPool(const std::u16string& folder,
              const std::vector<std::u16string>& names, unsigned workers,
              std::size_t open_below = Steering::kEvery,
              std::size_t budget = kReadAheadBudget,
              std::uint64_t smallest_packet = 0)
      : steering_(names, open_below),
        folder_(Held(folder)),
        pool_(folder_, names, ListedSizes(folder, names), workers,
              {budget, &steering_, smallest_packet}) {}
  ~SteeredPool() { steering_.OpenAll(); }
  SteeredPool(const SteeredPool&) = delete;
  SteeredPool& operator=(const SteeredPool&) = delete;

  Steering& steering() { return steering_; }
  std::unique_ptr<DecodedAhead> Take(std::size_t index) {
    return pool_.Take(index);
  }

 private:
  static std::vector<std::uint64_t> ListedSizes(
      const std::u16string& folder, const std::vector<std::u16string>& names) {
    std::vector<std::uint64_t> sizes;
    for (const std::u16string& name : names) {
      std::error_code missing;
      const std::uintmax_t size =
          fs::file_size(testing::FsPath(folder + u"/" + name), missing);
      sizes.push_back(missing ? 0 : size);
    }
    return sizes;
  }
  // The folder held as a pass holds it.
  static platform::Folder Held(const std::u16string& path) {
    platform::ErrorCode missing;
    return platform::Folder::OpenAsGiven(path, missing);
  }

  Steering steering_;
  platform::Folder folder_;
  ReadAhead pool_;
};

// A worker hands over only content that the committer's own decode would
// write in full; everything else the committer decodes itself, and the file
// it writes is the same either way. Each packet is taken only once a worker
// is done with it.
TEST(ReadAhead, HandsOverOnlyWhatTheDecodeWouldWriteWhole) {
  const TempDir dir;
  const std::string text = TextLike(300000);
  const std::string big = RandomBytes(1200000);
  const std::string body = Deflate(text);
  const struct {
    const char16_t* name;
    std::string bytes;
    bool decoded_ahead;
  } cases[] = {
      {u"good.pkt", Packet(300000, body), true},
      {u"one-byte-content.pkt", Packet(1, Deflate("x")), true},
      {u"prefix-smaller.pkt", Packet(1000, body), true},
      {u"prefix-larger.pkt", Packet(300001, body), false},
      {u"prefix-0.pkt", Packet(0, body), false},
      {u"empty-content.pkt", Packet(0, Deflate("")), false},
      {u"cut-short.pkt", Packet(300000, body.substr(0, body.size() - 9)),
       false},
      {u"bad-trailer.pkt", Flipped(Packet(300000, body), body.size() + 3),
       false},
      {u"three-bytes.pkt", "abc", false},
      {u"zero-bytes.pkt", "", false},
      {u"missing.pkt", "", false},
      // Larger than half the budget below: it streams through the committer.
      {u"over-budget.pkt", Packet(1200000, Deflate(big)), false},
      {u"good-again.pkt", Packet(300000, body), true},
  };
  std::vector<std::u16string> names;
  for (const auto& c : cases) {
    names.push_back(c.name);
    if (std::u16string(c.name) != u"missing.pkt") {
      WriteBytes(dir / c.name, c.bytes);
    }
  }
  // Room for every packet at once: a packet refused a buffer would wait for
  // the commits of those after it.
  SteeredPool pool(dir.path(), names, 3, Steering::kEvery,
                   std::size_t{4} << 20);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(Printable(names[i]));
    ASSERT_TRUE(pool.steering().WaitSettled(i));
    const std::unique_ptr<DecodedAhead> decoded = pool.Take(i);
    EXPECT_EQ(decoded != nullptr, cases[i].decoded_ahead);
    EXPECT_TRUE(
        Commit(dir / names[i], dir / (names[i] + u".out"), decoded.get()) ==
        Commit(dir / names[i], dir / (names[i] + u".plain"), nullptr));
  }
  EXPECT_TRUE(pool.steering().Faults().empty());
}

// Packets listed with fewer bytes than the pool's smallest are the
// committer's alone: no worker opens them, and the committer gets no content
// for them; the larger ones between them are decoded ahead as ever.
TEST(ReadAhead, PacketsBelowTheSmallestSizeAreNeverOpenedByAWorker) {
  const std::string small = Packet(2000, Deflate(TextLike(2000)));
  const std::string large = Packet(300000, Deflate(TextLike(300000)));
  const struct {
    const char* name;
    std::vector<bool> large;
  } cases[] = {
      {"small and large mixed", {false, true, false, false, true, false}},
      {"all small", {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::vector<std::u16string> names;
    std::vector<std::size_t> large_ones;
    for (std::size_t i = 0; i < c.large.size(); ++i) {
      names.push_back(
          u"p" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".pkt");
      WriteBytes(dir / names[i], c.large[i] ? large : small);
      if (c.large[i]) large_ones.push_back(i);
    }
    SteeredPool pool(dir.path(), names, 2, Steering::kEvery, kReadAheadBudget,
                     large.size());
    // Once the last large packet is settled, workers have gone past every
    // packet before it: a small one they took would have been opened.
    if (!large_ones.empty()) {
      ASSERT_TRUE(pool.steering().WaitSettled(large_ones.back()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pool.Take(i) != nullptr, static_cast<bool>(c.large[i]));
    }
    EXPECT_EQ(pool.steering().OpenedPackets(), large_ones);
    EXPECT_TRUE(pool.steering().Faults().empty());
  }
}

// A packet of `length` zero bytes (a multiple of 1 MiB, plus up to 1 MiB)
// behind `prefix`. zlib deflates one MiB after a full flush, which resets
// its state, so the same bytes stand for every further MiB; the trailer is
// the Adler-32 of zero bytes: their sum stays 0, the sum of the running
// sums (each 1) grows by one a byte.
std::string PacketOfZeros(std::uint32_t prefix, std::uint64_t length) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string zeros(kMiB, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  const auto feed = [&z, &zeros](std::size_t size, int flush) {
    std::string out(deflateBound(&z, static_cast<uLong>(size)) + 64, '\0');
    z.next_in = reinterpret_cast<const Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string body = feed(kMiB, Z_FULL_FLUSH);
  const std::string every_further_mib = feed(kMiB, Z_FULL_FLUSH);
  for (std::uint64_t done = kMiB; done + kMiB <= length; done += kMiB) {
    body += every_further_mib;
  }
  body += feed(static_cast<std::size_t>(length % kMiB), Z_FINISH);
  deflateEnd(&z);
  const std::uint32_t adler =
      static_cast<std::uint32_t>(length % 65521) << 16 | 1;
  for (int at = 0; at < 4; ++at) {
    body[body.size() - 4 + static_cast<std::size_t>(at)] =
        static_cast<char>(adler >> (24 - 8 * at) & 0xFF);
  }
  return Packet(prefix, body);
}

// Content longer than its prefix by 2^32 bytes is left to the committer,
// which writes it whole: a worker's buffer holds only the prefix's length.
TEST(ReadAhead, ContentLongerThanItsPrefixIsLeftToTheCommitter) {
  const TempDir dir;
  const std::uint64_t length = (std::uint64_t{1} << 32) + 5;
  const std::vector<std::u16string> names = {u"longer.pkt", u"right.pkt"};
  WriteBytes(dir / names[0], PacketOfZeros(5, length));
  // Its content as long as its prefix says, made the same way.
  const std::uint32_t right = (std::uint32_t{3} << 20) + 5;
  WriteBytes(dir / names[1], PacketOfZeros(right, right));
  SteeredPool pool(dir.path(), names, 2);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(Printable(names[i]));
    ASSERT_TRUE(pool.steering().WaitSettled(i));
    EXPECT_EQ(pool.Take(i) != nullptr, i == 1);
  }
}

// Content decoded ahead is written only when the packet the commit holds is
// the file it was read from, in the same state, with the very bytes it was
// decoded from: a write through a shared mapping changes bytes and leaves
// size and times alone. Packets larger than one read of the comparison.
TEST(ReadAhead, ContentIsUsedOnlyWhenDecodedFromTheBytesOfTheCommit) {
  const TempDir dir;
  const std::string content = RandomBytes(2500000, 7);
  const std::string packet =
      Packet(static_cast<std::uint32_t>(content.size()), Deflate(content));
  ASSERT_GT(packet.size(), kDecodeBufferSize + 100);
  const std::u16string path = dir / u"p.pkt";
  WriteBytes(path, packet);
  platform::FileIdentity identity;
  ASSERT_TRUE(platform::EntryIdentity(path, identity));
  platform::FileIdentity later = identity;
  later.modified += 1;
  // Content that no decode of the packet gives, so that its use shows.
  const std::string ahead_content = "decoded from other bytes";
  const struct {
    const char* what;
    std::string bytes;
    const platform::FileIdentity& identity;
    bool used;
  } cases[] = {
      {"its own bytes", packet, identity, true},
      {"another prefix", Flipped(packet, 0), identity, false},
      {"a byte of the first read other", Flipped(packet, packet.size() / 3),
       identity, false},
      {"a byte of the second read other",
       Flipped(packet, kDecodeBufferSize + 50), identity, false},
      {"the last byte other", Flipped(packet, packet.size() - 1), identity,
       false},
      {"its own bytes, the file in another state", packet, later, false},
  };
  const Written own = Commit(path, dir / u"plain", nullptr);
  ASSERT_EQ(own.bytes, content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageBuffer memory = NewPageBuffer(c.bytes.size() + ahead_content.size());
    std::memcpy(memory.get(), c.bytes.data(), c.bytes.size());
    std::memcpy(memory.get() + c.bytes.size(), ahead_content.data(),
                ahead_content.size());
    const DecodedAhead ahead(nullptr, c.identity, std::move(memory),
                             c.bytes.size() + ahead_content.size(),
                             ahead_content.size());
    EXPECT_TRUE(Commit(path, dir / u"out", &ahead) ==
                (c.used ? Written{ahead_content, u""} : own));
  }
}

// Content decoded ahead of a packet that was written again meanwhile is not
// used: the committer decodes the packet as it is now.
TEST(ReadAhead, APacketChangedSinceItsDecodeIsDecodedAgain) {
  const TempDir dir;
  const std::vector<std::u16string> names = {u"a.pkt", u"b.pkt"};
  for (const std::u16string& name : names) {
    WriteBytes(dir / name, Packet(5, Deflate("first")));
  }
  SteeredPool pool(dir.path(), names, 2);
  ASSERT_TRUE(pool.steering().WaitSettled(0));
  const std::unique_ptr<DecodedAhead> decoded = pool.Take(0);
  ASSERT_NE(decoded, nullptr);
  const std::u16string packet = dir / names[0];
  WriteBytes(packet, Packet(5, Deflate("again")));
  const fs::path file = testing::FsPath(packet);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  EXPECT_EQ(Commit(packet, dir / u"out", decoded.get()).bytes, "again");
}

// The commit's open with no sharing and the write lease of its move (both
// refused while any other descriptor of the file is open) succeed.
void ExpectNobodyElseHasItOpen(const std::u16string& path,
                               const std::u16string& aside) {
  {
    platform::ErrorCode error;
    const platform::File held = platform::File::Open(
        path, platform::Access::kRead, platform::Sharing::kNone,
        platform::Disposition::kOpenExisting, error);
    EXPECT_TRUE(held.is_open()) << Printable(platform::ErrorText(error));
  }
  ASSERT_TRUE(platform::MoveFileReplace(path, aside).ok());
  ASSERT_TRUE(platform::MoveFileReplace(aside, path).ok());
}

// From Take(i) until the next Take, no worker has packet i's file open, over
// a list four times the look-ahead window. The gate lets the worker through
// so that during commits it works on: in every fourth commit it passes over
// the committed packet (the committer's, as no worker had taken it) and
// refuses the next, the same file; in the next it decodes another file and
// is held with the committed file's neighbour open, the file of the packet
// committed next, whose Take then waits for it to let go.
TEST(ReadAhead, NoWorkerHasTheCommittedPacketOpen) {
  const TempDir dir;
  const std::string packet = Packet(30000, Deflate(TextLike(30000)));
  WriteBytes(dir / u"a.pkt", packet);
  WriteBytes(dir / u"b.pkt", packet);
  // a a b b a a b b ...
  std::vector<std::u16string> names;
  for (std::size_t i = 0; i < 64; ++i) {
    names.push_back(i / 2 % 2 == 0 ? u"a.pkt" : u"b.pkt");
  }
  SteeredPool pool(dir.path(), names, 1, 0);
  Steering& steering = pool.steering();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::unique_ptr<DecodedAhead> decoded = pool.Take(i);
    EXPECT_FALSE(steering.Held()) << "a worker has the packet's file open";
    steering.Committing(&names[i]);
    switch (i % 4) {
      case 0:
        EXPECT_EQ(decoded, nullptr);
        steering.OpenBelow(i + 2);
        ASSERT_TRUE(steering.WaitSettled(i + 1));
        EXPECT_FALSE(steering.Decoded(i + 1));
        break;
      case 1:
        steering.HoldWhenOpened(i + 2);
        steering.OpenBelow(i + 3);
        ASSERT_TRUE(steering.WaitHeld());
        EXPECT_TRUE(steering.Decoded(i + 1));
        break;
      case 2:
        EXPECT_NE(decoded, nullptr);
        ASSERT_TRUE(steering.WaitSettled(i + 1));
        break;
      default:
        EXPECT_NE(decoded, nullptr);
    }
    ExpectNobodyElseHasItOpen(dir / names[i], dir / u"moved");
    steering.Committing(nullptr);
    const std::vector<std::string> faults = steering.Faults();
    ASSERT_TRUE(faults.empty()) << faults.front();
  }
}

// A worker refused a buffer goes on once buffers are freed, also when every
// buffer is freed between its refusal and its going to sleep.
TEST(ReadAhead, AWorkerRefusedABufferGoesOnOnceBuffersAreFreed) {
  const TempDir dir;
  std::vector<std::u16string> names;
  for (char16_t letter = u'a'; letter <= u'f'; ++letter) {
    names.push_back(std::u16string(1, letter) + u".pkt");
    WriteBytes(dir / names.back(), Packet(30000, Deflate(TextLike(30000))));
  }
  // Room for four packets, each in a smallest buffer.
  SteeredPool pool(dir.path(), names, 1, 0, 4 * (std::size_t{64} << 10));
  Steering& steering = pool.steering();
  steering.HoldWhenRefused();
  steering.OpenBelow(Steering::kEvery);
  ASSERT_TRUE(steering.WaitHeld());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(pool.Take(i), nullptr);
  steering.Release();
  ASSERT_TRUE(steering.WaitSettled(4)) << "the worker was not woken";
  EXPECT_TRUE(steering.Decoded(4));
  EXPECT_NE(pool.Take(4), nullptr);
  EXPECT_TRUE(steering.Faults().empty());
}

}  // namespace
}  // namespace veltra
