//===- FormatIntegerDifferentialTest.cpp - Fast paths against toString ----===//
//
// The word-wise conversions must write exactly what the plain path through
// llvm::APInt::toString writes, for every bit width, radix, sign, letter case
// and padding. Random values are drawn with a bias towards the places where
// such conversions go wrong: word boundaries, values with many leading zero
// words, the most negative value, and neighbours of powers of 10^19 (where a
// 19-digit chunk is all zeros or all nines).
//
//===----------------------------------------------------------------------===//

#include "format/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

constexpr unsigned MaxBitWidth = 5000;

class Generator {
public:
  explicit Generator(uint64_t seed) : rng(seed) {}

  uint64_t below(uint64_t bound) { return rng() % bound; }
  bool coin() { return rng() & 1; }

  unsigned bitWidth() {
    switch (below(4)) {
    case 0:
      return static_cast<unsigned>(below(131));
    case 1: {
      // Next to a word boundary.
      unsigned boundary =
          64 * static_cast<unsigned>(1 + below(MaxBitWidth / 64));
      return boundary - 1 + static_cast<unsigned>(below(3));
    }
    default:
      return static_cast<unsigned>(below(MaxBitWidth + 1));
    }
  }

  /// The words of a value of \p bitWidth bits; the bits above the width are
  /// filled with noise, as callers may leave them.
  std::vector<uint64_t> words(unsigned bitWidth) {
    size_t numWords = (bitWidth + 63) / 64;
    std::vector<uint64_t> result(numWords);
    switch (below(7)) {
    case 0: // All ones: the largest unsigned and -1 signed.
      for (uint64_t &w : result)
        w = ~0ull;
      break;
    case 1: // One bit: covers the most negative signed value.
      if (bitWidth) {
        unsigned bit =
            coin() ? bitWidth - 1 : static_cast<unsigned>(below(bitWidth));
        result[bit / 64] = 1ull << (bit % 64);
      }
      break;
    case 2: // A small value in a wide type.
      if (numWords)
        result[0] = rng() >> below(64);
      break;
    case 3: // Only the low words set.
      for (size_t i = 0, n = below(numWords + 1); i < n; ++i)
        result[i] = rng();
      break;
    case 4: // Long runs of zero and one bits.
      for (uint64_t &w : result)
        w = coin() ? 0 : ~0ull;
      break;
    default:
      for (uint64_t &w : result)
        w = rng();
      break;
    }
    if (numWords && bitWidth % 64)
      result.back() |= rng() << (bitWidth % 64);
    return result;
  }

  std::optional<int> width() {
    switch (below(6)) {
    case 0:
      return std::nullopt;
    case 1:
      return -1;
    case 2:
      return 0;
    case 3:
      return static_cast<int>(below(300));
    default:
      return static_cast<int>(below(30));
    }
  }

  char paddingChar() {
    static const char chars[] = {' ', '0', '*', '_'};
    return chars[below(sizeof(chars))];
  }

  unsigned radix() {
    static const unsigned radixes[] = {2, 8, 10, 16};
    return radixes[below(4)];
  }

private:
  std::mt19937_64 rng;
};

/// The settings of one comparison, as the print interpreter passes them.
using Formatting = IntegerFormatSpecs;

std::string describe(const llvm::APInt &value, const Formatting &f) {
  std::string text;
  llvm::raw_string_ostream os(text);
  os << "i" << value.getBitWidth() << " 0x";
  if (value.getBitWidth())
    os << llvm::toString(value, 16, false);
  os << " radix " << f.radix << (f.isSigned ? " signed" : " unsigned")
     << (f.upperCase ? " upper" : " lower")
     << (f.leftJustify ? " left" : " right") << " pad '" << f.paddingChar
     << "' width ";
  if (f.width)
    os << *f.width;
  else
    os << "(none)";
  return os.str();
}

std::string viaReference(const llvm::APInt &value, const Formatting &f) {
  std::string text;
  llvm::raw_string_ostream os(text);
  formatIntegerReference(os, value, f);
  return os.str();
}

std::string viaAPInt(const llvm::APInt &value, const Formatting &f) {
  std::string text;
  llvm::raw_string_ostream os(text);
  drovn::formatInteger(os, value, f.radix, f.upperCase, f.leftJustify,
                       f.paddingChar, f.width, f.isSigned);
  return os.str();
}

std::string viaWords(const std::vector<uint64_t> &words, unsigned bitWidth,
                     const Formatting &f) {
  std::string text;
  llvm::raw_string_ostream os(text);
  formatIntegerWords(os, words.data(), bitWidth, f);
  return os.str();
}

llvm::APInt toAPInt(const std::vector<uint64_t> &words, unsigned bitWidth) {
  if (bitWidth == 0)
    return llvm::APInt(0u, 0ull);
  return llvm::APInt(bitWidth, words);
}

/// Compares all three entries on one value; returns false on a mismatch.
bool agree(const std::vector<uint64_t> &words, unsigned bitWidth,
           const Formatting &f) {
  llvm::APInt value = toAPInt(words, bitWidth);
  std::string expected = viaReference(value, f);
  std::string fromAPInt = viaAPInt(value, f);
  std::string fromWords = viaWords(words, bitWidth, f);
  EXPECT_EQ(fromAPInt, expected) << describe(value, f);
  EXPECT_EQ(fromWords, expected) << describe(value, f);
  return fromAPInt == expected && fromWords == expected;
}

TEST(FormatIntegerDifferentialTest, RandomValuesMatchReference) {
  const uint64_t seed = 0x5eed0f0a7ull;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  Generator gen(seed);
  int mismatches = 0;
  for (int i = 0; i < 20000 && mismatches < 10; ++i) {
    unsigned bitWidth = gen.bitWidth();
    std::vector<uint64_t> words = gen.words(bitWidth);
    Formatting f{gen.radix(),       gen.coin(),  gen.coin(),
                 gen.paddingChar(), gen.width(), gen.coin()};
    if (!agree(words, bitWidth, f))
      ++mismatches;
  }
}

/// Values next to powers of 10^19 make the 19-digit chunks all zeros or all
/// nines, and the leading chunk short.
TEST(FormatIntegerDifferentialTest, NeighboursOfPowersOfTenPow19) {
  Generator gen(0xc0ffee);
  const unsigned widths[] = {64, 65, 127, 128, 129, 640, 4096};
  for (unsigned bitWidth : widths) {
    llvm::APInt tenPow19(bitWidth, 10000000000000000000ull);
    llvm::APInt power(bitWidth, 1);
    // 10^19 is about 2^63.1; go one power past the width, where
    // the powers wrap around.
    for (unsigned k = 0; k * 63 <= bitWidth + 63; ++k) {
      for (int delta = -1; delta <= 1; ++delta) {
        llvm::APInt value = power + llvm::APInt(bitWidth, delta, true);
        std::vector<uint64_t> words(value.getRawData(),
                                    value.getRawData() + value.getNumWords());
        for (unsigned radix : {10u, 16u}) {
          for (bool isSigned : {false, true}) {
            Formatting f{radix, gen.coin(),  gen.coin(),
                         '0',   gen.width(), isSigned};
            agree(words, bitWidth, f);
          }
        }
      }
      power *= tenPow19;
    }
  }
}

} // namespace
