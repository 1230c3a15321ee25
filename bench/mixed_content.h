// Packets of the benchmarks (Linux only), generated streaming, so that
// neither content nor body is ever whole in memory.
#pragma once

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "floor.h"

namespace veltra::bench {

// Deterministic mixed content, produced one 1 MiB segment at a time: of every
// ten segments seven are text-like records, two binary records and one
// incompressible.
class MixedContent {
 public:
  // The next `size` bytes (at most 1 MiB).
  const std::string& Next(std::size_t size) {
    segment_.clear();
    switch (index_++ % 10) {
      case 7:
      case 8:
        while (segment_.size() < size) BinaryRecord();
        break;
      case 9:
        while (segment_.size() < size) {
          const std::uint64_t word = Random();
          segment_.append(reinterpret_cast<const char*>(&word), sizeof word);
        }
        break;
      default:
        while (segment_.size() < size) TextRecord();
    }
    segment_.resize(size);
    return segment_;
  }

 private:
  std::uint64_t Random() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  void TextRecord() {
    static const char* const kNames[] = {"Meyer",  "Okafor", "Lindqvist",
                                         "Tanaka", "Rossi",  "Dubois"};
    static const char* const kStreets[] = {"Hauptstrasse", "Mill Lane",
                                           "Rue des Lilas", "Via Roma"};
    char record[256];
    const std::uint64_t r = Random();
    const int length = std::snprintf(
        record, sizeof record,
        "<rec id=\"%llu\" site=\"%03u\" date=\"2024-%02u-%02u\">"
        "<name>%s</name><street>%s %u</street><amount>%u.%02u</amount>"
        "</rec>\n",
        static_cast<unsigned long long>(++record_id_),
        static_cast<unsigned>(r % 12), static_cast<unsigned>(r >> 8) % 12 + 1,
        static_cast<unsigned>(r >> 12) % 28 + 1, kNames[(r >> 20) % 6],
        kStreets[(r >> 24) % 4], static_cast<unsigned>(r >> 28) % 200 + 1,
        static_cast<unsigned>(r >> 36) % 100000,
        static_cast<unsigned>(r >> 52) % 100);
    segment_.append(record, static_cast<std::size_t>(length));
  }

  void BinaryRecord() {
    struct {
      std::uint32_t id;
      std::uint16_t kind;
      std::uint16_t flags;
      double value;
      std::uint32_t stamp;
      std::uint32_t reserved;
    } record{};
    const std::uint64_t r = Random();
    record.id = static_cast<std::uint32_t>(++record_id_);
    record.kind = static_cast<std::uint16_t>(r % 16);
    record.flags = static_cast<std::uint16_t>((r >> 8) & 0x3);
    record.value = static_cast<double>((r >> 16) % 10000) / 100.0;
    record.stamp = 1700000000u + static_cast<std::uint32_t>(record_id_ * 3);
    segment_.append(reinterpret_cast<const char*>(&record), sizeof record);
  }

  std::string segment_;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  std::uint64_t record_id_ = 0;
  std::uint64_t index_ = 0;
};

// What a streamed packet holds.
enum class Fill {
  kMixed,           // all of it the mix, compressed at the default level
  kMixedThenZeros,  // 1 MiB of the mix, then zero bytes, compressed fast
};

// Writes a packet of `length` bytes of content behind `prefix` (the length
// modulo 2^32 for a packet whose prefix is right). kMixedThenZeros is packed
// at level 1 with run lengths only: 4 GiB of it takes seconds.
inline void WritePacketStreaming(const std::string& path, std::uint64_t length,
                                 std::uint32_t prefix, Fill fill) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (out.get() < 0) Fail("cannot create " + path);
  const unsigned char prefix_bytes[4] = {
      static_cast<unsigned char>(prefix),
      static_cast<unsigned char>(prefix >> 8),
      static_cast<unsigned char>(prefix >> 16),
      static_cast<unsigned char>(prefix >> 24)};
  WriteAll(out.get(), prefix_bytes, sizeof prefix_bytes);
  z_stream z{};
  const bool mixed = fill == Fill::kMixed;
  if (deflateInit2(&z, mixed ? Z_DEFAULT_COMPRESSION : 1, Z_DEFLATED, 15, 8,
                   mixed ? Z_DEFAULT_STRATEGY : Z_RLE) != Z_OK) {
    Fail("deflateInit");
  }
  std::vector<unsigned char> buffer(kBodyBufferSize);
  MixedContent content;
  const std::string zeros(kMiB, '\0');
  std::uint64_t left = length;
  int result = Z_OK;
  do {
    const std::size_t size = static_cast<std::size_t>(std::min(left, kMiB));
    const std::string_view part = mixed || left == length
                                      ? std::string_view(content.Next(size))
                                      : std::string_view(zeros).substr(0, size);
    left -= size;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uInt>(size);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      result = deflate(&z, flush);
      WriteAll(out.get(), buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (result != Z_STREAM_END);
  deflateEnd(&z);
}

}  // namespace veltra::bench
