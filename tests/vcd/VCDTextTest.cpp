//===- VCDTextTest.cpp - Identifier codes, value lines, time lines --------===//

#include "vcd/VCDText.h"

#include "ValueBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace drovn::ozra::runtime::impl;

namespace {

TEST(VCDSignalId, CodesOfSelectedIndices) {
  struct Case {
    uint64_t index;
    std::string chars;
  };
  const Case cases[] = {
      {0, "\x21"},
      {1, "\x22"},
      {2, "\x23"},
      {93, "\x7E"},
      {94, "\x21\x22"},
      {95, "\x22\x22"},
      {187, "\x7E\x22"},
      {188, "\x21\x23"},
      {8835, "\x7E\x7E"},
      {8836, "\x21\x21\x22"},
      {830583, "\x7E\x7E\x7E"},
      {830584, "\x21\x21\x21\x22"},
      {18446744073709551615ull, "\x68\x51\x71\x6A\x2D\x26\x3F\x33\x33\x41"},
  };
  for (const Case &c : cases) {
    VCDSignalId id(c.index);
    EXPECT_EQ(id.length, c.chars.size()) << c.index;
    EXPECT_EQ(std::string(id.chars), c.chars) << c.index;
    for (size_t i = id.length; i < sizeof(id.chars); ++i)
      EXPECT_EQ(id.chars[i], 0) << c.index << " place " << i;
  }
}

TEST(VCDSignalId, NeighbouringIndicesHaveDistinctCodes) {
  // Around every change of code length, and a stretch of ordinary indices.
  std::set<std::string> seen;
  auto add = [&](uint64_t index) {
    VCDSignalId id(index);
    EXPECT_TRUE(seen.insert(id.str().str()).second) << index;
  };
  for (uint64_t i = 0; i < 20000; ++i)
    add(i);
  for (uint64_t base : {830584ull - 100, 78074896ull - 100})
    for (uint64_t i = base; i < base + 200; ++i)
      add(i);
}

/// The value line as the format defines it, one bit at a time.
std::string referenceValueLine(const VCDSignalTableEntry &entry,
                               const uint8_t *value) {
  std::string line;
  uint32_t width = entry.typeBits;
  if (width >= 2)
    line += 'b';
  line += ozra_test::bitsOf(value, width);
  if (width >= 2)
    line += ' ';
  line += entry.id.str();
  line += '\n';
  return line;
}

VCDSignalTableEntry makeEntry(uint64_t index, uint32_t width) {
  OzraTraceTap tap{};
  tap.stateOffset = 8;
  tap.typeBits = width;
  return VCDSignalTableEntry(index, tap);
}

/// Runs the fast writer on a buffer with guard bytes around the room it may
/// use, and checks that it stayed inside and returned the line's end.
std::string fastValueLine(const VCDSignalTableEntry &entry,
                          const uint8_t *value) {
  size_t room = size_t(entry.lineLength()) + ValueLineSlack;
  std::vector<char> out(room + 32, '\x55');
  char *end = writeValueLine(out.data() + 16, entry, value);
  EXPECT_EQ(uint64_t(end - (out.data() + 16)), entry.lineLength());
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(out[i], '\x55') << "wrote before the line";
    EXPECT_EQ(out[16 + room + i], '\x55') << "wrote past the slack";
  }
  return std::string(out.data() + 16, end);
}

TEST(VCDValueLine, Widths) {
  struct Case {
    uint32_t width;
    uint64_t index;
    std::vector<uint8_t> bytes;
    std::string line;
  };
  std::vector<uint8_t> wide(125, 0xFF);
  wide[124] = 0x7F; // bit 999 clear
  wide[0] = 0xFE;   // bit 0 clear
  const Case cases[] = {
      {0, 0, {}, "!\n"},
      {0, 94, {}, "!\"\n"},
      {1, 0, {0x01}, "1!\n"},
      {1, 0, {0xFE}, "0!\n"},
      {3, 2, {0x05}, "b101 #\n"},
      {3, 2, {0xFD}, "b101 #\n"},
      {9, 1, {0x01, 0x01}, "b100000001 \"\n"},
      {9, 1, {0x01, 0xFE}, "b000000001 \"\n"},
      {64,
       93,
       {0x01, 0, 0, 0, 0, 0, 0, 0x80},
       "b1" + std::string(62, '0') + "1 ~\n"},
      {65,
       0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0x01},
       "b1" + std::string(64, '0') + " !\n"},
      {65,
       0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
       "b0" + std::string(64, '1') + " !\n"},
      {1000, 830584, wide, "b0" + std::string(998, '1') + "0 !!!\"\n"},
  };
  for (const Case &c : cases) {
    VCDSignalTableEntry entry = makeEntry(c.index, c.width);
    EXPECT_EQ(entry.lineLength(), c.line.size()) << c.width;
    EXPECT_EQ(fastValueLine(entry, c.bytes.data()), c.line) << c.width;
  }
}

TEST(VCDValueLine, FastWriterMatchesBitByBitWriter) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    uint32_t width;
    switch (rng() % 4) {
    case 0:
      width = uint32_t(rng() % 17);
      break;
    case 1:
      width = uint32_t(rng() % 130);
      break;
    default:
      width = uint32_t(rng() % 1100);
      break;
    }
    uint64_t index = rng() >> (rng() % 64);
    VCDSignalTableEntry entry = makeEntry(index, width);
    // Random bytes, including those above the width in the last byte.
    std::vector<uint8_t> bytes(entry.numValueBytes() + 1);
    for (uint8_t &b : bytes)
      b = uint8_t(rng());
    ASSERT_EQ(fastValueLine(entry, bytes.data()),
              referenceValueLine(entry, bytes.data()))
        << "width " << width << " index " << index;
  }
}

TEST(VCDTimeLine, UnsignedDecimal) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "#0\n"},
      {7, "#7\n"},
      {10, "#10\n"},
      {1000000, "#1000000\n"},
      {9223372036854775808ull, "#9223372036854775808\n"},
      {18446744073709551615ull, "#18446744073709551615\n"},
  };
  for (const auto &[time, line] : cases) {
    // The writer is given exactly the room it asks for, and must write
    // nothing past the line.
    char room[MaxTimeLineLength + 1];
    std::memset(room, '?', sizeof(room));
    char *end = writeTimeLine(room, time);
    EXPECT_EQ(std::string(room, end), line);
    EXPECT_LE(size_t(end - room), MaxTimeLineLength);
    EXPECT_TRUE(std::all_of(end, room + sizeof(room), [](char c) {
      return c == '?';
    })) << time;
  }
}

TEST(VCDBufferTextBound, CoversBuffersOfEveryTap) {
  // The worst case of a tap is a buffer holding nothing but its records,
  // each followed by a marker with the longest time. The bound must cover
  // that buffer for every tap and every capacity, with the opening time
  // line and the slack on top.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<VCDSignalTableEntry> table;
    size_t numTaps = 1 + rng() % 12;
    for (size_t i = 0; i < numTaps; ++i) {
      uint32_t width = uint32_t(rng() % 4 == 0 ? rng() % 700 : rng() % 70);
      table.push_back(makeEntry(rng() >> (rng() % 64), width));
    }
    uint32_t capacity = uint32_t(1 + rng() % 64);
    size_t bound = maxBufferTextSize(table, capacity);
    for (const VCDSignalTableEntry &entry : table) {
      uint64_t recordWords = 1 + traceValueWords(entry.typeBits);
      uint64_t records = capacity / recordWords;
      uint64_t text = MaxTimeLineLength +
                      records * (entry.lineLength() + MaxTimeLineLength);
      EXPECT_LE(text + ValueLineSlack, bound)
          << "width " << entry.typeBits << " capacity " << capacity;
    }
  }
}

} // namespace
