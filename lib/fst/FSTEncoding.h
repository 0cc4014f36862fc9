//===- FSTEncoding.h - Varints, big-endian words, packed bits --*- C++ -*-===//
//
// The primitive encodings of FST files: unsigned and signed LEB128 varints,
// big-endian 64-bit words and the most-significant-bit-first packing of a
// value's bits that two-state value changes use.
//
// Values arrive as little-endian arrays of 64-bit words with undefined bits
// at and above the width. Up to 64 bits the writer packs a value with a
// shift and one big-endian store; `packWide` masks the bits of wider ones
// and writes the packed bytes straight from the words, shifting across the
// array. The varints and byte orders are LLVM Support's.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTENCODING_H
#define DROVN_OZRA_FST_FSTENCODING_H

#include "llvm/Support/Endian.h"
#include "llvm/Support/LEB128.h"
#include "llvm/Support/MathExtras.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace drovn::ozra::runtime::impl::fst {

/// Longest unsigned or signed varint of a 64-bit value.
inline constexpr size_t MaxVarintLength = 10;
/// Longest unsigned varint of a 32-bit value.
inline constexpr size_t MaxUInt32VarintLength = 5;

/// Writes \p value as an unsigned LEB128 varint at \p out (room for
/// `MaxVarintLength` bytes) and returns the number of bytes written.
inline size_t putUVarint(uint8_t *out, uint64_t value) {
  return llvm::encodeULEB128(value, out);
}

/// The two bytes of the varint of \p value (0x80 <= value < 0x4000), the
/// first in the low byte of the result.
inline uint64_t twoByteUVarint(uint64_t value) {
  return (value & 0x7f) | 0x80 | ((value >> 7) << 8);
}

/// Number of bytes `putUVarint` writes for \p value.
inline size_t uvarintLength(uint64_t value) {
  return llvm::getULEB128Size(value);
}

/// Writes \p value as a signed (two's complement) LEB128 varint at \p out
/// and returns the number of bytes written. The reader sign-extends from
/// bit 6 of the last byte, so a positive value whose last group has bit 6
/// set takes one more byte.
inline size_t putSVarint(uint8_t *out, int64_t value) {
  return llvm::encodeSLEB128(value, out);
}

/// Writes \p value at \p out as eight bytes, most significant first.
inline void putBigEndian64(uint8_t *out, uint64_t value) {
  llvm::support::endian::write64be(out, value);
}

/// The mask of the low \p width bits, 1 <= width <= 64.
inline uint64_t lowBitsMask(uint32_t width) {
  return ~uint64_t(0) >> (64 - width);
}

/// Number of bytes of a packed value of \p width bits.
inline uint32_t packedBytes(uint32_t width) {
  return uint32_t(llvm::divideCeil(width, 8));
}

/// Writes the packed form of the \p width bits (width > 0) held in \p words
/// (bit i in words[i / 64], bit i % 64; bits at and above the width are
/// ignored) at \p out: `packedBytes(width)` bytes, the value's most
/// significant bit in bit 7 of the first byte, unused low bits of the last
/// byte zero.
///
/// The packed bytes are the value shifted left by the pad (8 * bytes -
/// width) and stored big-endian, so every 64-bit word of the shifted value
/// is one byte-swapped store counted from the end of the output.
inline void packWide(const uint64_t *words, uint32_t width, uint8_t *out) {
  uint32_t bytes = packedBytes(width);
  uint32_t pad = bytes * 8 - width;
  uint32_t topWord = (width - 1) / 64;
  uint64_t topMask = lowBitsMask(width - topWord * 64);
  auto wordAt = [&](uint32_t k) -> uint64_t {
    if (k < topWord)
      return words[k];
    return k == topWord ? words[k] & topMask : 0;
  };
  uint32_t fullWords = bytes / 8;
  uint8_t *end = out + bytes;
  uint64_t previous = 0;
  for (uint32_t k = 0; k < fullWords; ++k) {
    uint64_t current = wordAt(k);
    uint64_t shifted =
        pad ? (current << pad) | (previous >> (64 - pad)) : current;
    putBigEndian64(end - 8 * (k + 1), shifted);
    previous = current;
  }
  uint32_t rest = bytes % 8;
  if (!rest)
    return;
  uint64_t current = wordAt(fullWords);
  uint64_t shifted =
      pad ? (current << pad) | (previous >> (64 - pad)) : current;
  for (uint32_t j = 0; j < rest; ++j)
    out[j] = uint8_t(shifted >> (8 * (rest - 1 - j)));
}

} // namespace drovn::ozra::runtime::impl::fst

#endif // DROVN_OZRA_FST_FSTENCODING_H
