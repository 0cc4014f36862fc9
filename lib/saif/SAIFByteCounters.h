//===- SAIFByteCounters.h - Small counters of 64 lanes in bytes -*- C++ -*-===//
//
// The recent counts of lanes, a byte each: lane 8g+j in byte j of the g-th
// 64-bit word. Adding one to the lanes of a mask adds to a word the mask's
// eight bits of it spread out to the low bits of its eight bytes: one
// look-up in a table of 2 KiB for an octet of lanes, and for the 64 lanes
// of a word four SSE2 additions of 16 bytes, all in one cache line, with no
// carry from counter to counter. A byte holds up to 255: the owner spills
// the bytes into wider counters after at most 255 additions.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFBYTECOUNTERS_H
#define DROVN_OZRA_SAIF_SAIFBYTECOUNTERS_H

#include "llvm/Support/Compiler.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drovn::ozra::runtime::impl {

/// Additions after which the byte counters must be spilled.
inline constexpr unsigned ByteCounterLimit = 255;

/// Per 8-bit number, its bit j moved to bit 0 of byte j.
struct SpreadBitsTable {
  uint64_t spread[256];
  constexpr SpreadBitsTable() : spread() {
    for (unsigned bits = 0; bits < 256; ++bits)
      for (unsigned j = 0; j < 8; ++j)
        if ((bits >> j) & 1)
          spread[bits] |= uint64_t(1) << (8 * j);
  }
};
inline constexpr SpreadBitsTable SpreadBits{};

/// Adds one to the byte counters \p bytes of each lane of \p lanes: all
/// eight words, without a branch, as the lanes of a wide tap reach them.
/// With SSE2, 16 lanes at a time: each byte of the mask copied into the 8
/// bytes of its lanes, each tested against its own bit.
LLVM_ATTRIBUTE_ALWAYS_INLINE void addOneToBytes(uint64_t *bytes,
                                                uint64_t lanes) {
#if defined(__SSE2__)
  const __m128i bitOfLane = _mm_set1_epi64x(int64_t(0x8040201008040201ull));
  __m128i mask = _mm_cvtsi64_si128(int64_t(lanes));
  __m128i twice = _mm_unpacklo_epi8(mask, mask);
  __m128i low = _mm_unpacklo_epi16(twice, twice);
  __m128i high = _mm_unpackhi_epi16(twice, twice);
  const __m128i spread[4] = {
      _mm_unpacklo_epi32(low, low), _mm_unpackhi_epi32(low, low),
      _mm_unpacklo_epi32(high, high), _mm_unpackhi_epi32(high, high)};
  // Spelled out: as a loop, the compiler keeps the four spread masks on the
  // stack.
#pragma GCC unroll 4
  for (unsigned i = 0; i < 4; ++i) {
    // A lane whose bit is set is all ones, that is -1.
    __m128i set =
        _mm_cmpeq_epi8(_mm_and_si128(spread[i], bitOfLane), bitOfLane);
    __m128i *counts = reinterpret_cast<__m128i *>(bytes) + i;
    _mm_storeu_si128(counts, _mm_sub_epi8(_mm_loadu_si128(counts), set));
  }
#else
#pragma GCC unroll 8
  for (unsigned g = 0; g < 8; ++g)
    bytes[g] += SpreadBits.spread[(lanes >> (8 * g)) & 0xFF];
#endif
}

/// The count of lane \p lane in \p bytes.
inline uint64_t byteCount(const uint64_t *bytes, unsigned lane) {
  return (bytes[lane / 8] >> (8 * (lane % 8))) & 0xFF;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFBYTECOUNTERS_H
