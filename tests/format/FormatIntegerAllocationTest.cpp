//===- FormatIntegerAllocationTest.cpp - No heap for ordinary integers ----===//
//
// Print statements format integers of up to 64 bits without touching the
// heap. This binary is linked with malloc, calloc and realloc wrapped and
// with its own operator new, so that every allocation made by the library
// and by LLVM Support is counted while a counter is armed.
//
//===----------------------------------------------------------------------===//

#include "drovn/OzraRuntime.h"
#include "format/FormatInteger.h"

#include "ChildProcess.h"

#include "llvm/ADT/APInt.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/raw_ostream.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

using ozra_test::AllocationCounter;

using namespace drovn::ozra::runtime::impl;

namespace {

struct Shape {
  unsigned bitWidth;
  unsigned radix;
  bool isSigned;
  std::optional<int> width;
  bool leftJustify;
};

const Shape Shapes[] = {
    {1, 10, true, std::nullopt, false},
    {8, 10, false, std::nullopt, false},
    {8, 16, true, 40, true},
    {32, 10, true, std::nullopt, false},
    {32, 2, false, 0, false},
    {63, 8, true, std::nullopt, false},
    {64, 10, true, std::nullopt, false},
    {64, 16, false, 100, false},
    {64, 2, false, std::nullopt, true},
    {64, 10, false, 120, true},
};

/// The low \p bitWidth bits of \p bits.
llvm::APInt valueOf(unsigned bitWidth, uint64_t bits) {
  uint64_t mask = bitWidth == 64 ? ~0ull : (1ull << bitWidth) - 1;
  return llvm::APInt(bitWidth, bits & mask);
}

TEST(FormatIntegerAllocationTest, WordPathAllocatesNothing) {
  const uint64_t patterns[] = {0, 1, ~0ull, 0x8000000000000000ull,
                               0x0123456789abcdefull};
  llvm::SmallString<8192> fast, reference;
  llvm::raw_svector_ostream fastOS(fast), referenceOS(reference);
  long count;
  {
    AllocationCounter counter;
    for (const Shape &s : Shapes)
      for (uint64_t bits : patterns)
        for (bool upperCase : {false, true})
          drovn::formatInteger(fastOS, valueOf(s.bitWidth, bits), s.radix,
                               upperCase, s.leftJustify, '0', s.width,
                               s.isSigned);
    count = counter.count();
  }
  EXPECT_EQ(count, 0);
  // The text written without allocating must also be the right text.
  for (const Shape &s : Shapes)
    for (uint64_t bits : patterns)
      for (bool upperCase : {false, true})
        formatIntegerReference(
            referenceOS, valueOf(s.bitWidth, bits),
            {s.radix, upperCase, s.leftJustify, '0', s.width, s.isSigned});
  EXPECT_EQ(fast.str(), reference.str());
}

/// The counter must see allocations where there are some, or the test above
/// would pass whatever the library does.
TEST(FormatIntegerAllocationTest, CounterSeesWideValues) {
  llvm::APInt wide = llvm::APInt::getAllOnes(4096);
  llvm::SmallString<8192> text;
  llvm::raw_svector_ostream os(text);
  long count;
  {
    AllocationCounter counter;
    drovn::formatInteger(os, wide, 10, false, false, ' ', std::nullopt, false);
    count = counter.count();
  }
  EXPECT_GT(count, 0);
}

TEST(FormatIntegerAllocationTest, PrintEntryAllocatesNothingOnceTheStreamIsUp) {
  const uint64_t words[] = {0xfedcba9876543210ull, 42};
  OzraFormatDescriptor fmt[4] = {};
  fmt[0].kind = OzraFormatInteger;
  fmt[0].payload.integer = {64, -1, 10, ' ', false, false, true, {}};
  fmt[1].kind = OzraFormatInteger;
  fmt[1].payload.integer = {64, 30, 16, '0', false, true, false, {}};
  fmt[2].kind = OzraFormatChar;
  fmt[3].kind = OzraFormatEnd;
  ozra_test::ChildResult result = ozra_test::runInChild([&] {
    // The first call gives llvm::outs() its buffer.
    ozraRuntimeIR_format(fmt, &words[0], &words[0], '\n');
    long count;
    {
      AllocationCounter counter;
      for (int i = 0; i < 100; ++i)
        ozraRuntimeIR_format(fmt, &words[0], &words[1], '\n');
      count = counter.count();
    }
    std::fprintf(stderr, "%ld", count);
  });
  ASSERT_TRUE(result.exitedNormally) << result.describe();
  EXPECT_EQ(result.err, "0");
  const std::string negative = "  -81985529216486896";
  std::string expected = negative + std::string(14, '0') + "FEDCBA9876543210\n";
  for (int i = 0; i < 100; ++i)
    expected += negative + std::string(28, '0') + "2A\n";
  EXPECT_EQ(result.out, expected);
}

/// Text longer than a call's own buffer moves on into storage that the
/// thread keeps: once it has printed such a text, the next ones allocate
/// nothing either.
TEST(FormatIntegerAllocationTest, LongTextsAllocateNothingOnceTheThreadHasOne) {
  const std::string text(3000, 't');
  const uint64_t value = 77;
  OzraFormatDescriptor fmt[4] = {};
  fmt[0].kind = OzraFormatString;
  fmt[0].payload.string.length = text.size();
  fmt[1].kind = OzraFormatInteger;
  fmt[1].payload.integer = {64, -1, 10, ' ', false, false, false, {}};
  fmt[2].kind = OzraFormatChar;
  fmt[3].kind = OzraFormatEnd;
  ozra_test::ChildResult result = ozra_test::runInChild([&] {
    ozraRuntimeIR_format(fmt, text.data(), &value, '\n');
    long count;
    {
      AllocationCounter counter;
      for (int i = 0; i < 100; ++i)
        ozraRuntimeIR_format(fmt, text.data(), &value, '\n');
      count = counter.count();
    }
    std::fprintf(stderr, "%ld", count);
  });
  ASSERT_TRUE(result.exitedNormally);
  EXPECT_EQ(result.err, "0");
  std::string line = text + std::string(18, ' ') + "77\n";
  std::string expected;
  for (int i = 0; i < 101; ++i)
    expected += line;
  EXPECT_EQ(result.out, expected);
}

} // namespace
