//===- SAIFBitPlanes.h - Counters of 64 lanes in bit planes -----*- C++ -*-===//
//
// A bit-sliced counter holds a number for each of 64 lanes in planes: bit b
// of plane j is bit j of lane b's number. Adding to the lanes of a mask is
// then a ripple-carry addition done with word operations for all of them
// at once, and reading one lane's number takes its bit out of every plane.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFBITPLANES_H
#define DROVN_OZRA_SAIF_SAIFBITPLANES_H

#include "llvm/Support/Compiler.h"

#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// Adds one to the number of each lane of \p lanes in the \p NumPlanes
/// planes \p planes: the first \p FixedPlanes without a branch, the others
/// while some lane carries. Returns the lanes that carry out of the last
/// plane (whose numbers wrapped to 0).
template <unsigned FixedPlanes, unsigned NumPlanes>
LLVM_ATTRIBUTE_ALWAYS_INLINE uint64_t addOneToLanes(uint64_t *planes,
                                                    uint64_t lanes) {
  static_assert(FixedPlanes <= NumPlanes, "more fixed planes than planes");
  uint64_t carry = lanes;
#pragma GCC unroll 16
  for (unsigned j = 0; j < FixedPlanes; ++j) {
    uint64_t plane = planes[j];
    planes[j] = plane ^ carry;
    carry &= plane;
  }
  for (unsigned j = FixedPlanes; carry && j < NumPlanes; ++j) {
    uint64_t plane = planes[j];
    planes[j] = plane ^ carry;
    carry &= plane;
  }
  return carry;
}

/// Transposes the 64 x 64 bit matrix \p rows in place: bit b of row j
/// becomes bit j of row b, so that 64 planes become the 64 lanes' numbers.
/// Halves, then quarters, ... of the matrix swap places.
inline void transposeBitPlanes(uint64_t *rows) {
  uint64_t mask = 0x00000000FFFFFFFFull;
  for (unsigned half = 32; half; half >>= 1, mask ^= mask << half) {
    // The rows whose index has bit `half` clear, each with its partner.
    for (unsigned k = 0; k < 64; k = (k + half + 1) & ~half) {
      uint64_t swap = ((rows[k] >> half) ^ rows[k + half]) & mask;
      rows[k + half] ^= swap;
      rows[k] ^= swap << half;
    }
  }
}

/// The numbers of the 64 lanes of the \p NumPlanes planes \p planes, into
/// \p numbers.
template <unsigned NumPlanes>
void laneNumbers(const uint64_t *planes, uint64_t *numbers) {
  static_assert(NumPlanes <= 64, "at most 64 planes");
  for (unsigned j = 0; j < 64; ++j)
    numbers[j] = j < NumPlanes ? planes[j] : 0;
  transposeBitPlanes(numbers);
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFBITPLANES_H
