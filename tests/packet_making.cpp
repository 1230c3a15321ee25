/*
 * Builds test packets by calling zlib directly: content is compressed in one call, the body goes
 * behind a four-byte prefix, and one byte can be changed to damage the result.
 */
#include "packet_making.h"

#include <gtest/gtest.h>

namespace veltra::testing {

std::string Deflate(std::string_view content, const ZlibSettings& settings) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, settings.level, Z_DEFLATED, settings.window_bits,
                         settings.mem_level, settings.strategy),
            Z_OK);
  if (!settings.dictionary.empty()) {
    deflateSetDictionary(
        &z, reinterpret_cast<const Bytef*>(settings.dictionary.data()),
        static_cast<uInt>(settings.dictionary.size()));
  }
  // Z_FINISH has to reach the end within this one buffer, so it is sized for the worst case with
  // 64 bytes to spare.
  std::string body(deflateBound(&z, static_cast<uLong>(content.size())) + 64,
                   '\0');
  z.next_in = reinterpret_cast<const Bytef*>(content.data());
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(body.data());
  z.avail_out = static_cast<uInt>(body.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  body.resize(z.total_out);
  deflateEnd(&z);
  return body;
}

std::string Packet(std::uint32_t prefix, std::string_view body) {
  std::string packet;
  // Lowest byte first: 0x01020304 gives 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    packet += static_cast<char>((prefix >> shift) & 0xFF);
  }
  packet += body;
  return packet;
}

std::string Flipped(std::string bytes, std::size_t at) {
  // XOR with a nonzero mask changes whatever byte is there; `at` must be below the size.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  return bytes;
}

}  // namespace veltra::testing
