//===- VCDBufferTextTest.cpp - The text of a trace buffer, fast and plain -===//
//
// writeBufferText takes many shortcuts: per-kind loops, a clamped tap index
// instead of a bounds check, unchecked record lengths away from the end of
// the buffer, markers handled between runs of records, stores past the end
// of the text, SIMD bit expansion, in two builds (baseline and AVX2). Here
// each build it runs on this processor is compared with a plain writer
// built on the shared reader of trace records, one record and one bit at a
// time, over random tables and buffers, well-formed and malformed.
//
//===----------------------------------------------------------------------===//

#include "vcd/VCDBufferText.h"
#include "support/ByteBuffer.h"
#include "trace/TraceBuffer.h"
#include "trace/TraceRecords.h"
#include "vcd/VCDText.h"

#include "ValueBits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

using TextLoop = char *(*)(char *, const TraceBuffer &,
                           const VCDRecordFormatTable &, int64_t &, bool &,
                           bool, const VCDTextWindow *, VCDTextLimit *);

/// The builds of the loop that this processor runs: the one for every
/// processor, and the AVX2 one where it can.
std::vector<std::pair<const char *, TextLoop>> textLoops() {
  std::vector<std::pair<const char *, TextLoop>> loops = {
      {"baseline", detail::writeBufferTextBaseline}};
  if (detail::hasAVX2TextLoop())
    loops.emplace_back("AVX2", detail::writeBufferTextAVX2);
  return loops;
}

/// The value line, one bit at a time.
std::string plainValueLine(const VCDSignalTableEntry &entry,
                           const uint64_t *value) {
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

std::string plainTimeLine(uint64_t time) {
  return "#" + std::to_string(time) + "\n";
}

/// The text of a buffer as the shared reader of trace records sees it: a
/// record at a time, one bit at a time.
std::string plainBufferText(const TraceBuffer &buffer,
                            const std::vector<VCDSignalTableEntry> &table,
                            int64_t &workerStep, bool &malformed,
                            const std::vector<bool> &written) {
  std::vector<uint32_t> widths;
  for (const VCDSignalTableEntry &entry : table)
    widths.push_back(entry.typeBits);
  std::string text;
  bool ok = readTraceBuffer(
      buffer, widths, workerStep,
      [&](uint64_t time) { text += plainTimeLine(time); },
      [&](uint64_t tap, const uint64_t *value) {
        if (written[tap])
          text += plainValueLine(table[tap], value);
      });
  if (!ok)
    malformed = true;
  return text;
}

uint32_t randomWidth(std::mt19937_64 &rng) {
  static const uint32_t Common[] = {0,  1,  1,  2,  7,  8,  8,  9,  15,  16, 17,
                                    31, 32, 33, 48, 49, 63, 64, 65, 128, 129};
  switch (rng() % 4) {
  case 0:
  case 1:
    return Common[rng() % (sizeof(Common) / sizeof(Common[0]))];
  case 2:
    return uint32_t(rng() % 70);
  default:
    return uint32_t(rng() % 1100);
  }
}

/// A table whose entries carry codes of every length: the code comes from
/// an index of any size, not from the entry's place. Half of the tables
/// are mostly of 1-bit or mostly of 8-bit taps, so that records of those
/// come four and more in a row, as the loops that take four at a time
/// need, with other taps among them.
std::vector<VCDSignalTableEntry> randomTable(std::mt19937_64 &rng) {
  std::vector<VCDSignalTableEntry> table;
  size_t numTaps = 1 + rng() % 24;
  uint32_t mainWidth = rng() % 2 ? 0 : rng() % 2 ? 1 : 8;
  for (size_t i = 0; i < numTaps; ++i) {
    OzraTraceTap tap{};
    tap.typeBits = mainWidth && rng() % 8 ? mainWidth : randomWidth(rng);
    uint64_t index = rng() % 3 == 0 ? i : rng() >> (rng() % 64);
    table.emplace_back(index, tap);
  }
  return table;
}

/// A buffer of records of \p table's taps, with markers at record ends.
/// Some buffers go wrong: a tap index beyond the table, a last record cut
/// short, markers that fall inside a record, repeat an offset or lie beyond
/// the words.
TraceBuffer randomBuffer(std::mt19937_64 &rng,
                         const std::vector<VCDSignalTableEntry> &table,
                         uint32_t capacity) {
  TraceBuffer buffer(capacity);
  bool spoil = rng() % 4 == 0;
  uint32_t size = 0;
  uint64_t time = rng() % 3 == 0 ? rng() : rng() % 1000;
  while (size < capacity) {
    size_t tap = rng() % table.size();
    uint64_t recordWords = 1 + traceValueWords(table[tap].typeBits);
    if (recordWords > capacity - size) {
      if (spoil && rng() % 2) {
        // A record that runs past the words handed over.
        buffer.words[size++] = tap;
        while (size < capacity)
          buffer.words[size++] = rng();
      }
      break;
    }
    buffer.words[size] = tap;
    if (spoil && rng() % 40 == 0) {
      // Indices just past the taps fall into the padding of the tables
      // that the four-at-a-time loops index.
      const uint64_t Bad[] = {
          table.size(), table.size() + 1,
          ~uint64_t(0), uint64_t(1) << 63,
          rng(),        table.size() + rng() % (table.size() + 1)};
      buffer.words[size] = Bad[rng() % 6] | (rng() % 2 ? table.size() : 0);
    }
    for (uint64_t w = 1; w < recordWords; ++w)
      buffer.words[size + w] = rng();
    size += uint32_t(recordWords);
    if (rng() % 3 == 0) {
      time += rng() % 5 == 0 ? rng() : rng() % 100;
      uint32_t offset = size;
      if (spoil && rng() % 10 == 0)
        offset = uint32_t(rng() % (capacity + 2));
      if (!buffer.stepMarkers.empty() && spoil && rng() % 10 == 0)
        offset = buffer.stepMarkers.back().wordOffset;
      buffer.stepMarkers.push_back(
          TraceStepMarker{offset, time, uint32_t(1 + rng() % 4)});
    }
  }
  if (size == 0)
    size = 1; // A lone word: a width-0 record or a malformed one.
  buffer.size = size;
  const int64_t Steps[] = {-1, 0, 3, int64_t(rng() % 1000)};
  buffer.firstStep = Steps[rng() % 4];
  buffer.firstStepTime = rng() % 2 ? rng() : rng() % 100;
  return buffer;
}

TEST(VCDBufferText, MatchesPlainWriterOnRandomBuffers) {
  std::mt19937_64 rng(20240612);
  constexpr size_t Guard = 64;
  // Evicting the words as they are read must not change the text.
  const bool canEvict = lineEvictionOfProcessor() == LineEviction::FlushOpt;
  for (int round = 0; round < 8000; ++round) {
    std::vector<VCDSignalTableEntry> table = randomTable(rng);
    uint32_t capacity = uint32_t(1 + rng() % (rng() % 4 ? 64 : 600));
    TraceBuffer buffer = randomBuffer(rng, table, capacity);
    // Every tap written, or a choice of them: about half, or a few, so
    // that the records passed over come in long runs.
    std::vector<bool> written(table.size(), true);
    if (uint64_t choice = rng() % 3)
      for (size_t tap = 0; tap < table.size(); ++tap)
        written[tap] = rng() % (choice == 1 ? 2 : 8) == 0;
    VCDRecordFormatTable formats(
        table, [&](uint64_t tap) { return bool(written[tap]); });

    const int64_t Steps[] = {-1, 0, 3, buffer.firstStep};
    int64_t startStep = Steps[rng() % 4];
    int64_t plainStep = startStep;
    bool plainMalformed = false;
    std::string expected =
        plainBufferText(buffer, table, plainStep, plainMalformed, written);

    // The writer may use all of the room it is promised, and no more.
    size_t room = maxBufferTextSize(table, capacity);
    bool evict = canEvict && rng() % 2;
    for (auto [name, loop] : textLoops()) {
      std::vector<char> out(room + Guard, '\x5A');
      int64_t fastStep = startStep;
      bool fastMalformed = false;
      char *end = loop(out.data(), buffer, formats, fastStep, fastMalformed,
                       evict, nullptr, nullptr);
      ASSERT_LE(size_t(end - out.data()), room) << name << " round " << round;
      ASSERT_EQ(std::string(out.data(), end), expected)
          << name << " round " << round;
      EXPECT_EQ(fastStep, plainStep) << name << " round " << round;
      EXPECT_EQ(fastMalformed, plainMalformed) << name << " round " << round;
      for (size_t i = room; i < out.size(); ++i)
        ASSERT_EQ(out[i], '\x5A')
            << name << " round " << round << ": wrote past room";
    }
  }
}

TEST(VCDBufferText, FullBuffersOfOneShape) {
  // The shapes the worker meets most: one width for all taps, a marker
  // after every step, the buffer filled to the last word that fits.
  std::mt19937_64 rng(7);
  for (uint32_t width : {0u, 1u, 8u, 13u, 64u, 1000u}) {
    for (size_t numTaps : {size_t(1), size_t(100), size_t(1000)}) {
      std::vector<VCDSignalTableEntry> table;
      for (size_t i = 0; i < numTaps; ++i) {
        OzraTraceTap tap{};
        tap.typeBits = width;
        table.emplace_back(i, tap);
      }
      TraceBuffer buffer(4096);
      uint32_t recordWords = 1 + (width + 63) / 64;
      uint32_t size = 0;
      size_t tap = 0;
      uint64_t step = 0;
      while (size + recordWords <= buffer.capacity) {
        buffer.words[size] = tap;
        for (uint32_t w = 1; w < recordWords; ++w)
          buffer.words[size + w] = rng();
        size += recordWords;
        if (++tap == numTaps) {
          tap = 0;
          ++step;
          buffer.stepMarkers.push_back(TraceStepMarker{size, step * 10, 1});
        }
      }
      buffer.size = size;
      buffer.firstStep = 0;

      int64_t plainStep = -1;
      bool plainMalformed = false;
      std::string expected =
          plainBufferText(buffer, table, plainStep, plainMalformed,
                          std::vector<bool>(table.size(), true));
      TextBuffer text;
      text.reserve(maxBufferTextSize(table, buffer.capacity));
      for (auto [name, loop] : textLoops()) {
        int64_t fastStep = -1;
        bool fastMalformed = false;
        char *end = loop(text.data(), buffer, VCDRecordFormatTable(table),
                         fastStep, fastMalformed, false, nullptr, nullptr);
        EXPECT_EQ(std::string(text.data(), end), expected)
            << name << ": " << width << " bits, " << numTaps << " taps";
        EXPECT_EQ(fastStep, plainStep);
        EXPECT_FALSE(fastMalformed);
      }
    }
  }
}

TEST(VCDRecordFormat, KindsAndTexts) {
  auto formatOf = [](uint64_t index, uint32_t width) {
    OzraTraceTap tap{};
    tap.typeBits = width;
    return VCDRecordFormat(VCDSignalTableEntry(index, tap));
  };
  // Codes of five characters start at 94^4, of six at 94^5.
  const uint64_t FiveChars = 78074896, SixChars = 7339040224;
  EXPECT_EQ(formatOf(0, 0).kind, VCDRecordFormat::Empty);
  EXPECT_EQ(std::string(formatOf(0, 0).text), "!\n");
  EXPECT_EQ(formatOf(0, 1).kind, VCDRecordFormat::Bit);
  EXPECT_EQ(std::string(formatOf(0, 1).text), "0!\n");
  EXPECT_EQ(formatOf(FiveChars, 1).kind, VCDRecordFormat::Bit);
  EXPECT_EQ(formatOf(SixChars, 1).kind, VCDRecordFormat::LongBit);
  EXPECT_EQ(formatOf(1, 8).kind, VCDRecordFormat::Byte);
  EXPECT_EQ(std::string(formatOf(1, 8).text), "b00000000 \"\n");
  // An 8-bit line of a five-character code is 16 bytes, one more than the
  // register-built line holds: those taps take the general writer.
  EXPECT_EQ(formatOf(FiveChars - 1, 8).kind, VCDRecordFormat::Byte);
  EXPECT_EQ(formatOf(FiveChars, 8).kind, VCDRecordFormat::Word);
  EXPECT_EQ(formatOf(SixChars, 8).kind, VCDRecordFormat::Word);
  EXPECT_EQ(formatOf(2, 2).kind, VCDRecordFormat::Word);
  EXPECT_EQ(std::string(formatOf(2, 2).text), " #\n");
  EXPECT_EQ(formatOf(2, 64).kind, VCDRecordFormat::Word);
  EXPECT_EQ(formatOf(2, 65).kind, VCDRecordFormat::Wide);
  EXPECT_EQ(formatOf(2, 65).lineLength, 65u + 1 + 3);
  EXPECT_EQ(VCDRecordFormat().kind, VCDRecordFormat::Invalid);

  VCDRecordFormatTable empty;
  EXPECT_EQ(empty.numTaps(), 0u);
  EXPECT_EQ(empty.kinds()[0], VCDRecordFormat::Invalid);
}

TEST(VCDTimeLine, MatchesToStringAtEveryLength) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> times = {0, ~uint64_t(0), ~uint64_t(0) - 1};
  for (uint64_t p = 1; p <= 10000000000000000000ull; p *= 10) {
    times.push_back(p - 1);
    times.push_back(p);
    times.push_back(p + 1);
    if (p == 10000000000000000000ull)
      break;
  }
  for (int i = 0; i < 20000; ++i)
    times.push_back(rng() >> (rng() % 64));
  for (uint64_t time : times) {
    char line[MaxTimeLineLength + 8];
    std::memset(line, '\x5A', sizeof(line));
    char *end = writeTimeLine(line, time);
    ASSERT_EQ(std::string(line, end), plainTimeLine(time)) << time;
    ASSERT_EQ(*end, '\x5A') << time;
  }
}

} // namespace
