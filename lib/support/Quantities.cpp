//===- Quantities.cpp - Times and sizes as users write them ---------------===//

#include "Quantities.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringSwitch.h"

namespace drovn::ozra::runtime::impl {

namespace {

/// A decimal number split at its point: the whole part and the fraction as
/// numerator over 10^fractionDigits.
struct DecimalNumber {
  unsigned __int128 whole = 0;
  unsigned __int128 fraction = 0;
  unsigned fractionDigits = 0;
};

/// Most fraction digits kept exactly: 10^20 times the largest unit (10^15
/// fs in a second) still fits in 128 bits.
constexpr unsigned MaxFractionDigits = 20;

/// Reads the number at the front of \p text and leaves the rest (the unit)
/// in it. None without a digit before the point, without one after a point,
/// with a whole part of more than 64 bits or with a fraction too fine to
/// keep.
std::optional<DecimalNumber> takeDecimalNumber(llvm::StringRef &text) {
  DecimalNumber number;
  size_t pos = 0;
  while (pos < text.size() && llvm::isDigit(text[pos])) {
    number.whole = number.whole * 10 + (text[pos] - '0');
    if (number.whole > UINT64_MAX)
      return std::nullopt;
    ++pos;
  }
  if (pos == 0)
    return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && llvm::isDigit(text[pos]))
      ++pos;
    if (pos == start)
      return std::nullopt;
    llvm::StringRef digits = text.slice(start, pos).rtrim('0');
    if (digits.size() > MaxFractionDigits)
      return std::nullopt;
    for (char c : digits)
      number.fraction = number.fraction * 10 + (c - '0');
    number.fractionDigits = digits.size();
  }
  text = text.drop_front(pos);
  return number;
}

/// \p number times \p scale: the whole result and whether a fraction of a
/// unit was left over. None when the result does not fit in 64 bits.
std::optional<uint64_t> scaleNumber(const DecimalNumber &number, uint64_t scale,
                                    bool &inexact) {
  unsigned __int128 denominator = 1;
  for (unsigned i = 0; i < number.fractionDigits; ++i)
    denominator *= 10;
  unsigned __int128 fractionPart = number.fraction * scale;
  unsigned __int128 total = number.whole * scale + fractionPart / denominator;
  inexact = fractionPart % denominator != 0;
  if (total > UINT64_MAX)
    return std::nullopt;
  return static_cast<uint64_t>(total);
}

} // namespace

std::optional<uint64_t> parseTimeFemtoseconds(llvm::StringRef text) {
  std::optional<DecimalNumber> number = takeDecimalNumber(text);
  if (!number)
    return std::nullopt;
  uint64_t scale = llvm::StringSwitch<uint64_t>(text)
                       .Cases("", "fs", 1)
                       .Case("ps", 1000)
                       .Case("ns", 1000000)
                       .Case("us", 1000000000)
                       .Case("ms", 1000000000000)
                       .Case("s", 1000000000000000)
                       .Default(0);
  if (scale == 0)
    return std::nullopt;
  bool inexact = false;
  std::optional<uint64_t> femtoseconds = scaleNumber(*number, scale, inexact);
  if (inexact)
    return std::nullopt;
  return femtoseconds;
}

std::optional<uint64_t> parseByteSize(llvm::StringRef text) {
  std::optional<DecimalNumber> number = takeDecimalNumber(text);
  if (!number)
    return std::nullopt;
  uint64_t scale = llvm::StringSwitch<uint64_t>(text)
                       .Case("", 1)
                       .Case("K", uint64_t(1) << 10)
                       .Case("M", uint64_t(1) << 20)
                       .Case("G", uint64_t(1) << 30)
                       .Case("kB", 1000)
                       .Case("MB", 1000000)
                       .Case("GB", 1000000000)
                       .Default(0);
  if (scale == 0)
    return std::nullopt;
  bool inexact = false;
  return scaleNumber(*number, scale, inexact);
}

} // namespace drovn::ozra::runtime::impl
