//===- SAIFByteCounters.h - Small counters of 64 lanes in bytes -*- C++ -*-===//
//
// The recent counts of a word's 64 lanes, a byte each: lane 8g+j in byte j
// of the g-th of eight 64-bit words. Adding one to the lanes of a mask adds
// to each of the words that the mask reaches its eight bits spread out to
// the low bits of eight bytes (one look-up in a table of 2 KiB), so that a
// change of one narrow tap touches one word and a change of a whole word of
// lanes eight, all in one cache line, with no carry from plane to plane. A
// byte holds up to 255: the owner spills the bytes into wider counters
// after at most 255 additions.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFBYTECOUNTERS_H
#define DROVN_OZRA_SAIF_SAIFBYTECOUNTERS_H

#include "llvm/Support/Compiler.h"

#include <cstdint>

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

/// Adds one to the byte counters \p bytes of each lane of \p lanes, which
/// is not empty: the words from the one of its lowest lane to the one of
/// its highest, a fixed number for the lanes of one tap.
LLVM_ATTRIBUTE_ALWAYS_INLINE void addOneToBytes(uint64_t *bytes,
                                                uint64_t lanes) {
  unsigned first = unsigned(__builtin_ctzll(lanes)) / 8;
  unsigned last = unsigned(63 - __builtin_clzll(lanes)) / 8;
  for (unsigned g = first; g <= last; ++g)
    bytes[g] += SpreadBits.spread[(lanes >> (8 * g)) & 0xFF];
}

/// The count of lane \p lane in \p bytes.
inline uint64_t byteCount(const uint64_t *bytes, unsigned lane) {
  return (bytes[lane / 8] >> (8 * (lane % 8))) & 0xFF;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFBYTECOUNTERS_H
