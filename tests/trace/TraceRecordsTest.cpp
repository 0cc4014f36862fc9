//===- TraceRecordsTest.cpp - Reading the records of a trace buffer -------===//
//
// The plain reader of trace buffers, from tables: where times open, which
// markers count, what ends a buffer early; the runs and pauses that the walk
// under it gives a format; and what a tap's initial value reads from the
// storage.
//
//===----------------------------------------------------------------------===//

#include "trace/TraceRecords.h"
#include "trace/TraceTapValue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

struct Marker {
  uint32_t offset;
  uint64_t time;
  uint32_t steps;
};

/// What the reader reports for a buffer, as text: "#T" for a time,
/// "tap=v0,v1" for a record, "!" for a malformed end; then the step count.
std::string readingOf(const std::vector<uint32_t> &widths,
                      const std::vector<uint64_t> &words,
                      const std::vector<Marker> &markers, int64_t firstStep,
                      int64_t &workerStep) {
  TraceBuffer buffer(uint32_t(words.size() + 1));
  std::copy(words.begin(), words.end(), buffer.words.get());
  buffer.size = uint32_t(words.size());
  buffer.firstStep = firstStep;
  buffer.firstStepTime = 7;
  for (const Marker &m : markers)
    buffer.stepMarkers.emplace_back(m.offset, m.time, m.steps);
  std::string text;
  auto add = [&](const std::string &item) {
    text += text.empty() ? item : " " + item;
  };
  bool ok = readTraceBuffer(
      buffer, widths, workerStep,
      [&](uint64_t time) { add("#" + std::to_string(time)); },
      [&](uint64_t tap, const uint64_t *value) {
        std::string item = std::to_string(tap) + "=";
        for (uint64_t i = 0; i < traceValueWords(widths[tap]); ++i)
          item += (i ? "," : "") + std::to_string(value[i]);
        add(item);
      });
  if (!ok)
    add("!");
  return text;
}

TEST(TraceRecords, BuffersAsTheReaderSeesThem) {
  // Taps: 0 of 1 bit, 1 of 8 bits, 2 of width 0, 3 of 65 bits.
  const std::vector<uint32_t> widths = {1, 8, 0, 65};
  struct Case {
    const char *what;
    std::vector<uint64_t> words;
    std::vector<Marker> markers;
    int64_t firstStep, workerStep;
    std::string reading;
    int64_t stepsAfter;
  };
  const Case cases[] = {
      {"the worked example: a marker after the second and third record",
       {0, 1, 1, 6, 0, 0},
       {{4, 10, 1}, {6, 20, 2}},
       0,
       -1,
       "#7 0=1 1=6 #10 0=0 #20",
       3},
      {"a buffer that continues the last step opens without a time",
       {1, 9},
       {{2, 30, 1}},
       3,
       3,
       "1=9 #30",
       4},
      {"records of every width, the wide one over two words",
       {2, 3, 5, 1, 0, 1},
       {},
       2,
       0,
       "#7 2= 3=5,1 0=1",
       2},
      {"a marker inside a record is never reached, nor any after it",
       {3, 1, 2, 0, 1},
       {{2, 10, 1}, {5, 20, 1}},
       0,
       0,
       "3=1,2 0=1",
       0},
      {"markers at one offset: the first counts",
       {0, 1},
       {{2, 10, 1}, {2, 11, 1}},
       0,
       0,
       "0=1 #10",
       1},
      {"a tap index beyond the taps ends the buffer",
       {0, 1, 4, 0, 0, 1},
       {{2, 10, 1}},
       0,
       0,
       "0=1 #10 !",
       1},
      {"a huge tap index is no tap either",
       {~uint64_t(0), 1},
       {},
       0,
       0,
       "!",
       0},
      {"a record whose value runs past the words ends the buffer",
       {1, 2, 3, 1},
       {},
       0,
       0,
       "1=2 !",
       0},
      {"a one-word value cut off at the end", {2, 0}, {}, 0, 0, "2= !", 0},
  };
  for (const Case &c : cases) {
    int64_t step = c.workerStep;
    EXPECT_EQ(readingOf(widths, c.words, c.markers, c.firstStep, step),
              c.reading)
        << c.what;
    EXPECT_EQ(step, c.stepsAfter) << c.what;
  }
}

/// What walkTraceBuffer asks of a format for a buffer, as text: "#T" for a
/// time, "[P,E)" for a run from word P up to E, "|" where records pause,
/// then "!" or "." for a malformed or a well-formed end at "@pos". The
/// format takes a run's records with the plain rules, and at most
/// \p perCall of them per call, so that the walk must call it again for the
/// rest of a run.
std::string walkOf(const std::vector<uint32_t> &widths,
                   const std::vector<uint64_t> &words,
                   const std::vector<Marker> &markers, unsigned perCall) {
  TraceBuffer buffer(uint32_t(words.size() + 1));
  std::copy(words.begin(), words.end(), buffer.words.get());
  buffer.size = uint32_t(words.size());
  buffer.firstStep = 0;
  buffer.firstStepTime = 7;
  for (const Marker &m : markers)
    buffer.stepMarkers.emplace_back(m.offset, m.time, m.steps);
  struct LoggingRuns {
    const std::vector<uint32_t> &widths;
    unsigned perCall;
    std::string log;
    void openTime(uint64_t time) { log += "#" + std::to_string(time) + " "; }
    bool recordRun(const uint64_t *w, uint64_t &pos, uint64_t runEnd,
                   uint64_t size) {
      log += "[" + std::to_string(pos) + "," + std::to_string(runEnd) + ") ";
      for (unsigned n = 0; n < perCall && pos < runEnd; ++n) {
        if (w[pos] >= widths.size())
          return false;
        uint64_t recordWords = 1 + traceValueWords(widths[w[pos]]);
        if (recordWords > size - pos)
          return false;
        pos += recordWords;
      }
      return true;
    }
    void afterRecords() { log += "| "; }
  };
  LoggingRuns runs{widths, perCall, ""};
  int64_t workerStep = -1;
  TraceWalkEnd end = walkTraceBuffer(buffer, workerStep, runs);
  return runs.log + (end.wellFormed ? "." : "!") + "@" +
         std::to_string(end.pos);
}

TEST(TraceRecords, WalkGivesRunsBetweenMarkersAndPausesBeforeTimes) {
  // Taps: 0 of 1 bit, 1 of 65 bits.
  const std::vector<uint32_t> widths = {1, 65};
  struct Case {
    const char *what;
    std::vector<uint64_t> words;
    std::vector<Marker> markers;
    unsigned perCall;
    std::string walk;
  };
  const Case cases[] = {
      {"a run per marker, a pause before each time and at the end",
       {0, 1, 0, 0, 0, 1},
       {{2, 10, 1}, {6, 20, 1}},
       9,
       "#7 [0,2) | #10 [2,6) | #20 | .@6"},
      {"a run that stops early is called again for the rest",
       {0, 1, 0, 0, 0, 1},
       {{6, 20, 1}},
       1,
       "#7 [0,6) [2,6) [4,6) | #20 | .@6"},
      {"a record over a marker: the run goes on to the end, with no pause",
       {1, 2, 3, 0, 1},
       {{2, 10, 1}, {5, 20, 1}},
       9,
       "#7 [0,2) [3,5) | .@5"},
      {"a malformed record pauses once and ends the walk on it",
       {0, 1, 5, 0},
       {{2, 10, 1}},
       9,
       "#7 [0,2) | #10 [2,4) | !@2"},
      {"a marker beyond the words ends no run past them",
       {0, 1},
       {{9, 10, 1}},
       9,
       "#7 [0,2) | .@2"},
      {"an empty buffer only opens its time", {}, {}, 9, "#7 | .@0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(walkOf(widths, c.words, c.markers, c.perCall), c.walk) << c.what;
}

TEST(TraceRecords, ValueWordsOfAWidth) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 1}, {64, 1}, {65, 2}, {129, 3}, {0xFFFFFFFFu, 67108864}};
  for (const auto &[width, words] : cases)
    EXPECT_EQ(traceValueWords(width), words) << width;
}

TEST(TraceTapValue, ReadsOnlyInsideTheStorage) {
  uint8_t storage[24];
  for (unsigned i = 0; i < sizeof(storage); ++i)
    storage[i] = uint8_t(0xA0 + i);
  struct Case {
    uint64_t offset;
    uint32_t width;
    uint64_t storageSize;
    std::vector<uint64_t> words;
  };
  const Case cases[] = {
      {8, 8, 24, {0xA8}},
      {3, 12, 24, {0xA4A3}}, // two bytes, any alignment
      {8, 64, 24, {0xAFAEADACABAAA9A8}},
      {16, 65, 24, {0xB7B6B5B4B3B2B1B0, 0}}, // bytes 16..24, one missing
      {20, 32, 22, {0xB5B4}},                // half outside
      {30, 16, 24, {0}},                     // wholly outside
      {~uint64_t(0), 8, 24, {0}},            // offset at the end of memory
      {0, 0, 24, {}},
  };
  for (const Case &c : cases) {
    OzraTraceTap tap{};
    tap.stateOffset = c.offset;
    tap.typeBits = c.width;
    std::vector<uint64_t> words(c.words.size() + 1, 0x5555);
    readTapValue(storage, c.storageSize, tap, words.data());
    words.pop_back();
    EXPECT_EQ(words, c.words) << c.offset << " " << c.width;
  }
}

} // namespace
