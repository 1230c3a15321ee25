#include "codec/adler32.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define VELTRA_ADLER32_X86 1
#include <immintrin.h>
#endif

namespace veltra {
namespace {

constexpr std::uint32_t kModulus = 65521;
// The most bytes after which the sums, starting below the modulus, still fit
// in 32 bits (255·n·(n+1)/2 + (n+1)·65520 < 2^32): they are reduced once a
// run of this many, never inside it.
constexpr std::size_t kRunSize = 5552;
constexpr std::size_t kBlockSize = 32;

void AddBytes(std::uint32_t& a, std::uint32_t& b, const unsigned char* data,
              std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    a += data[i];
    b += a;
  }
}

// Blocks of kBlockSize bytes, one after another. Of a block whose first byte
// finds the sums at (a, b), RFC 1950 adds the bytes to a, and to b 32 times
// a plus each byte weighted by its distance from the block's end (32 for the
// first byte, 1 for the last). Over many blocks, b gains 32 times a as it
// stood before each of them: the sum of the earlier blocks' byte sums, kept
// lane by lane with the byte sums and the weighted bytes.
using BlockAdder = void (*)(std::uint32_t& a, std::uint32_t& b,
                            const unsigned char* data, std::size_t blocks);

void AddBlocksPlain(std::uint32_t& a, std::uint32_t& b,
                    const unsigned char* data, std::size_t blocks) {
  AddBytes(a, b, data, blocks * kBlockSize);
}

#ifdef VELTRA_ADLER32_X86

std::uint32_t LaneSum(__m128i lanes) {
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0x4E));
  lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes));
}

// Ends a row of blocks: what the lanes hold, added to the sums (wrapping in
// 32 bits is exact: the true sums of a run fit).
void AddLanes(std::uint32_t& a, std::uint32_t& b, std::size_t blocks,
              std::uint32_t byte_sum, std::uint32_t earlier_sums,
              std::uint32_t weighted) {
  b += static_cast<std::uint32_t>(blocks * kBlockSize) * a +
       static_cast<std::uint32_t>(kBlockSize) * earlier_sums + weighted;
  a += byte_sum;
}

// SSE2, on every x86-64: the byte sums from _mm_sad_epu8, the weighted bytes
// widened to 16 bits and multiplied pairwise by _mm_madd_epi16.
void AddBlocksSse2(std::uint32_t& a, std::uint32_t& b,
                   const unsigned char* data, std::size_t blocks) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i weights_1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i weights_2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i byte_sums = zero;
  __m128i earlier_sums = zero;
  __m128i weighted = zero;
  for (std::size_t i = 0; i < blocks; ++i, data += kBlockSize) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i high =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
    earlier_sums = _mm_add_epi32(earlier_sums, byte_sums);
    byte_sums = _mm_add_epi32(
        byte_sums,
        _mm_add_epi32(_mm_sad_epu8(low, zero), _mm_sad_epu8(high, zero)));
    const __m128i products = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(low, zero), weights_0),
                      _mm_madd_epi16(_mm_unpackhi_epi8(low, zero), weights_1)),
        _mm_add_epi32(
            _mm_madd_epi16(_mm_unpacklo_epi8(high, zero), weights_2),
            _mm_madd_epi16(_mm_unpackhi_epi8(high, zero), weights_3)));
    weighted = _mm_add_epi32(weighted, products);
  }
  AddLanes(a, b, blocks, LaneSum(byte_sums), LaneSum(earlier_sums),
           LaneSum(weighted));
}

__attribute__((target("avx2"))) std::uint32_t LaneSum(__m256i lanes) {
  return LaneSum(_mm_add_epi32(_mm256_castsi256_si128(lanes),
                               _mm256_extracti128_si256(lanes, 1)));
}

// AVX2: a whole block a register, the weighted bytes from _mm256_maddubs_epi16
// (at most 255·32 + 255·31 a pair, within 16 bits).
__attribute__((target("avx2"))) void AddBlocksAvx2(std::uint32_t& a,
                                                   std::uint32_t& b,
                                                   const unsigned char* data,
                                                   std::size_t blocks) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi8(
      32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
      14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i byte_sums = zero;
  __m256i earlier_sums = zero;
  __m256i weighted = zero;
  for (std::size_t i = 0; i < blocks; ++i, data += kBlockSize) {
    const __m256i bytes =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    earlier_sums = _mm256_add_epi32(earlier_sums, byte_sums);
    byte_sums = _mm256_add_epi32(byte_sums, _mm256_sad_epu8(bytes, zero));
    weighted = _mm256_add_epi32(
        weighted,
        _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
  }
  AddLanes(a, b, blocks, LaneSum(byte_sums), LaneSum(earlier_sums),
           LaneSum(weighted));
}

#endif

template <BlockAdder add_blocks>
std::uint32_t Checksum(std::uint32_t adler, const unsigned char* data,
                       std::size_t size) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  while (size > 0) {
    const std::size_t run = std::min(size, kRunSize);
    const std::size_t blocks = run / kBlockSize;
    add_blocks(a, b, data, blocks);
    AddBytes(a, b, data + blocks * kBlockSize, run - blocks * kBlockSize);
    a %= kModulus;
    b %= kModulus;
    data += run;
    size -= run;
  }
  return b << 16 | a;
}

}  // namespace

std::vector<Adler32Routine> Adler32Routines() {
  std::vector<Adler32Routine> routines;
#ifdef VELTRA_ADLER32_X86
  __builtin_cpu_init();
  // The check includes the system's saving of the AVX registers.
  if (__builtin_cpu_supports("avx2")) {
    routines.push_back({"AVX2", Checksum<AddBlocksAvx2>});
  }
  routines.push_back({"SSE2", Checksum<AddBlocksSse2>});
#endif
  routines.push_back({"plain", Checksum<AddBlocksPlain>});
  return routines;
}

std::uint32_t Adler32(std::uint32_t adler, const unsigned char* data,
                      std::size_t size) {
  static const Adler32Routine::Function fastest =
      Adler32Routines().front().checksum;
  return fastest(adler, data, size);
}

}  // namespace veltra
