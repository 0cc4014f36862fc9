//===- FSTDeflateFormat.h - The pieces of a deflate stream ------*- C++ -*-===//
//
// What FSTDeflater writes its streams with: deflate's alphabets and
// tables (RFC 1951), its fixed codes as they are sent, and a writer of
// bits that writes eight bytes at a time.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTDEFLATEFORMAT_H
#define DROVN_OZRA_FST_FSTDEFLATEFORMAT_H

#include "llvm/Support/Compiler.h"
#include "llvm/Support/Endian.h"

#include <cstddef>
#include <cstdint>

namespace drovn::ozra::runtime::impl::deflate {

/// The window, and the shortest and longest match.
constexpr uint32_t WindowSize = 32768;
constexpr unsigned MinMatch = 3;
constexpr unsigned MaxMatch = 258;
/// The symbols of the literal and length code, of the distance code and of
/// the code-length code; the end of a block; the longest codes of the first
/// two and of the third.
constexpr unsigned NumLitLen = 286;
constexpr unsigned NumDist = 30;
constexpr unsigned NumCodeLen = 19;
constexpr unsigned EndOfBlock = 256;
constexpr unsigned MaxBits = 15;
constexpr unsigned MaxCodeLenBits = 7;

/// The first length and the extra bits of each length code, and the same
/// for the distance codes.
constexpr uint16_t LengthBase[29] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                     1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                     4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistBase[30] = {
    1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistExtra[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                   4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                   9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
/// The order in which the code-length code's lengths are sent.
constexpr uint8_t CodeLenOrder[NumCodeLen] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
/// The extra bits of the code-length symbols 16, 17 and 18.
constexpr uint8_t RunExtra[3] = {2, 3, 7};

/// The length code (0 to 28, for symbols 257 on) of every match length
/// minus 3.
struct LengthCodes {
  uint8_t code[256];
  constexpr LengthCodes() : code() {
    for (unsigned c = 0; c < 29; ++c)
      for (unsigned l = LengthBase[c]; l < (c == 28 ? 259u : LengthBase[c + 1]);
           ++l)
        code[l - 3] = uint8_t(c);
  }
};
constexpr LengthCodes LengthCodeOf;

/// \p code of \p length bits in reverse order.
constexpr uint16_t reversed(unsigned code, unsigned length) {
  unsigned r = 0;
  for (unsigned i = 0; i < length; ++i)
    r |= ((code >> i) & 1) << (length - 1 - i);
  return uint16_t(r);
}

/// Deflate's fixed codes, as they are sent.
struct FixedCodes {
  uint8_t litLenLengths[NumLitLen + 2];
  uint16_t litLenCodes[NumLitLen + 2];
  uint8_t distLengths[NumDist];
  uint16_t distCodes[NumDist];
  constexpr FixedCodes()
      : litLenLengths(), litLenCodes(), distLengths(), distCodes() {
    for (unsigned s = 0; s < NumLitLen + 2; ++s) {
      unsigned l = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      unsigned first = s < 144   ? 0x30 + s
                       : s < 256 ? 0x190 + (s - 144)
                       : s < 280 ? s - 256
                                 : 0xc0 + (s - 280);
      litLenLengths[s] = uint8_t(l);
      litLenCodes[s] = reversed(first, l);
    }
    for (unsigned s = 0; s < NumDist; ++s) {
      distLengths[s] = 5;
      distCodes[s] = reversed(s, 5);
    }
  }
};
constexpr FixedCodes Fixed;

/// The distance code of a distance minus 1 (0 to 32767).
inline unsigned distCode(uint32_t distM1) {
  if (distM1 < 4)
    return distM1;
  unsigned high = 31 - unsigned(__builtin_clz(distM1));
  return 2 * high + ((distM1 >> (high - 1)) & 1);
}

/// Writes bits, first bit lowest, into a buffer of fixed capacity. Bits
/// are gathered by `add` and written by `flush`, which leaves fewer than 8
/// behind: up to 56 bits may be added between two flushes.
class BitWriter {
public:
  BitWriter(uint8_t *out, size_t capacity) : out(out), end(out + capacity) {}

  void add(uint64_t value, unsigned n) {
    bits |= value << count;
    count += n;
  }
  /// Writes the whole bytes gathered: eight at once, of which as many as
  /// are whole stay written, while there is room for eight.
  void flush() {
    if (LLVM_LIKELY(end - out >= 8)) {
      llvm::support::endian::write64le(out, bits);
      unsigned bytes = count / 8;
      out += bytes;
      bits >>= 8 * bytes;
      count %= 8;
      return;
    }
    for (; count >= 8; count -= 8, bits >>= 8) {
      if (out == end) {
        overflow = true;
        count = 0;
        bits = 0;
        return;
      }
      *out++ = uint8_t(bits);
    }
  }
  void put(uint64_t value, unsigned n) {
    add(value, n);
    flush();
  }
  /// Writes the bits left, padded to a byte.
  void finish() {
    count = (count + 7) / 8 * 8;
    flush();
  }
  bool failed() const { return overflow; }
  uint8_t *position() const { return out; }

private:
  uint8_t *out;
  uint8_t *end;
  uint64_t bits = 0;
  unsigned count = 0;
  bool overflow = false;
};

} // namespace drovn::ozra::runtime::impl::deflate

#endif // DROVN_OZRA_FST_FSTDEFLATEFORMAT_H
