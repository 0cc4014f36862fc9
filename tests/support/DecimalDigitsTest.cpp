//===- DecimalDigitsTest.cpp - Counting and writing decimal digits --------===//
//
// The digit count and the backward writer against the standard library's
// decimal text, at every power of ten and of two and on either side of it,
// where a table lookup by bit length can be off by one, and on random
// values of every bit length.
//
//===----------------------------------------------------------------------===//

#include "support/DecimalDigits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

/// Values around every power of ten and of two, the ends of the range and
/// random values of every bit length.
std::vector<uint64_t> valuesToCheck() {
  std::vector<uint64_t> values = {0, 1, 9, 10, ~uint64_t(0), ~uint64_t(0) - 1};
  uint64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits, power *= 10)
    values.insert(values.end(), {power - 1, power, power + 1});
  values.insert(values.end(), {power - 1, power, power + 1});
  for (unsigned bit = 0; bit < 64; ++bit) {
    uint64_t p = uint64_t(1) << bit;
    values.insert(values.end(), {p - 1, p, p + 1, p | (p - 1)});
  }
  std::mt19937_64 rng(17);
  for (unsigned bits = 1; bits <= 64; ++bits)
    for (int i = 0; i < 200; ++i)
      values.push_back((rng() >> (64 - bits)) | (uint64_t(1) << (bits - 1)));
  return values;
}

TEST(DecimalDigits, CountAndTextMatchTheStandardLibrary) {
  for (uint64_t value : valuesToCheck()) {
    SCOPED_TRACE(value);
    std::string expected = std::to_string(value);
    EXPECT_EQ(decimalDigits(value), expected.size());

    // The digits end right before `end`; nothing before the first is
    // touched.
    char buffer[24];
    std::memset(buffer, '#', sizeof(buffer));
    char *end = buffer + sizeof(buffer) - 1;
    char *begin = writeDecimalBackwards(end, value);
    EXPECT_EQ(std::string(begin, end), expected);
    EXPECT_EQ(std::string(buffer, begin), std::string(begin - buffer, '#'));
  }
}

} // namespace
