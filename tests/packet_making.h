// Packets built with zlib itself, for the tests of the codec and of the
// read-ahead pool: a body as zlib writes it, behind a prefix of one's
// choosing, and a packet with one byte changed.
#pragma once

#define ZLIB_CONST  // input buffers are only read by zlib
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::testing {

struct ZlibSettings {
  int level = Z_DEFAULT_COMPRESSION;
  int window_bits = 15;  // 16 + 15 writes gzip, -15 raw deflate
  int mem_level = 8;
  int strategy = Z_DEFAULT_STRATEGY;
  std::string dictionary{};
};

// `content` compressed in one go by zlib itself.
std::string Deflate(std::string_view content,
                    const ZlibSettings& settings = {});

// `body` behind the prefix `prefix` (little-endian, as the format has it).
std::string Packet(std::uint32_t prefix, std::string_view body);

// `bytes` with the byte at `at` changed.
std::string Flipped(std::string bytes, std::size_t at);

}  // namespace veltra::testing
