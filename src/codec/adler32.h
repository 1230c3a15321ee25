// The Adler-32 checksum of RFC 1950, which ends every zlib stream. The same
// values as zlib's adler32(), computed with vector instructions where the
// processor has them (SSE2 on every x86-64, AVX2 where the processor and the
// system support it) and in plain C++ elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltra {

// The checksum of no bytes: where every stream's checksum starts.
inline constexpr std::uint32_t kAdler32Start = 1;

// `adler` (the checksum of the bytes before, its two sums each below 65,521)
// continued over `size` bytes at `data`.
[[nodiscard]] std::uint32_t Adler32(std::uint32_t adler,
                                    const unsigned char* data,
                                    std::size_t size);

// The routines that this processor can run, the fastest first (the one
// Adler32 uses); each gives the same values.
struct Adler32Routine {
  using Function = std::uint32_t (*)(std::uint32_t adler,
                                     const unsigned char* data,
                                     std::size_t size);
  const char* name;
  Function checksum;
};
std::vector<Adler32Routine> Adler32Routines();

}  // namespace veltra
