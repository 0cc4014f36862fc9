//===- FSTAdler32.cpp - The check value of zlib streams -------------------===//

#include "fst/FSTAdler32.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace drovn::ozra::runtime::impl {

namespace {
constexpr uint32_t Modulus = 65521;
/// The most bytes after which the sums, taken modulo only then, still fit
/// their 32 bits from any start below the modulus (zlib's NMAX): a
/// multiple of 16.
constexpr size_t MostBytesPerReduction = 5552;
static_assert(MostBytesPerReduction % 16 == 0);

#if defined(__SSE2__)
/// The sum of the four 32-bit lanes of \p v.
inline uint64_t sumOfLanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return uint32_t(_mm_cvtsi128_si32(v));
}
#endif
} // namespace

uint32_t computeAdler32(uint32_t adler, const uint8_t *data, size_t n) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
#if defined(__SSE2__)
  // Over a block of 16 bytes x0 to x15, a grows by their sum and b by 16
  // times a before it plus 16 x0 + 15 x1 + ... + x15. The lanes hold the
  // sums of the bytes, the sums of those sums before each block, and the
  // weighted sums, each well within 32 bits over one reduction's bytes.
  const __m128i zero = _mm_setzero_si128();
  const __m128i firstWeights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i lastWeights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    size_t blocks = std::min(n, MostBytesPerReduction) / 16;
    n -= blocks * 16;
    __m128i sums = zero, sumsBefore = zero, weighted = zero;
    for (size_t k = 0; k < blocks; ++k, data += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
      sumsBefore = _mm_add_epi32(sumsBefore, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
      __m128i first = _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), firstWeights);
      __m128i last = _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), lastWeights);
      weighted = _mm_add_epi32(weighted, _mm_add_epi32(first, last));
    }
    b = uint32_t((b + uint64_t(a) * 16 * blocks + 16 * sumOfLanes(sumsBefore) +
                  sumOfLanes(weighted)) %
                 Modulus);
    a = uint32_t((a + sumOfLanes(sums)) % Modulus);
  }
#endif
  while (n) {
    size_t k = std::min(n, MostBytesPerReduction);
    n -= k;
    for (; k; --k) {
      a += *data++;
      b += a;
    }
    a %= Modulus;
    b %= Modulus;
  }
  return b << 16 | a;
}

} // namespace drovn::ozra::runtime::impl
