// The decoder against zlib's own inflate (window bits 15, header and trailer
// its own): the same reads and seeks, the same results, failures and
// messages, the same bytes produced, call by call. Over the streams of other
// zlib writers and settings, the fuzz corpus, every header of two bytes, and
// damaged streams: bytes flipped in header, deflate data and trailer, and
// cut at every offset.
#define ZLIB_CONST
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/packet_stream.h"
#include "packet_making.h"
#include "test_support.h"
#include "zlib_reference.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::DecodeScript;
using testing::DecodeTrace;
using testing::Deflate;
using testing::RandomBytes;
using testing::ReferenceInflater;
using testing::TextLike;
using testing::Trace;
using testing::ZlibSettings;

// A zlib writer's settings, with a name for the test's trace.
struct Writer {
  const char* name;
  ZlibSettings settings{};
};

// Content whose matches reach back up to 30,000 bytes.
std::string FarRepeats() {
  const std::string part = RandomBytes(30000, 5);
  return part + part.substr(0, 20000) + part;
}

// The decoder fills its input up to kBodyBufferSize bytes however short the
// reads, so reads of 1 or 3 bytes only add reads to the trace: they are given
// to small bodies only.
const DecodeScript kWholeReads{kBodyBufferSize, {kChunkSize}};
const DecodeScript kScripts[] = {
    kWholeReads,
    {kBodyBufferSize, {kWriteSize}},
    {4096, {kChunkSize + 1, 100}},
    {1, {kChunkSize}},
    {3, {1, 7, 4093}},
};
constexpr std::size_t kLongScripts = 3;
constexpr std::size_t kSmallBody = 20000;

// Calls whose last fills the output with the content's last byte: zlib
// tests the trailer within that call.
DecodeScript EndingScript(std::size_t content_size) {
  return {kBodyBufferSize, {content_size == 0 ? 1 : content_size}};
}

void ExpectSameDecode(const std::string& body, const DecodeScript& script) {
  const DecodeTrace fast = Trace<Inflater>(body, script);
  const DecodeTrace zlib = Trace<ReferenceInflater>(body, script);
  ASSERT_EQ(fast.events, zlib.events)
      << "reads of " << script.read_step << ", first size "
      << script.sizes.front();
  ASSERT_TRUE(fast.content == zlib.content) << "content differs";
}

void ExpectSameDecodeByEveryScript(const std::string& body) {
  const std::size_t scripts =
      body.size() <= kSmallBody ? std::size(kScripts) : kLongScripts;
  for (std::size_t i = 0; i < scripts; ++i) {
    ExpectSameDecode(body, kScripts[i]);
  }
}

TEST(InflaterParityTest, StreamsOfEveryWriter) {
  const Writer writers[] = {
      {"default"},
      {"level 0 (stored)", {0}},
      {"level 1", {1}},
      {"level 9", {9}},
      {"Huffman only", {Z_DEFAULT_COMPRESSION, 15, 8, Z_HUFFMAN_ONLY}},
      {"run lengths", {Z_DEFAULT_COMPRESSION, 15, 8, Z_RLE}},
      {"fixed codes", {Z_DEFAULT_COMPRESSION, 15, 8, Z_FIXED}},
      {"window of 512 bytes", {Z_DEFAULT_COMPRESSION, 9}},
      {"window of 16 KiB", {Z_DEFAULT_COMPRESSION, 14}},
      {"memory level 1", {Z_DEFAULT_COMPRESSION, 15, 1}},
      {"preset dictionary",
       {Z_DEFAULT_COMPRESSION, 15, 8, Z_DEFAULT_STRATEGY, "<record id="}},
      {"gzip", {Z_DEFAULT_COMPRESSION, 16 + 15}},
      {"raw deflate", {Z_DEFAULT_COMPRESSION, -15}},
  };
  const struct {
    const char* name;
    std::string content;
  } contents[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"text, 1,000 bytes", TextLike(1000)},
      {"text, 150,000 bytes", TextLike(150000)},
      {"noise, 150,000 bytes", RandomBytes(150000, 1)},
      {"zeros, 1.2 MB", std::string(1'200'000, '\0')},
      {"far repeats", FarRepeats()},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    for (const auto& content : contents) {
      SCOPED_TRACE(content.name);
      const std::string body = Deflate(content.content, writer.settings);
      for (const std::string& variant : {body, body + "trailing junk"}) {
        ExpectSameDecodeByEveryScript(variant);
        ExpectSameDecode(variant, EndingScript(content.content.size()));
      }
    }
  }
}

// The seeds of the packet fuzzer, their prefix taken off.
TEST(InflaterParityTest, TheFuzzCorpus) {
  std::size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(VELTRA_PACKET_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string packet = testing::ReadBytes(entry.path().u16string());
    const std::string body =
        packet.size() < kPrefixSize ? "" : packet.substr(kPrefixSize);
    ExpectSameDecodeByEveryScript(body);
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

// Every pair of header bytes, in front of deflate data (with a dictionary
// id's 4 bytes where the header asks for one), and every window size in
// front of matches up to 30,000 bytes back.
TEST(InflaterParityTest, EveryHeader) {
  const ZlibSettings raw{Z_DEFAULT_COMPRESSION, -15};
  const std::string abc = "abc";
  const std::string data = Deflate(abc, raw) + std::string("\x02\x4D\x01\x27");
  for (unsigned header = 0; header <= 0xFFFF; ++header) {
    std::string body{static_cast<char>(header >> 8),
                     static_cast<char>(header & 0xFF)};
    body += data;
    SCOPED_TRACE(header);
    ExpectSameDecode(body, kWholeReads);
    ExpectSameDecode(body, DecodeScript{1, {kChunkSize}});
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::string far = FarRepeats();
  const std::string far_body = Deflate(far);
  for (unsigned window = 0; window <= 15; ++window) {
    SCOPED_TRACE("CINFO " + std::to_string(window));
    std::string body = far_body;
    const unsigned method_and_window = window << 4 | Z_DEFLATED;
    body[0] = static_cast<char>(method_and_window);
    body[1] = static_cast<char>(31 - (method_and_window << 8) % 31);
    ExpectSameDecodeByEveryScript(body);
  }
}

// A stored stream of exactly `size` bytes: its end falls where it is wanted
// relative to the decoder's reads.
std::string StoredBodyOfSize(std::size_t size) {
  const ZlibSettings stored{0};
  std::size_t content = size;
  for (int step = 0; step < 8; ++step) {
    const std::string body = Deflate(RandomBytes(content, 3), stored);
    if (body.size() == size) return body;
    content = content + size - body.size();
  }
  ADD_FAILURE() << "no stored body of " << size << " bytes";
  return {};
}

// A trailer that straddles the decoder's reads, intact, damaged in each of
// its bytes, and cut.
TEST(InflaterParityTest, TrailersAcrossReads) {
  for (const std::size_t size :
       {kBodyBufferSize - 1, kBodyBufferSize, kBodyBufferSize + 1,
        kBodyBufferSize + 2, kBodyBufferSize + 3, kBodyBufferSize + 4}) {
    SCOPED_TRACE("body of " + std::to_string(size));
    const std::string body = StoredBodyOfSize(size);
    ExpectSameDecodeByEveryScript(body);
    for (std::size_t from_end = 1; from_end <= 4; ++from_end) {
      std::string flipped = body;
      flipped[size - from_end] =
          static_cast<char>(flipped[size - from_end] ^ 0x10);
      ExpectSameDecodeByEveryScript(flipped);
      ExpectSameDecodeByEveryScript(body.substr(0, size - from_end));
    }
  }
}

// A small stream damaged at every byte, with each bit pattern that matters
// to a header (FDICT, the method's and window's nibbles) and the trailer,
// and cut at every offset; a stream of several reads damaged in its header,
// trailer and around its read boundaries, and cut there.
TEST(InflaterParityTest, DamagedStreams) {
  constexpr std::size_t kSmallContent = 2000;
  const std::string small = Deflate(TextLike(kSmallContent));
  for (std::size_t at = 0; at < small.size(); ++at) {
    SCOPED_TRACE("flipped at " + std::to_string(at));
    for (const unsigned mask : {0x01u, 0x20u, 0x80u, 0xFFu}) {
      std::string body = small;
      body[at] = static_cast<char>(body[at] ^ mask);
      ExpectSameDecode(body, kWholeReads);
      ExpectSameDecode(body, DecodeScript{1, {7}});
      ExpectSameDecode(body, EndingScript(kSmallContent));
    }
  }
  // A header that asks for a dictionary is followed by the dictionary's id.
  const std::string with_dictionary = Deflate(
      TextLike(500),
      {Z_DEFAULT_COMPRESSION, 15, 8, Z_DEFAULT_STRATEGY, "<record id="});
  for (const std::string& stream : {small, with_dictionary}) {
    for (std::size_t size = 0; size <= stream.size(); ++size) {
      SCOPED_TRACE("cut at " + std::to_string(size));
      ExpectSameDecodeByEveryScript(stream.substr(0, size));
    }
  }

  const std::string large = Deflate(RandomBytes(200000, 2) + TextLike(200000));
  std::vector<std::size_t> places = {0, 1, 2, 3, 100, 1000, 30000};
  for (const std::size_t boundary :
       {kBodyBufferSize, 2 * kBodyBufferSize, large.size() - 4}) {
    for (std::size_t at = boundary - 6; at <= boundary + 3; ++at) {
      if (at < large.size()) places.push_back(at);
    }
  }
  for (const std::size_t at : places) {
    SCOPED_TRACE("large, at " + std::to_string(at));
    std::string flipped = large;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x55);
    ExpectSameDecodeByEveryScript(flipped);
    ExpectSameDecodeByEveryScript(large.substr(0, at));
  }
}

}  // namespace
}  // namespace veltra
