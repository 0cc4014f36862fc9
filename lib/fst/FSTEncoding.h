//===- FSTEncoding.h - Varints, big-endian words, packed bits --*- C++ -*-===//
//
// The primitive encodings of FST files: unsigned and signed LEB128 varints,
// big-endian 64-bit words and the most-significant-bit-first packing of a
// value's bits that two-state value changes use.
//
// Values arrive as little-endian arrays of 64-bit words with undefined bits
// at and above the width. The packers mask those bits and write the packed
// bytes straight from the words: a shift and one big-endian store for widths
// up to 64, a word-wise shift across the array for wider ones.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTENCODING_H
#define DROVN_OZRA_FST_FSTENCODING_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace drovn::ozra::runtime::impl::fst {

/// Longest unsigned or signed varint of a 64-bit value.
inline constexpr size_t MaxVarintLength = 10;

/// Writes \p value as an unsigned LEB128 varint at \p out (room for
/// `MaxVarintLength` bytes) and returns the number of bytes written.
inline size_t putUVarint(uint8_t *out, uint64_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = uint8_t(value | 0x80);
    value >>= 7;
  }
  out[n++] = uint8_t(value);
  return n;
}

/// The two bytes of the varint of \p value (0x80 <= value < 0x4000), the
/// first in the low byte of the result.
inline uint64_t twoByteUVarint(uint64_t value) {
  return (value & 0x7f) | 0x80 | ((value >> 7) << 8);
}

/// Number of bytes `putUVarint` writes for \p value.
inline size_t uvarintLength(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

/// Writes \p value as a signed (two's complement) LEB128 varint at \p out
/// and returns the number of bytes written. The reader sign-extends from
/// bit 6 of the last byte, so a positive value whose last group has bit 6
/// set takes one more byte.
inline size_t putSVarint(uint8_t *out, int64_t value) {
  size_t n = 0;
  for (;;) {
    uint8_t group = uint8_t(value & 0x7f);
    // Arithmetic shift: C++20 defines it, and every compiler we build with
    // already does it for C++17.
    value >>= 7;
    bool signBit = group & 0x40;
    if ((value == 0 && !signBit) || (value == -1 && signBit)) {
      out[n++] = group;
      return n;
    }
    out[n++] = group | 0x80;
  }
}

/// Writes \p value at \p out as eight bytes, most significant first.
inline void putBigEndian64(uint8_t *out, uint64_t value) {
  uint64_t swapped = __builtin_bswap64(value);
  std::memcpy(out, &swapped, 8);
}

/// Reads eight bytes at \p in, most significant first.
inline uint64_t getBigEndian64(const uint8_t *in) {
  uint64_t value;
  std::memcpy(&value, in, 8);
  return __builtin_bswap64(value);
}

/// The mask of the low \p width bits, 1 <= width <= 64.
inline uint64_t lowBitsMask(uint32_t width) {
  return ~uint64_t(0) >> (64 - width);
}

/// Number of bytes of a packed value of \p width bits.
inline uint32_t packedBytes(uint32_t width) {
  return uint32_t((uint64_t(width) + 7) / 8);
}

/// Stores the packed form of the already masked value \p value of \p width
/// bits (2 <= width <= 64): its bits most significant first, left-aligned in
/// `packedBytes(width)` bytes. Always stores eight bytes at \p out; the
/// bytes after the packed ones are zero and may be overwritten later.
inline void packSmall(uint64_t value, uint32_t width, uint8_t *out) {
  putBigEndian64(out, value << (64 - width));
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
