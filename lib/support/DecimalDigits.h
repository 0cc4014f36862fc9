//===- DecimalDigits.h - Decimal digits two at a time -----------*- C++ -*-===//
//
// The digit-pair table and the backward decimal writer shared by the trace
// writers (time lines) and the print formatter: a number's digits are
// produced from its end, two per division, straight into their places.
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

/// Number of decimal digits of \p value (1 for 0).
inline unsigned decimalDigits(uint64_t value) {
  unsigned digits = 1;
  for (uint64_t limit = 10; value >= limit; limit *= 10) {
    ++digits;
    if (digits == 20)
      break;
  }
  return digits;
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
