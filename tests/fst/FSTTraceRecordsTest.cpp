//===- FSTTraceRecordsTest.cpp - The FST worker loop against the reader ---===//
//
// The FST encoder's worker decodes trace buffers in a fused loop of its own
// (a run of records between two markers at a time, with one table entry per
// tap and fast paths for signals of up to 64 bits). Here it is held against
// the shared reader of trace records feeding the writer one value at a
// time: over random tap tables and buffers, well-formed and malformed, the
// two must give the same times, the same verdict and byte for byte the same
// file.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTTraceRecords.h"
#include "fst/FSTWriter.h"
#include "trace/CacheEviction.h"
#include "trace/TraceRecords.h"

#include "ChildProcess.h"
#include "FSTTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;
using fst_test::MemoryOutput;

namespace {

uint32_t randomWidth(std::mt19937_64 &rng) {
  static const uint32_t Common[] = {0,  1,  1,  1,  2,  7,  8,   8,   9,   31,
                                    32, 33, 63, 64, 64, 65, 100, 128, 129, 300};
  return rng() % 4 ? Common[rng() % (sizeof(Common) / sizeof(Common[0]))]
                   : uint32_t(rng() % 200);
}

/// One random case: taps, the order in which their signals are declared
/// (which numbers the handles), whether a signal of no tap comes first,
/// and the buffers handed over one after another.
struct Case {
  std::vector<uint32_t> widths;
  /// Taps whose signal is declared; the records of the others are passed
  /// over. Empty: every tap.
  std::vector<bool> written;
  std::vector<size_t> declarationOrder;
  bool signalWithoutTap = false;
  /// Every signal declared under a second name too, an alias.
  bool aliased = false;
  std::vector<TraceBuffer> buffers;
};

Case randomCase(std::mt19937_64 &rng, size_t maxTaps = 12,
                uint32_t maxCapacity = 64) {
  Case c;
  size_t numTaps = 1 + rng() % maxTaps;
  for (size_t i = 0; i < numTaps; ++i) {
    c.widths.push_back(randomWidth(rng));
    c.declarationOrder.push_back(i);
  }
  // Handles in tap order, or in any other, as sorted names give them.
  if (rng() % 2)
    std::shuffle(c.declarationOrder.begin(), c.declarationOrder.end(), rng);
  c.signalWithoutTap = rng() % 4 == 0;
  uint64_t time = 0;
  int64_t step = 0;
  size_t numBuffers = 1 + rng() % 6;
  for (size_t b = 0; b < numBuffers; ++b) {
    uint32_t capacity = uint32_t(1 + rng() % maxCapacity);
    TraceBuffer &buffer = c.buffers.emplace_back(capacity);
    uint64_t *words = buffer.words.get();
    uint32_t size = 0;
    // Steps may pass while the buffer is still empty.
    if (rng() % 3 == 0)
      step += int64_t(rng() % 3);
    buffer.firstStep = step;
    buffer.firstStepTime = time;
    while (size < capacity) {
      // Mostly well-formed records; now and then a bad index, or words
      // that a record would need but the buffer does not have.
      uint64_t tap = rng() % 40 == 0 ? numTaps + rng() % 3 : rng() % numTaps;
      uint64_t valueWords =
          tap < numTaps ? traceValueWords(c.widths[tap]) : rng() % 3;
      if (size + 1 + valueWords > capacity && rng() % 4)
        break;
      words[size++] = tap;
      for (uint64_t i = 0; i < valueWords && size < capacity; ++i)
        words[size++] = rng() % 2 ? rng() : rng() % 4;
      if (rng() % 3 == 0) {
        // A marker here, or now and then one that lands inside a record.
        uint32_t offset = size - (rng() % 10 == 0 && size > 1 ? 1 : 0);
        // Markers follow each other in word order; now and then two share
        // an offset, of which only the first counts.
        if (buffer.stepMarkers.empty() ||
            buffer.stepMarkers.back().wordOffset < offset ||
            (buffer.stepMarkers.back().wordOffset == offset &&
             rng() % 4 == 0)) {
          uint32_t steps = uint32_t(1 + rng() % 3);
          step += steps;
          time += rng() % 4 == 0 ? 0 : rng() % 1000;
          buffer.stepMarkers.emplace_back(offset, time, steps);
        }
      }
    }
    buffer.size = size == 0 ? 1 : size;
  }
  // Every tap written, or a choice of them: about half, or a few, so that
  // the records passed over come in long runs.
  if (uint64_t choice = rng() % 3)
    for (size_t tap = 0; tap < numTaps; ++tap)
      c.written.push_back(rng() % (choice == 1 ? 2 : 8) == 0);
  return c;
}

/// Declares one signal per written tap of nonzero width, in the case's
/// order; returns the handle of every tap's signal, 0 for none.
std::vector<uint32_t> declare(FSTWriter &w, const Case &c) {
  std::vector<uint32_t> taps(c.widths.size());
  w.pushScope("top");
  if (c.signalWithoutTap)
    w.addSignal("untapped", 8);
  for (size_t i : c.declarationOrder) {
    uint32_t width = c.widths[i];
    bool declared = width && (c.written.empty() || c.written[i]);
    uint32_t handle =
        declared ? w.addSignal("s" + std::to_string(i), width) : 0;
    taps[i] = handle;
  }
  if (c.aliased)
    for (size_t i = 0; i < taps.size(); ++i)
      if (taps[i])
        w.addAlias("a" + std::to_string(i), taps[i]);
  w.popScope();
  return taps;
}

/// What one way of feeding the writer made of a case.
struct Fed {
  std::vector<uint8_t> file;
  std::string times;
  std::string verdicts;
};

/// With \p evict, the loop evicts the words of each buffer as it reads
/// them, as the worker does where the processor lets evictions overlap:
/// an eviction changes nothing of what the loop reads.
Fed feedByLoop(const Case &c, const FSTWriterOptions &options, bool evict) {
  FSTWriter w;
  std::vector<uint32_t> taps = declare(w, c);
  MemoryOutput out;
  EXPECT_TRUE(w.begin(out, "t", -15, options));
  FSTTraceRecords records(w, taps, c.widths);
  Fed fed;
  int64_t step = -1;
  for (const TraceBuffer &buffer : c.buffers) {
    records.beginBuffer(buffer.words.get(), evict);
    bool ok = appendTraceBuffer(w, records, buffer, step, [&](uint64_t time) {
      fed.times += std::to_string(time) + " ";
      w.advanceTime(time);
    });
    records.endBuffer(buffer.size);
    fed.verdicts += ok ? "ok:" : "bad:";
    fed.verdicts += std::to_string(step) + " ";
  }
  EXPECT_TRUE(w.finish(w.currentTime() + 1));
  fed.file = out.bytes;
  return fed;
}

Fed feedByReader(const Case &c, const FSTWriterOptions &options) {
  FSTWriter w;
  std::vector<uint32_t> taps = declare(w, c);
  MemoryOutput out;
  EXPECT_TRUE(w.begin(out, "t", -15, options));
  Fed fed;
  int64_t step = -1;
  for (const TraceBuffer &buffer : c.buffers) {
    // Blocks are written where the worker loop writes them: after every
    // run of records, that is before each marker and at the end.
    bool leadingTime = buffer.firstStep != step;
    bool ok = readTraceBuffer(
        buffer, c.widths, step,
        [&](uint64_t time) {
          if (!leadingTime && w.blockFull()) {
            EXPECT_TRUE(w.flushBlock());
          }
          leadingTime = false;
          fed.times += std::to_string(time) + " ";
          w.advanceTime(time);
        },
        [&](uint64_t tap, const uint64_t *value) {
          if (taps[tap])
            w.setValue(taps[tap], value);
        });
    if (w.blockFull()) {
      EXPECT_TRUE(w.flushBlock());
    }
    fed.verdicts += ok ? "ok:" : "bad:";
    fed.verdicts += std::to_string(step) + " ";
  }
  EXPECT_TRUE(w.finish(w.currentTime() + 1));
  fed.file = out.bytes;
  return fed;
}

/// True where the loop may evict as it reads: the processor has CLFLUSHOPT.
bool canEvictWhileReading() {
  return lineEvictionOfProcessor() == LineEviction::FlushOpt;
}

/// Feeds \p c by the worker loop (evicting the words as it reads them with
/// \p evict, where the processor can) and by the shared reader and checks
/// that both give the same times, verdicts and file; returns the file.
std::vector<uint8_t> expectSameFeeding(const Case &c,
                                       const FSTWriterOptions &options,
                                       bool evict = false) {
  Fed byLoop = feedByLoop(c, options, evict && canEvictWhileReading());
  Fed byReader = feedByReader(c, options);
  EXPECT_EQ(byLoop.verdicts, byReader.verdicts);
  EXPECT_EQ(byLoop.times, byReader.times);
  EXPECT_TRUE(byLoop.file == byReader.file) << "the files differ";
  return byLoop.file;
}

TEST(FSTTraceRecords, WorkerLoopMatchesTheSharedReader) {
  std::mt19937_64 rng(20261224);
  for (int round = 0; round < 3000; ++round) {
    Case c = randomCase(rng);
    FSTWriterOptions options;
    options.compression = round % 3 == 0   ? FSTChainCompression::None
                          : round % 3 == 1 ? FSTChainCompression::LZ4
                                           : FSTChainCompression::Zlib;
    // Chains that start with room for one entry grow all the time, which
    // takes the loop off its fast path.
    if (round % 2)
      options.initialChainBytes = 16;
    // Many blocks, whose frames and repeated first values come from the
    // states too.
    if (round % 4 >= 2)
      options.blockThreshold = 16 + rng() % 256;
    SCOPED_TRACE("round " + std::to_string(round));
    expectSameFeeding(c, options, /*evict=*/round % 5 >= 2);
    if (HasFailure())
      return;
  }
}

/// With more signals than the caches hold, the worker loop looks ahead at
/// the records to come, up to the end of the buffer's words.
TEST(FSTTraceRecords, ManySignalsMatchTheSharedReader) {
  std::mt19937_64 rng(4097);
  for (int round = 0; round < 12; ++round) {
    Case c;
    do
      c = randomCase(rng, 6000, 3000);
    while (std::count_if(c.widths.begin(), c.widths.end(),
                         [](uint32_t w) { return w != 0; }) <= 4096);
    FSTWriterOptions options;
    if (round % 2)
      options.blockThreshold = 4096;
    SCOPED_TRACE("round " + std::to_string(round));
    expectSameFeeding(c, options, /*evict=*/round % 4 >= 2);
    if (HasFailure())
      return;
  }
}

/// A full buffer of one-word records of many signals: the look-ahead of
/// the last records must stay inside its words.
TEST(FSTTraceRecords, LookAheadStaysInsideAFullBuffer) {
  Case c;
  c.widths.assign(5000, 1);
  for (size_t i = 0; i < c.widths.size(); ++i)
    c.declarationOrder.push_back(i);
  for (uint32_t capacity : {2u, 30u, 34u, 62u, 64u, 66u, 1000u}) {
    TraceBuffer &buffer = c.buffers.emplace_back(capacity);
    buffer.firstStep = int64_t(c.buffers.size()) - 1;
    buffer.firstStepTime = uint64_t(c.buffers.size()) * 10;
    for (uint32_t i = 0; i + 2 <= capacity; i += 2) {
      buffer.words[i] = (i * 7919 / 2 + capacity) % 5000;
      buffer.words[i + 1] = i / 2 + capacity;
    }
    buffer.size = capacity;
  }
  for (bool evict : {false, true}) {
    SCOPED_TRACE(evict ? "evicting" : "not evicting");
    expectSameFeeding(c, FSTWriterOptions(), evict);
  }
}

/// The loop reads narrow records eight at a time, a round ending early at
/// any other record: each buffer puts a record that is not narrow, the
/// end of the buffer or of a run (a step marker) at another place of a
/// round. Taps: 0 of 1 bit, 1 of 8, 2 of 64, 3 of 200, 4 and 5 (of 1 and
/// 8 bits) not written.
TEST(FSTTraceRecords, RoundsOfNarrowRecordsMatchTheSharedReader) {
  struct RoundCase {
    const char *name;
    std::vector<uint64_t> taps;
    /// Markers after these many records.
    std::vector<uint32_t> markersAfter;
    /// Words left off the end of the last record.
    uint32_t cut = 0;
    /// Signals declared under a second name too.
    bool aliased = false;
  };
  // A tap recorded many times in a row, as a step may record it: its
  // entries fill the words of its gathering and a store's worth of them,
  // with 1-bit ones among wider ones in a round; \p tail follows.
  auto repeated = [](std::vector<uint64_t> pattern, size_t times,
                     std::vector<uint64_t> tail = {}) {
    std::vector<uint64_t> taps;
    for (size_t i = 0; i < times; ++i)
      taps.insert(taps.end(), pattern.begin(), pattern.end());
    taps.insert(taps.end(), tail.begin(), tail.end());
    return taps;
  };
  const RoundCase cases[] = {
      {"narrow only", {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1}, {}},
      {"wide first in a round", {3, 0, 1, 2, 0, 1, 2, 0}, {}},
      {"wide second in a round", {0, 3, 1, 2, 0, 1, 2, 0}, {}},
      {"wide last in a round", {0, 1, 2, 3, 0, 1, 2, 0, 1}, {}},
      {"wide ones in a row", {0, 1, 3, 3, 3, 2, 0, 1, 2}, {}},
      {"wide sixth in a round", {0, 1, 2, 0, 1, 3, 2, 0, 1, 2}, {}},
      {"wide eighth in a round", {0, 1, 2, 0, 1, 2, 0, 3, 1, 2, 0}, {}},
      {"wide first in the second round",
       {0, 1, 2, 0, 1, 2, 0, 1, 3, 2, 0, 1, 2, 0, 1, 2, 0, 1},
       {}},
      {"not written inside a round", {0, 1, 4, 2, 0, 5, 5, 1, 2, 4}, {}},
      {"not written last in a round", {0, 1, 2, 4, 0, 1, 2, 5, 0}, {}},
      {"ends inside a round", {0, 1, 2, 0, 1}, {}},
      {"ends after one record of a round", {0, 1, 2, 0, 1, 2, 0, 1, 2}, {}},
      {"ends at a round's end", {0, 1, 2, 0, 1, 2, 0, 1}, {}},
      {"ends one record before a round's end", {0, 1, 2, 0, 1, 2, 0}, {}},
      {"ends at a cut record last in a round", {0, 1, 2, 0, 1, 2, 0, 1}, {}, 1},
      {"ends at a wide record inside a round", {0, 1, 3}, {}},
      {"ends at a cut wide record inside a round", {0, 1, 3}, {}, 2},
      {"ends at a cut narrow record inside a round", {0, 1, 2}, {}, 1},
      {"ends at a bad index inside a round", {0, 1, 9, 2}, {}},
      {"marker inside a round", {0, 1, 2, 0, 1, 2, 0, 1, 2}, {1, 2, 6}},
      {"marker after a wide record", {0, 3, 1, 2, 0, 1}, {2, 3}},
      {"marker after one not written", {0, 4, 1, 2, 5, 0}, {2, 5}},
      {"markers at a round's end", {0, 1, 2, 0, 1, 2, 0, 1, 2}, {4, 8}},
      {"marker late in a round",
       {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1},
       {7, 9, 16}},
      {"not written late in a round", {0, 1, 2, 0, 1, 2, 4, 1, 2, 0}, {}},
      {"aliases", {0, 1, 2, 3, 0, 4, 1, 2, 0}, {3}, 0, true},
      {"one bit a store's worth in a row", repeated({0}, 70), {8, 31, 33}},
      {"one bit among wider ones in a row", repeated({0, 1}, 40), {16, 47}},
      {"one bit and not written in a row", repeated({0, 4, 0}, 25), {}},
      {"one bit with wide and 64-bit ones", repeated({0, 3, 0, 2}, 12), {9}},
      {"one bit in a row to a cut end", repeated({0}, 33), {}, 1},
      {"one bit in a row to a bad index", repeated({0}, 24, {9, 0}), {}},
  };
  const std::vector<uint32_t> widths = {1, 8, 64, 200, 1, 8};
  for (const RoundCase &rc : cases) {
    SCOPED_TRACE(rc.name);
    Case c;
    c.widths = widths;
    c.written = {true, true, true, true, false, false};
    c.aliased = rc.aliased;
    for (size_t i = 0; i < c.widths.size(); ++i)
      c.declarationOrder.push_back(i);
    // The records twice, with other values, in buffers of two steps: the
    // second time every value changes.
    uint64_t time = 0;
    int64_t step = 0;
    for (uint64_t pass = 0; pass < 2; ++pass) {
      std::vector<uint64_t> words;
      std::vector<TraceStepMarker> markers;
      for (size_t r = 0; r < rc.taps.size(); ++r) {
        uint64_t tap = rc.taps[r];
        words.push_back(tap);
        uint64_t valueWords =
            tap < widths.size() ? traceValueWords(widths[tap]) : 0;
        for (uint64_t i = 0; i < valueWords; ++i)
          words.push_back((pass * 0x5a + r + i) * 0x9e3779b97f4a7c15u);
        if (std::count(rc.markersAfter.begin(), rc.markersAfter.end(),
                       uint32_t(r + 1))) {
          step += 1;
          time += 10;
          markers.emplace_back(uint32_t(words.size()), time, 1);
        }
      }
      words.resize(words.size() - rc.cut);
      TraceBuffer &buffer = c.buffers.emplace_back(uint32_t(words.size()));
      std::copy(words.begin(), words.end(), buffer.words.get());
      buffer.size = uint32_t(words.size());
      buffer.firstStep = step;
      buffer.firstStepTime = time;
      buffer.stepMarkers = markers;
      step += 1;
      time += 10;
    }
    for (bool evict : {false, true}) {
      SCOPED_TRACE(evict ? "evicting" : "not evicting");
      expectSameFeeding(c, FSTWriterOptions(), evict);
    }
    if (HasFailure())
      return;
  }
}

/// Records far apart in time: a few taps recorded at the first step and
/// again after a gap of `gap` steps in which only one other tap changes,
/// so that their entries take index deltas of one, two and three varint
/// bytes, in buffers of one step each.
Case gapCase(uint32_t gap) {
  Case c;
  c.widths = {1, 8, 56, 64, 1, 200};
  for (size_t i = 0; i < c.widths.size(); ++i)
    c.declarationOrder.push_back(c.widths.size() - 1 - i);
  int64_t step = 0;
  auto addStep = [&](const std::vector<uint64_t> &taps, uint64_t value) {
    uint32_t capacity = 0;
    for (uint64_t tap : taps)
      capacity += 1 + uint32_t(traceValueWords(c.widths[tap]));
    TraceBuffer &buffer = c.buffers.emplace_back(capacity);
    buffer.firstStep = step;
    buffer.firstStepTime = uint64_t(step) * 10;
    uint32_t size = 0;
    for (uint64_t tap : taps) {
      buffer.words[size++] = tap;
      for (uint64_t i = 0; i < traceValueWords(c.widths[tap]); ++i)
        buffer.words[size++] = value + i;
    }
    ++step;
    buffer.stepMarkers.emplace_back(size, uint64_t(step) * 10, 1);
    buffer.size = size;
  };
  addStep({0, 1, 2, 3, 5}, 0x5555);
  for (uint32_t i = 0; i < gap; ++i)
    addStep({4}, i);
  addStep({0, 1, 2, 3, 5}, 0xaaaa);
  return c;
}

TEST(FSTTraceRecords, LongGapsMatchTheSharedReader) {
  for (uint32_t gap : {30u, 31u, 32u, 63u, 64u, 4094u, 4095u, 4096u, 9000u}) {
    SCOPED_TRACE(gap);
    Case c = gapCase(gap);
    std::vector<uint8_t> file = expectSameFeeding(c, FSTWriterOptions());
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(fst_test::checkStructure(file), "");
    // GTKWave's reader finds each of them at the first step and after the
    // gap, with another value.
    ozra_test::TempDir dir;
    std::string path = dir.file("gap.fst");
    ASSERT_TRUE(fst_test::writeBytes(path, file));
    ozra_test::VCDFile parsed;
    ASSERT_EQ(fst_test::readWithFst2vcd(path, parsed), "");
    for (const char *name :
         {"top.s0", "top.s1", "top.s2", "top.s3", "top.s5"}) {
      SCOPED_TRACE(name);
      ozra_test::History history = parsed.historyOf(name);
      ASSERT_EQ(history.size(), 2u);
      EXPECT_EQ(history[0].first, 0u);
      EXPECT_EQ(history[1].first, uint64_t(gap + 1) * 10);
      EXPECT_NE(history[0].second, history[1].second);
    }
  }
}

} // namespace
