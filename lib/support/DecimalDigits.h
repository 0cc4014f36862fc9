//===- DecimalDigits.h - Decimal digits two at a time -----------*- C++ -*-===//
//
// The digit-pair table and the backward decimal writer shared by the trace
// writers (time lines) and the print formatter: a number's digits are
// produced from its end, two per division, straight into their places; and
// the count of a number's digits, which tells where they end.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SUPPORT_DECIMALDIGITS_H
#define DROVN_OZRA_SUPPORT_DECIMALDIGITS_H

#include <cstdint>
#include <cstring>

namespace drovn::ozra::runtime::impl {

/// The two-digit decimal strings "00" to "99", one after the other.
struct DigitPairTable {
  char chars[200];
  constexpr DigitPairTable() : chars() {
    for (unsigned i = 0; i < 100; ++i) {
      chars[2 * i] = char('0' + i / 10);
      chars[2 * i + 1] = char('0' + i % 10);
    }
  }
};
inline constexpr DigitPairTable DigitPairs{};

/// What decimalDigits looks up. A number of L bits (2^(L-1) <= v < 2^L) has
/// either as many digits as 2^L - 1 or one fewer, since doubling a number
/// adds at most one digit; one comparison with the smallest number of that
/// many digits tells which.
struct DecimalDigitCountTable {
  /// The digits of 2^L - 1, for a bit length L of 1 to 64.
  uint8_t maxDigits[65];
  /// For a count of D digits, the numbers below this have fewer: 10^(D - 1),
  /// or 0 for D = 1, which every number has at least.
  uint64_t fewerBelow[21];
  constexpr DecimalDigitCountTable() : maxDigits(), fewerBelow() {
    uint64_t power = 1;
    for (unsigned digits = 2; digits <= 20; ++digits) {
      power *= 10;
      fewerBelow[digits] = power;
    }
    for (unsigned bits = 1; bits <= 64; ++bits) {
      uint64_t largest = ~uint64_t(0) >> (64 - bits);
      uint8_t digits = 1;
      while (digits < 20 && largest >= fewerBelow[digits + 1])
        ++digits;
      maxDigits[bits] = digits;
    }
  }
};
inline constexpr DecimalDigitCountTable DecimalDigitCounts{};

/// Number of decimal digits of \p value (1 for 0): a table lookup by the
/// bit length and one comparison, without a loop.
inline unsigned decimalDigits(uint64_t value) {
  // `value | 1` gives 0 the bit length 1, whose count is 1 digit.
  unsigned bitLength = 64 - unsigned(__builtin_clzll(value | 1));
  unsigned digits = DecimalDigitCounts.maxDigits[bitLength];
  return digits - (value < DecimalDigitCounts.fewerBelow[digits]);
}

/// Writes the decimal digits of \p value, without leading zeros, so that
/// they end just before \p end. Returns the first digit.
inline char *writeDecimalBackwards(char *end, uint64_t value) {
  while (value >= 100) {
    end -= 2;
    std::memcpy(end, DigitPairs.chars + value % 100 * 2, 2);
    value /= 100;
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, DigitPairs.chars + value * 2, 2);
  } else {
    *--end = char('0' + value);
  }
  return end;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SUPPORT_DECIMALDIGITS_H
