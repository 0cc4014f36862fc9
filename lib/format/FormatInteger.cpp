//===- FormatInteger.cpp - Integers of any width as padded text -----------===//
//
// Three ways to the same text:
//  - up to 64 bits: the digits of one word are written backwards into a
//    stack buffer (digit pairs for decimal, shifts for the power-of-two
//    radixes), the padded field is assembled on the stack and written with a
//    single call;
//  - wider decimal values: the magnitude is divided by 10^19 again and again,
//    each division a pass over its words with a two-by-one word division by
//    a precomputed reciprocal, and every remainder gives 19 digits;
//  - wider power-of-two values: digits are read straight out of the bits.
// The plain version through llvm::APInt::toString is kept as the reference.
//
//===----------------------------------------------------------------------===//

#include "format/FormatInteger.h"
#include "support/DecimalDigits.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Config/llvm-config.h"
#include "llvm/Support/MathExtras.h"

#include <cmath>
#include <cstring>

namespace drovn::ozra::runtime::impl {

namespace {

constexpr char LowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char UpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

/// Fields up to this many bytes are assembled on the stack and written in
/// one piece; wider padding goes through a growable buffer.
constexpr size_t InlineFieldSize = 128;

/// Room for the sign and 64 binary digits.
constexpr size_t WordDigitsSize = 72;

/// 10^19, the largest power of ten below 2^64. Its top bit is set, which the
/// division by reciprocal below relies on.
constexpr uint64_t TenPow19 = 10000000000000000000ull;
static_assert(TenPow19 >> 63 == 1, "10^19 must be a normalised divisor");

__extension__ typedef unsigned __int128 UInt128;

/// floor((2^128 - 1) / 10^19) - 2^64: the reciprocal of 10^19 in the form
/// that divideTwoWordsByTenPow19 needs.
constexpr uint64_t TenPow19Reciprocal =
    static_cast<uint64_t>(~static_cast<UInt128>(0) / TenPow19);

/// Divides the two-word number (\p high, \p low) by 10^19, which requires
/// \p high < 10^19 so that the quotient fits a word. Returns the quotient and
/// stores the remainder in \p remainder. This is the two-by-one division with
/// a precomputed reciprocal: two multiplications and at most two corrections
/// instead of a hardware division.
inline uint64_t divideTwoWordsByTenPow19(uint64_t high, uint64_t low,
                                         uint64_t &remainder) {
  UInt128 q = static_cast<UInt128>(TenPow19Reciprocal) * high;
  q += (static_cast<UInt128>(high + 1) << 64) | low;
  uint64_t quotient = static_cast<uint64_t>(q >> 64);
  uint64_t r = low - quotient * TenPow19;
  if (r > static_cast<uint64_t>(q)) {
    --quotient;
    r += TenPow19;
  }
  if (r >= TenPow19) {
    ++quotient;
    r -= TenPow19;
  }
  remainder = r;
  return quotient;
}

/// The radix actually used: 2, 8, 10, 16 and 36 are taken as they are, any
/// other value as 10.
unsigned normalizeRadix(unsigned radix) {
  switch (radix) {
  case 2:
  case 8:
  case 16:
  case 36:
    return radix;
  default:
    return 10;
  }
}

/// The field width to pad to: the specs' width when given and not negative,
/// else the default of the type. \p radix is the normalised radix.
size_t fieldWidthFor(const IntegerFormatSpecs &specs, unsigned bitWidth,
                     unsigned radix) {
  if (specs.width && *specs.width >= 0)
    return static_cast<size_t>(*specs.width);
  return defaultFieldWidth(bitWidth, radix, specs.isSigned);
}

/// The bits of a word that a value of \p bitWidth (at most 64) bits uses.
uint64_t lowBitsMask(unsigned bitWidth) {
  return bitWidth >= 64 ? ~uint64_t(0) : (uint64_t(1) << bitWidth) - 1;
}

/// log2 of a power-of-two radix, 0 for any other.
unsigned bitsPerDigit(unsigned radix) {
  switch (radix) {
  case 2:
    return 1;
  case 8:
    return 3;
  case 16:
    return 4;
  default:
    return 0;
  }
}

/// Writes \p length bytes of \p digits padded to \p width: before them with
/// the specs' padding character, or after them with spaces when they say
/// left-justified.
void writeField(llvm::raw_ostream &os, const char *digits, size_t length,
                size_t width, const IntegerFormatSpecs &specs) {
  if (length >= width) {
    os.write(digits, length);
    return;
  }
  size_t padLength = width - length;
  bool leftJustify = specs.leftJustify;
  char fill = leftJustify ? ' ' : specs.paddingChar;
  if (width <= InlineFieldSize) {
    char field[InlineFieldSize];
    if (leftJustify) {
      std::memcpy(field, digits, length);
      std::memset(field + length, fill, padLength);
    } else {
      std::memset(field, fill, padLength);
      std::memcpy(field + padLength, digits, length);
    }
    os.write(field, width);
    return;
  }
  llvm::SmallVector<char, 32> padding(padLength, fill);
  if (leftJustify) {
    os.write(digits, length);
    os.write(padding.data(), padLength);
  } else {
    os.write(padding.data(), padLength);
    os.write(digits, length);
  }
}

/// Writes exactly 19 decimal digits of \p value (< 10^19), leading zeros
/// included, so that they end just before \p end.
void writeNineteenDigitsBackwards(char *end, uint64_t value) {
  for (int i = 0; i < 9; ++i) {
    end -= 2;
    std::memcpy(end, &DigitPairs.chars[(value % 100) * 2], 2);
    value /= 100;
  }
  *--end = static_cast<char>('0' + value);
}

/// Writes the digits of \p value in a radix of \p shift bits per digit,
/// without leading zeros, so that they end just before \p end. Returns the
/// first digit.
char *writePowerOfTwoBackwards(char *end, uint64_t value, unsigned shift,
                               const char *digitChars) {
  uint64_t digitMask = (uint64_t(1) << shift) - 1;
  do {
    *--end = digitChars[value & digitMask];
    value >>= shift;
  } while (value);
  return end;
}

/// Writes the digits of \p value in any radix from 2 to 36 so that they end
/// just before \p end. Returns the first digit.
char *writeAnyRadixBackwards(char *end, uint64_t value, unsigned radix,
                             const char *digitChars) {
  do {
    *--end = digitChars[value % radix];
    value /= radix;
  } while (value);
  return end;
}

/// formatInteger for a value of at most 64 bits whose unused bits are clear,
/// in the normalised \p radix, padded to \p width.
void formatWord(llvm::raw_ostream &os, uint64_t word, unsigned bitWidth,
                unsigned radix, size_t width, const IntegerFormatSpecs &specs) {
  bool negative =
      specs.isSigned && bitWidth != 0 && (word >> (bitWidth - 1)) & 1;
  uint64_t magnitude = negative ? (0 - word) & lowBitsMask(bitWidth) : word;
  const char *digitChars = specs.upperCase ? UpperDigits : LowerDigits;

  char buffer[WordDigitsSize];
  char *end = buffer + WordDigitsSize;
  char *begin;
  if (radix == 10)
    begin = writeDecimalBackwards(end, magnitude);
  else if (unsigned shift = bitsPerDigit(radix))
    begin = writePowerOfTwoBackwards(end, magnitude, shift, digitChars);
  else
    begin = writeAnyRadixBackwards(end, magnitude, radix, digitChars);
  if (negative)
    *--begin = '-';
  writeField(os, begin, static_cast<size_t>(end - begin), width, specs);
}

/// formatInteger for a value of more than 64 bits in radix 2, 8, 10 or 16,
/// padded to \p width.
void formatWide(llvm::raw_ostream &os, const uint64_t *words, unsigned bitWidth,
                unsigned radix, size_t width, const IntegerFormatSpecs &specs) {
  unsigned numWords = unsigned(llvm::divideCeil(bitWidth, 64));
  llvm::SmallVector<uint64_t, 16> magnitude(words, words + numWords);
  unsigned topBits = bitWidth % 64;
  uint64_t topMask = lowBitsMask(topBits == 0 ? 64 : topBits);
  magnitude.back() &= topMask;

  bool negative =
      specs.isSigned && (magnitude.back() >> ((bitWidth - 1) % 64)) & 1;
  if (negative) {
    // Two's complement: invert and add one, within the bit width.
    uint64_t carry = 1;
    for (uint64_t &w : magnitude) {
      w = ~w + carry;
      carry = carry && w == 0;
    }
    magnitude.back() &= topMask;
  }

  size_t used = numWords;
  while (used > 0 && magnitude[used - 1] == 0)
    --used;

  llvm::SmallVector<char, 32> text;
  size_t signLength = negative ? 1 : 0;

  if (unsigned shift = bitsPerDigit(radix)) {
    size_t activeBits =
        used == 0
            ? 0
            : (used - 1) * 64 + (64 - __builtin_clzll(magnitude[used - 1]));
    size_t numDigits =
        activeBits == 0 ? 1 : size_t(llvm::divideCeil(activeBits, shift));
    text.resize_for_overwrite(signLength + numDigits);
    const char *digitChars = specs.upperCase ? UpperDigits : LowerDigits;
    uint64_t digitMask = (uint64_t(1) << shift) - 1;
    char *out = text.end();
    for (size_t digit = 0, bit = 0; digit < numDigits; ++digit, bit += shift) {
      size_t index = bit / 64;
      unsigned offset = bit % 64;
      uint64_t bits = magnitude[index] >> offset;
      if (offset + shift > 64 && index + 1 < used)
        bits |= magnitude[index + 1] << (64 - offset);
      *--out = digitChars[bits & digitMask];
    }
  } else {
    // Peel off 19 decimal digits per pass, least significant first.
    llvm::SmallVector<uint64_t, 32> chunks;
    while (used > 1 || (used == 1 && magnitude[0] >= TenPow19)) {
      uint64_t remainder = 0;
      for (size_t i = used; i-- > 0;)
        magnitude[i] =
            divideTwoWordsByTenPow19(remainder, magnitude[i], remainder);
      chunks.push_back(remainder);
      while (used > 0 && magnitude[used - 1] == 0)
        --used;
    }
    // What is left is below 10^19 and, if any chunk was taken, not zero.
    uint64_t leading = used == 0 ? 0 : magnitude[0];
    char leadingDigits[20];
    char *leadingEnd = leadingDigits + sizeof(leadingDigits);
    char *leadingBegin = writeDecimalBackwards(leadingEnd, leading);
    size_t leadingLength = static_cast<size_t>(leadingEnd - leadingBegin);
    text.resize_for_overwrite(signLength + leadingLength + 19 * chunks.size());
    std::memcpy(text.data() + signLength, leadingBegin, leadingLength);
    char *out = text.end();
    for (uint64_t chunk : chunks) {
      writeNineteenDigitsBackwards(out, chunk);
      out -= 19;
    }
  }
  if (negative)
    text[0] = '-';
  writeField(os, text.data(), text.size(), width, specs);
}

} // namespace

unsigned defaultFieldWidth(unsigned bitWidth, unsigned radix, bool isSigned) {
  switch (radix) {
  case 2:
    return bitWidth;
  case 16:
    return bitWidth / 4 + (bitWidth % 4 != 0);
  case 8:
    return bitWidth / 3 + (bitWidth % 3 != 0);
  default: {
    unsigned sign = isSigned ? 1 : 0;
    if (bitWidth == 0)
      return 1;
    if (bitWidth == 1)
      return 1 + sign;
    return static_cast<unsigned>(std::ceil((bitWidth - sign) * 0.30103)) + sign;
  }
  }
}

void formatIntegerWords(llvm::raw_ostream &os, const uint64_t *words,
                        unsigned bitWidth, const IntegerFormatSpecs &specs) {
  unsigned radix = normalizeRadix(specs.radix);
  size_t fieldWidth = fieldWidthFor(specs, bitWidth, radix);
  if (bitWidth <= 64) {
    uint64_t word = bitWidth == 0 ? 0 : words[0] & lowBitsMask(bitWidth);
    formatWord(os, word, bitWidth, radix, fieldWidth, specs);
    return;
  }
  if (radix == 36) {
    // Outside what print statements use; not worth a fast path of its own.
    llvm::APInt value(bitWidth, llvm::ArrayRef<uint64_t>(
                                    words, llvm::divideCeil(bitWidth, 64)));
    formatIntegerReference(os, value, specs);
    return;
  }
  formatWide(os, words, bitWidth, radix, fieldWidth, specs);
}

void formatIntegerReference(llvm::raw_ostream &os, const llvm::APInt &value,
                            const IntegerFormatSpecs &specs) {
  unsigned radix = normalizeRadix(specs.radix);
  bool upperCase = specs.upperCase;
  llvm::SmallVector<char, 32> digits;
#if LLVM_VERSION_MAJOR >= 17
  value.toString(digits, radix, specs.isSigned, /*formatAsCLiteral=*/false,
                 upperCase);
#else
  // This toString has no letter-case parameter and writes upper case.
  value.toString(digits, radix, specs.isSigned, /*formatAsCLiteral=*/false);
  if (!upperCase)
    for (char &c : digits)
      c = llvm::toLower(c);
#endif
  size_t fieldWidth = fieldWidthFor(specs, value.getBitWidth(), radix);
  if (digits.size() >= fieldWidth) {
    os.write(digits.data(), digits.size());
    return;
  }
  bool leftJustify = specs.leftJustify;
  llvm::SmallVector<char, 32> padding(fieldWidth - digits.size(),
                                      leftJustify ? ' ' : specs.paddingChar);
  if (leftJustify) {
    os.write(digits.data(), digits.size());
    os.write(padding.data(), padding.size());
  } else {
    os.write(padding.data(), padding.size());
    os.write(digits.data(), digits.size());
  }
}

void formatInteger(llvm::raw_ostream &os, const llvm::APInt &value,
                   const IntegerFormatSpecs &specs) {
  formatIntegerWords(os, value.getRawData(), value.getBitWidth(), specs);
}

} // namespace drovn::ozra::runtime::impl

void drovn::formatInteger(llvm::raw_ostream &os, const llvm::APInt &value,
                          unsigned radix, bool upperCase, bool leftJustify,
                          char paddingChar, std::optional<int> width,
                          bool isSigned) {
  ozra::runtime::impl::formatInteger(
      os, value, {radix, upperCase, leftJustify, paddingChar, width, isSigned});
}
