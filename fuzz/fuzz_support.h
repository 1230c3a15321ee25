// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace veltra::fuzz {

// Stops the run on a broken invariant; libFuzzer keeps the input that did it.
#define VELTRA_FUZZ_CHECK(condition)                                  \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, \
                   __LINE__, #condition);                             \
      std::abort();                                                   \
    }                                                                 \
  } while (false)

// Every pair of bytes as one UTF-16 code unit, little-endian, so any value
// (lone surrogates and U+0000 included) can reach the code; an odd last
// byte is dropped.
inline std::u16string CodeUnits(const std::uint8_t* data, std::size_t size) {
  std::u16string units;
  units.reserve(size / 2);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  }
  return units;
}

}  // namespace veltra::fuzz
