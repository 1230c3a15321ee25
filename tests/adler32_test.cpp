// Each Adler-32 routine that the processor runs (the vector ones and the
// plain one of other processors) against zlib's adler32(): every length up to
// a few blocks at every alignment, around the reduction runs of 5,552 bytes,
// from start values just below the modulus, and over content of 64 MiB.
#include "codec/adler32.h"

#define ZLIB_CONST
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace veltra {
namespace {

std::uint32_t Zlib(std::uint32_t adler, const unsigned char* data,
                   std::size_t size) {
  return static_cast<std::uint32_t>(adler32_z(adler, data, size));
}

struct Filling {
  const char* name;
  std::vector<unsigned char> bytes;
};

// Bytes of 255 make the sums grow fastest; random bytes mix every lane.
std::vector<Filling> Fillings(std::size_t size) {
  std::mt19937 engine(7);
  std::vector<unsigned char> random(size);
  for (unsigned char& byte : random) {
    byte = static_cast<unsigned char>(engine() & 0xFF);
  }
  return {{"all 255", std::vector<unsigned char>(size, 0xFF)},
          {"random", random}};
}

// The checksum of no bytes, of some bytes, and the largest: both sums 65,520.
constexpr std::uint32_t kStarts[] = {1, 0x2A5B'1C07, 0xFFF0'FFF0};

const std::vector<Adler32Routine> kRoutines = Adler32Routines();

TEST(Adler32Test, EveryShortLengthAtEveryAlignment) {
  const std::vector<Filling> fillings = Fillings(64 + 200);
  for (const Adler32Routine& routine : kRoutines) {
    SCOPED_TRACE(routine.name);
    for (const Filling& filling : fillings) {
      SCOPED_TRACE(filling.name);
      for (const std::uint32_t start : kStarts) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
          for (std::size_t size = 0; size <= 200; ++size) {
            const unsigned char* data = filling.bytes.data() + offset;
            ASSERT_EQ(routine.checksum(start, data, size),
                      Zlib(start, data, size))
                << "start " << start << ", offset " << offset << ", size "
                << size;
          }
        }
      }
    }
  }
}

// The sums are reduced after every 5,552 bytes: lengths a little below and
// above one, two and many runs, where a reduction missed or made too late
// overflows.
TEST(Adler32Test, LengthsAroundTheReductionRuns) {
  constexpr std::size_t kRun = 5552;
  const std::vector<Filling> fillings = Fillings(13 * kRun + 64);
  for (const Adler32Routine& routine : kRoutines) {
    SCOPED_TRACE(routine.name);
    for (const Filling& filling : fillings) {
      SCOPED_TRACE(filling.name);
      for (const std::uint32_t start : kStarts) {
        for (const std::size_t runs : {1, 2, 3, 12}) {
          for (std::size_t size = runs * kRun - 70; size <= runs * kRun + 70;
               ++size) {
            for (const std::size_t offset : {0, 1, 31}) {
              const unsigned char* data = filling.bytes.data() + offset;
              ASSERT_EQ(routine.checksum(start, data, size),
                        Zlib(start, data, size))
                  << "start " << start << ", offset " << offset << ", size "
                  << size;
            }
          }
        }
      }
    }
  }
}

// Content of 64 MiB, in one call and continued piece by piece as the decoder
// does; Adler32 itself is the first routine.
TEST(Adler32Test, LargeContentWholeAndInPieces) {
  const std::vector<Filling> fillings = Fillings(std::size_t{64} << 20);
  for (const Filling& filling : fillings) {
    SCOPED_TRACE(filling.name);
    const unsigned char* data = filling.bytes.data();
    const std::size_t size = filling.bytes.size();
    const std::uint32_t expected = Zlib(1, data, size);
    EXPECT_EQ(Adler32(kAdler32Start, data, size), expected);
    for (const Adler32Routine& routine : kRoutines) {
      SCOPED_TRACE(routine.name);
      std::uint32_t pieces = kAdler32Start;
      std::mt19937 engine(3);
      for (std::size_t done = 0; done < size;) {
        const std::size_t piece =
            std::min<std::size_t>(size - done, engine() % 200000);
        pieces = routine.checksum(pieces, data + done, piece);
        done += piece;
      }
      EXPECT_EQ(pieces, expected);
    }
  }
}

}  // namespace
}  // namespace veltra
