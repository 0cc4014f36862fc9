//===- FormatIntegerTest.cpp - Digits, default widths and padding ---------===//
//
// Known cases of drovn::formatInteger, each checked on the fast paths and on
// the plain toString-based reference, so that a fault in either shows here
// and not only as a disagreement between the two.
//
//===----------------------------------------------------------------------===//

#include "format/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

/// A value of \p bitWidth bits written as decimal (with an optional minus
/// sign) or as hexadecimal after "0x".
llvm::APInt makeValue(unsigned bitWidth, const std::string &text) {
  // A width of 0 returns before the text is looked at, so the "0" in the zero-width rows of the
  // table is only a placeholder.
  if (bitWidth == 0)
    return llvm::APInt(0u, 0ull);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. A text such as "-0x1" does not match and would go to the decimal parser, so
  // negative values in the table have to be written in decimal.
  if (text.rfind("0x", 0) == 0)
    return llvm::APInt(bitWidth, llvm::StringRef(text).drop_front(2), 16);
  // The APInt parser takes the minus sign itself and stores two's complement: "-5" in 8 bits
  // becomes 0xfb. The sign is then no longer part of the value, and a row has to set isSigned to
  // get it back in the output.
  return llvm::APInt(bitWidth, text, 10);
}

// One row of the table below. Rows are filled by position, so the order of the fields is fixed by
// them; leftJustify and upperCase are neighbouring bools, and swapping them would still compile.
struct Case {
  unsigned bitWidth;
  std::string value;
  unsigned radix;
  bool isSigned;
  std::optional<int> width;
  char paddingChar;
  bool leftJustify;
  bool upperCase;
  // The whole output, padding and sign included, compared byte for byte.
  std::string expected;
};

// GoogleTest's PrintToString finds this operator through the namespace of Case and uses it to name
// the failing row; without it a struct is printed as raw bytes.
std::ostream &operator<<(std::ostream &os, const Case &c) {
  os << "i" << c.bitWidth << (c.isSigned ? " signed " : " unsigned ") << c.value
     << " radix " << c.radix << " width ";
  // An unset width gets a text of its own, so that it can be told apart from 0 and from negative
  // widths, which are separate cases in the table.
  if (c.width)
    os << *c.width;
  else
    os << "(none)";
  return os << " pad '" << c.paddingChar << "'"
            << (c.leftJustify ? " left" : "") << (c.upperCase ? " upper" : "");
}

// The argument is the number of pad bytes, not the field width: "42" in the 10-column field of a
// 32-bit unsigned decimal needs spaces(8).
std::string spaces(size_t n) { return std::string(n, ' '); }

// 10^300 has 301 digits and is below 2^999, so it fits 1000 bits signed as well as unsigned. The
// default decimal field there is 302 columns, which leaves one pad byte for the positive value and
// none once a minus sign is added. It must stay above Cases, because globals of one source file
// are initialised in order and the rows copy it.
const std::string TenPow300 = "1" + std::string(300, '0');

// Padding goes in front of the minus sign, even when the pad byte is '0': -5 in 8 signed bits has
// a 4-column field and 2 characters of text, giving "00-5". Radix 36 takes its default field from
// the decimal width: 200 is 5 * 36 + 20, so "5k", and the 3 columns of an 8-bit decimal make it "
// 5k". In radix 16 the sign has no column reserved, so the most negative 64-bit value prints 17
// characters in a 16-column field.
const std::vector<Case> Cases = {
    // Default widths by radix and bit width; a pad byte that is not a space
    // makes the width visible.
    {0, "0", 10, false, std::nullopt, '_', false, false, "0"},
    {0, "0", 10, true, std::nullopt, '_', false, false, "0"},
    {0, "0", 2, false, std::nullopt, '_', false, false, "0"},
    {0, "0", 8, false, std::nullopt, '_', false, false, "0"},
    {0, "0", 16, false, std::nullopt, '_', false, false, "0"},
    {1, "1", 10, false, std::nullopt, '_', false, false, "1"},
    {1, "0", 10, true, std::nullopt, '_', false, false, "_0"},
    {1, "-1", 10, true, std::nullopt, '_', false, false, "-1"},
    {1, "1", 16, false, std::nullopt, '_', false, false, "1"},
    {1, "-1", 2, true, std::nullopt, '_', false, false, "-1"},
    {8, "5", 10, false, std::nullopt, ' ', false, false, "  5"},
    {8, "5", 10, false, std::nullopt, '0', false, false, "005"},
    {8, "-5", 10, true, std::nullopt, ' ', false, false, "  -5"},
    {8, "-5", 10, true, std::nullopt, '0', false, false, "00-5"},
    {8, "-128", 10, true, std::nullopt, '0', false, false, "-128"},
    {8, "127", 10, true, std::nullopt, '0', false, false, "0127"},
    {8, "255", 10, false, std::nullopt, '0', false, false, "255"},
    {8, "5", 2, false, std::nullopt, '0', false, false, "00000101"},
    {8, "255", 8, false, std::nullopt, '0', false, false, "377"},
    {8, "10", 16, false, std::nullopt, '0', false, false, "0a"},
    {10, "5", 2, false, std::nullopt, '0', false, false, "0000000101"},
    {10, "8", 8, false, std::nullopt, '0', false, false, "0010"},
    {10, "10", 16, false, std::nullopt, '0', false, false, "00a"},
    {10, "7", 10, false, std::nullopt, '0', false, false, "0007"},
    {10, "-7", 10, true, std::nullopt, '0', false, false, "00-7"},
    {32, "42", 10, false, std::nullopt, ' ', false, false, spaces(8) + "42"},
    {32, "4294967295", 10, false, std::nullopt, ' ', false, false,
     "4294967295"},
    {32, "-2147483648", 10, true, std::nullopt, ' ', false, false,
     "-2147483648"},
    {32, "-1", 10, true, std::nullopt, ' ', false, false, spaces(9) + "-1"},
    {32, "0xdeadbeef", 16, false, std::nullopt, ' ', false, false, "deadbeef"},
    {32, "0xdeadbeef", 16, false, std::nullopt, ' ', false, true, "DEADBEEF"},
    {32, "1", 8, false, std::nullopt, '0', false, false, "00000000001"},
    {64, "0", 10, false, std::nullopt, ' ', false, false, spaces(19) + "0"},
    {64, "18446744073709551615", 10, false, std::nullopt, ' ', false, false,
     "18446744073709551615"},
    {64, "-9223372036854775808", 10, true, std::nullopt, ' ', false, false,
     "-9223372036854775808"},
    {64, "9223372036854775807", 10, true, std::nullopt, ' ', false, false,
     " 9223372036854775807"},
    {64, "0xffffffffffffffff", 16, false, std::nullopt, ' ', false, false,
     std::string(16, 'f')},
    {64, "1", 2, false, std::nullopt, '0', false, false,
     std::string(63, '0') + "1"},
    {64, "0x8000000000000000", 8, false, std::nullopt, '0', false, false,
     "1" + std::string(21, '0')},
    // A negative signed value in radix 16 is a minus sign and the digits of
    // the magnitude, not the bit pattern.
    {64, "-1", 16, true, std::nullopt, ' ', false, false, spaces(14) + "-1"},
    {16, "-255", 16, true, std::nullopt, ' ', false, false, " -ff"},
    {16, "-255", 16, true, std::nullopt, ' ', false, true, " -FF"},
    {64, "-9223372036854775808", 16, true, std::nullopt, ' ', false, false,
     "-8000000000000000"},
    // Wide values.
    {128, "340282366920938463463374607431768211455", 10, false, std::nullopt,
     ' ', false, false, "340282366920938463463374607431768211455"},
    {128, "-170141183460469231731687303715884105728", 10, true, std::nullopt,
     ' ', false, false, "-170141183460469231731687303715884105728"},
    {128, "18446744073709551616", 10, false, std::nullopt, '0', false, false,
     std::string(19, '0') + "18446744073709551616"},
    {128, "0x" + std::string(32, 'f'), 16, false, std::nullopt, ' ', false,
     true, std::string(32, 'F')},
    {128, "-1", 16, true, std::nullopt, ' ', false, false, spaces(30) + "-1"},
    {1000, TenPow300, 10, false, std::nullopt, ' ', false, false,
     " " + TenPow300},
    {1000, "-" + TenPow300, 10, true, std::nullopt, ' ', false, false,
     "-" + TenPow300},
    {1000, "0", 10, false, std::nullopt, ' ', false, false, spaces(301) + "0"},
    {1000, "0x8" + std::string(249, '0'), 16, false, std::nullopt, ' ', false,
     false, "8" + std::string(249, '0')},
    {1000, "0x8" + std::string(249, '0'), 8, false, std::nullopt, ' ', false,
     false, "1" + std::string(333, '0')},
    {1000, "1", 2, false, std::nullopt, '0', false, false,
     std::string(999, '0') + "1"},
    // Explicit widths: 0 turns padding off, a narrow width never cuts the
    // digits, a negative width means the default.
    {8, "5", 10, false, 0, '0', false, false, "5"},
    {64, "-1", 10, true, 0, '0', false, false, "-1"},
    {1000, TenPow300, 10, false, 0, ' ', false, false, TenPow300},
    {32, "123456", 10, false, 3, '0', false, false, "123456"},
    {8, "5", 10, false, -3, '0', false, false, "005"},
    {8, "5", 10, false, 6, '*', false, false, "*****5"},
    {8, "-5", 10, true, 6, '0', false, false, "0000-5"},
    {8, "255", 16, false, 5, '0', false, true, "000FF"},
    {32, "7", 10, false, 200, '.', false, false, std::string(199, '.') + "7"},
    // Left justification pads with spaces whatever the pad byte.
    {8, "5", 10, false, 6, '0', true, false, "5     "},
    {8, "-5", 10, true, std::nullopt, '0', true, false, "-5  "},
    {32, "7", 10, false, 200, '0', true, false, "7" + spaces(199)},
    {128, "-1", 16, true, std::nullopt, '0', true, false, "-1" + spaces(30)},
    // Radix 36 is accepted; other radixes are taken as 10.
    {8, "200", 36, false, std::nullopt, ' ', false, false, " 5k"},
    {8, "200", 36, false, std::nullopt, ' ', false, true, " 5K"},
    {70, "18446744073709551616", 36, false, std::nullopt, ' ', false, false,
     spaces(9) + "3w5e11264sgsg"},
    {8, "10", 7, false, std::nullopt, ' ', false, false, " 10"},
    {8, "10", 0, false, std::nullopt, ' ', false, false, " 10"},
};

TEST(FormatIntegerTest, KnownCases) {
  for (const Case &c : Cases) {
    // Attaches the row to any failure in this iteration. The checks below are EXPECT, so one bad
    // row does not keep the later ones from running.
    SCOPED_TRACE(::testing::PrintToString(c));
    llvm::APInt value = makeValue(c.bitWidth, c.value);
    std::string fast, reference;
    {
      // The inner block ends the stream's life before the string is compared, so text the stream
      // may still buffer has reached it by then.
      llvm::raw_string_ostream os(fast);
      drovn::formatInteger(os, value, c.radix, c.upperCase, c.leftJustify,
                           c.paddingChar, c.width, c.isSigned);
    }
    {
      llvm::raw_string_ostream os(reference);
      // The braces fill the specs by position, with upperCase before leftJustify, the reverse of
      // their order in Case.
      formatIntegerReference(os, value,
                             {c.radix, c.upperCase, c.leftJustify,
                              c.paddingChar, c.width, c.isSigned});
    }
    EXPECT_EQ(fast, c.expected);
    EXPECT_EQ(reference, c.expected);
  }
}

// Radixes 2, 8 and 16 need the bit width divided by 1, 3 or 4 bits per digit, rounded up, with no
// column for a sign: 10 bits in octal give 4. Decimal counts the digits of the largest magnitude,
// plus one column when signed. At width 0 decimal still gives 1, the others 0.
TEST(FormatIntegerTest, DefaultFieldWidths) {
  struct WidthCase {
    unsigned bitWidth;
    unsigned radix;
    bool isSigned;
    unsigned expected;
  };
  // The 64 and 65 bit rows sit where the sign matters differently: 2^63 has 19 digits, so signed
  // 64 bits need 20 columns, just as the 20 digits of 2^64 - 1 do, while 2^64 has 20 digits and
  // signed 65 bits need 21.
  const WidthCase widthCases[] = {
      {0, 2, false, 0},         {0, 8, false, 0},
      {0, 16, false, 0},        {0, 10, false, 1},
      {0, 10, true, 1},         {1, 10, false, 1},
      {1, 10, true, 2},         {1, 2, true, 1},
      {8, 10, false, 3},        {8, 10, true, 4},
      {10, 2, false, 10},       {10, 8, false, 4},
      {10, 16, false, 3},       {10, 16, true, 3},
      {32, 10, false, 10},      {32, 10, true, 11},
      {64, 10, false, 20},      {64, 10, true, 20},
      {64, 16, true, 16},       {65, 10, false, 20},
      {65, 10, true, 21},       {128, 10, false, 39},
      {128, 10, true, 40},      {1000, 10, false, 302},
      {1000, 10, true, 302},    {32767, 16, false, 8192},
      {32767, 8, false, 10923}, {32767, 10, false, 9864},
  };
  for (const WidthCase &c : widthCases) {
    SCOPED_TRACE(::testing::Message() << "i" << c.bitWidth << " radix "
                                      << c.radix << " signed " << c.isSigned);
    EXPECT_EQ(defaultFieldWidth(c.bitWidth, c.radix, c.isSigned), c.expected);
  }
}

/// The word-based entry, as print statements use it, must ignore whatever
/// lies above the bit width in the last word.
TEST(FormatIntegerTest, WordsAboveBitWidthAreIgnored) {
  struct WordsCase {
    // Least significant word first. There must be enough words for bitWidth, since the call below
    // passes no length.
    std::vector<uint64_t> words;
    unsigned bitWidth;
    unsigned radix;
    bool isSigned;
    std::string expected;
  };
  // With 65 bits only bit 0 of the second word counts, so {5, ~0} is 2^64 + 5 unsigned. Signed,
  // that bit is the sign and the value is 2^64 + 5 - 2^65, which is -(2^64 - 5), or
  // -fffffffffffffffb. In {0, 2} the one set bit is bit 65, just above the width, so the value is
  // zero.
  const WordsCase wordsCases[] = {
      {{~0ull}, 4, 10, false, "15"},
      {{~0ull}, 4, 10, true, "-1"},
      {{0xf0}, 4, 16, false, "0"},
      {{~0ull}, 0, 10, false, "0"},
      {{5, ~0ull}, 65, 16, false, "10000000000000005"},
      {{5, ~0ull}, 65, 16, true, "-fffffffffffffffb"},
      {{0, 2}, 65, 10, false, spaces(19) + "0"},
  };
  for (const WordsCase &c : wordsCases) {
    SCOPED_TRACE(::testing::Message() << "i" << c.bitWidth << " radix "
                                      << c.radix << " signed " << c.isSigned);
    std::string text;
    llvm::raw_string_ostream os(text);
    // Fields not set here keep their defaults, and the expected texts depend on them: the 19
    // spaces of the last row need the default width, right justification and a space as pad byte.
    IntegerFormatSpecs specs;
    specs.radix = c.radix;
    specs.isSigned = c.isSigned;
    formatIntegerWords(os, c.words.data(), c.bitWidth, specs);
    // The stream is still alive when the string is read, so it is flushed by hand here.
    os.flush();
    EXPECT_EQ(text, c.expected);
  }
}

} // namespace
