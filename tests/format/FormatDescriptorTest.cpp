//===- FormatDescriptorTest.cpp - Print statements through the C entry ----===//
//
// Calls the exported ozraRuntimeIR_format of the shared library with real C
// variadic arguments, as generated code does, in a child process whose
// standard output goes to a file; what llvm::outs() held is read back once
// the child has exited.
//
//===----------------------------------------------------------------------===//

#include "drovn/OzraRuntime.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

OzraFormatDescriptor endEntry() {
  OzraFormatDescriptor d;
  std::memset(&d, 0, sizeof(d));
  d.kind = OzraFormatEnd;
  return d;
}

OzraFormatDescriptor stringEntry(uint64_t length) {
  OzraFormatDescriptor d = endEntry();
  d.kind = OzraFormatString;
  d.payload.string.length = length;
  return d;
}

/// \p size bytes of \p text, then NULs up to the end of the entry.
OzraFormatDescriptor inlineEntry(const char *text, size_t size) {
  OzraFormatDescriptor d = endEntry();
  d.kind = OzraFormatInlineString;
  std::memcpy(d.payload.text, text, size);
  return d;
}

OzraFormatDescriptor integerEntry(int16_t bitWidth, int16_t minWidth,
                                  int8_t radix, bool isSigned = false,
                                  char paddingChar = ' ',
                                  bool leftJustify = false,
                                  bool upperCase = false) {
  OzraFormatDescriptor d = endEntry();
  d.kind = OzraFormatInteger;
  d.payload.integer.bitWidth = bitWidth;
  d.payload.integer.minWidth = minWidth;
  d.payload.integer.radix = radix;
  d.payload.integer.paddingChar = paddingChar;
  d.payload.integer.leftJustify = leftJustify;
  d.payload.integer.upperCase = upperCase;
  d.payload.integer.isSigned = isSigned;
  return d;
}

OzraFormatDescriptor charEntry() {
  OzraFormatDescriptor d = endEntry();
  d.kind = OzraFormatChar;
  return d;
}

/// An entry of an unknown kind whose payload would read as an integer entry.
OzraFormatDescriptor unknownEntry(uint64_t kind) {
  OzraFormatDescriptor d = integerEntry(8, -1, 10);
  d.kind = kind;
  return d;
}

/// Runs \p body in a child and returns what it printed on standard output;
/// the child must end normally and write nothing to standard error.
std::string printed(const std::function<void()> &body) {
  ozra_test::ChildResult result = ozra_test::runInChild(body);
  EXPECT_TRUE(result.exitedNormally) << "wait status " << result.status;
  EXPECT_EQ(result.err, "");
  return result.out;
}

TEST(FormatDescriptorTest, EndAloneWritesNothing) {
  const OzraFormatDescriptor fmt[] = {endEntry()};
  EXPECT_EQ(printed([&] { ozraRuntimeIR_format(fmt); }), "");
}

TEST(FormatDescriptorTest, StringWritesItsBytesAsTheyAre) {
  const OzraFormatDescriptor fmt[] = {stringEntry(5), endEntry()};
  EXPECT_EQ(printed([&] { ozraRuntimeIR_format(fmt, "a\0b\0cdef"); }),
            std::string("a\0b\0c", 5));
}

TEST(FormatDescriptorTest, EmptyStringStillTakesItsOperand) {
  const OzraFormatDescriptor fmt[] = {stringEntry(0), integerEntry(8, -1, 10),
                                      endEntry()};
  uint64_t word = 42;
  EXPECT_EQ(printed([&] { ozraRuntimeIR_format(fmt, "ignored", &word); }),
            " 42");
}

TEST(FormatDescriptorTest, InlineStrings) {
  const OzraFormatDescriptor fmt[] = {inlineEntry("<", 1), inlineEntry("", 0),
                                      inlineEntry("abcdefghijklmno", 15),
                                      inlineEntry(">", 1), endEntry()};
  EXPECT_EQ(printed([&] { ozraRuntimeIR_format(fmt); }), "<abcdefghijklmno>");
}

TEST(FormatDescriptorTest, CharWritesTheLowByte) {
  const OzraFormatDescriptor fmt[] = {charEntry(), charEntry(), charEntry(),
                                      endEntry()};
  EXPECT_EQ(printed([&] { ozraRuntimeIR_format(fmt, 321, -1, 0); }),
            std::string("A\xff\0", 3));
}

TEST(FormatDescriptorTest, IntegerWordCounts) {
  const uint64_t ones = ~0ull;
  const uint64_t twoWords[] = {1, 1};
  const uint64_t noisyTop[] = {5, ~0ull};
  const OzraFormatDescriptor fmt[] = {
      integerEntry(64, -1, 10),       inlineEntry("|", 1),
      integerEntry(64, -1, 10, true), inlineEntry("|", 1),
      integerEntry(65, -1, 10),       inlineEntry("|", 1),
      integerEntry(65, -1, 16),       inlineEntry("|", 1),
      integerEntry(65, 0, 16, true),  endEntry()};
  EXPECT_EQ(printed([&] {
              ozraRuntimeIR_format(fmt, &ones, &ones, twoWords, noisyTop,
                                   noisyTop);
            }),
            "18446744073709551615|                  -1|18446744073709551617|"
            "10000000000000005|-fffffffffffffffb");
}

TEST(FormatDescriptorTest, IntegerBitsAboveTheWidthAreIgnored) {
  const uint64_t ones = ~0ull;
  const OzraFormatDescriptor fmt[] = {
      integerEntry(4, -1, 10),       inlineEntry("|", 1),
      integerEntry(4, -1, 10, true), inlineEntry("|", 1),
      integerEntry(4, -1, 2),        endEntry()};
  EXPECT_EQ(printed([&] { ozraRuntimeIR_format(fmt, &ones, &ones, &ones); }),
            "15|-1|1111");
}

TEST(FormatDescriptorTest, ZeroWidthIntegerReadsNoWords) {
  // A null pointer: reading a word would crash the child.
  const OzraFormatDescriptor fmt[] = {
      integerEntry(0, -1, 10), inlineEntry("|", 1), integerEntry(0, -1, 16),
      inlineEntry("|", 1), endEntry()};
  EXPECT_EQ(printed([&] {
              ozraRuntimeIR_format(fmt, static_cast<const uint64_t *>(nullptr),
                                   static_cast<const uint64_t *>(nullptr));
            }),
            "0|0|");
}

TEST(FormatDescriptorTest, IntegerFieldsReachTheFormatter) {
  const uint64_t five = 5, minusFive = static_cast<uint64_t>(-5);
  const uint64_t value = 0xbeef;
  const OzraFormatDescriptor fmt[] = {
      integerEntry(8, -1, 10, false, '0'),
      inlineEntry("|", 1),
      integerEntry(8, 0, 10, false, '0'),
      inlineEntry("|", 1),
      integerEntry(8, -1, 10, true, '0'),
      inlineEntry("|", 1),
      integerEntry(8, 6, 10, true, '0', /*leftJustify=*/true),
      inlineEntry("|", 1),
      integerEntry(16, 6, 16, false, '*', false, /*upperCase=*/true),
      inlineEntry("|", 1),
      integerEntry(16, -1, 8),
      inlineEntry("|", 1),
      integerEntry(16, -1, 2),
      endEntry()};
  EXPECT_EQ(printed([&] {
              ozraRuntimeIR_format(fmt, &five, &five, &minusFive, &minusFive,
                                   &value, &value, &value);
            }),
            "005|5|00-5|-5    |**BEEF|137357|1011111011101111");
}

TEST(FormatDescriptorTest, UnknownKindsAreSkippedWithoutAnOperand) {
  const uint64_t one = 1, two = 2;
  const OzraFormatDescriptor fmt[] = {
      integerEntry(8, 0, 10), unknownEntry(7), integerEntry(8, 0, 10),
      // Only the full 64-bit kind counts: this is not an Integer entry.
      unknownEntry((1ull << 32) | OzraFormatInteger), endEntry()};
  EXPECT_EQ(printed([&] { ozraRuntimeIR_format(fmt, &one, &two); }), "12");
}

TEST(FormatDescriptorTest, SegmentsInOrderWithoutFlush) {
  const uint64_t value = 1234;
  const OzraFormatDescriptor fmt[] = {stringEntry(6), integerEntry(32, 0, 10),
                                      inlineEntry(" cycles", 7), charEntry(),
                                      endEntry()};
  ozra_test::ChildResult result = ozra_test::runInChild([&] {
    ozraRuntimeIR_format(fmt, "after ", &value, '\n');
    // The text must still sit in the stream's buffer: nothing has reached
    // the file before the process exits.
    struct stat st;
    fstat(1, &st);
    std::fprintf(stderr, "%lld", static_cast<long long>(st.st_size));
  });
  EXPECT_TRUE(result.exitedNormally) << result.describe();
  EXPECT_EQ(result.err, "0");
  EXPECT_EQ(result.out, "after 1234 cycles\n");
}

/// A call's text is collected before it is written: short text in a buffer
/// of the call, longer text in storage of the thread. Texts on both sides of
/// that buffer's size, in one piece or in many, come out whole and in order.
TEST(FormatDescriptorTest, TextsOfAnyLengthComeOutWhole) {
  std::vector<std::string> texts;
  for (size_t length : {0, 1, 1023, 1024, 1025, 2047, 2049, 5000, 70000}) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
      text += char('a' + (i * 7 + length) % 26);
    texts.push_back(text);
  }
  std::string out = printed([&] {
    for (const std::string &text : texts) {
      // The text as one String.
      OzraFormatDescriptor whole[] = {stringEntry(text.size()), endEntry()};
      ozraRuntimeIR_format(whole, text.data());
      // The same text as inline pieces of 15 bytes, and a Char.
      std::vector<OzraFormatDescriptor> pieces;
      for (size_t at = 0; at < text.size(); at += 15)
        pieces.push_back(inlineEntry(text.data() + at,
                                     std::min<size_t>(15, text.size() - at)));
      pieces.push_back(charEntry());
      pieces.push_back(endEntry());
      ozraRuntimeIR_format(pieces.data(), '|');
    }
  });
  std::string expected;
  for (const std::string &text : texts)
    expected += text + text + "|";
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_EQ(out, expected);
}

} // namespace
