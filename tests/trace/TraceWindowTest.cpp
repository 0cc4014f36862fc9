//===- TraceWindowTest.cpp - Writing a window of a run --------------------===//
//
// A run of steps goes into buffers as a model fills them and through the
// trace walk with a window in front of a logging format. What the format is
// given must be the run cut to the window: nothing before it, the values of
// the written taps at its first time, every record inside, nothing after.
// The expected log is made from the list of steps alone.
//
//===----------------------------------------------------------------------===//

#include "trace/TraceWindow.h"
#include "trace/TraceRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

// Taps: 0 of 1 bit, 1 of 8 bits, 2 of width 0, 3 of 65 bits; tap 1 is not
// written.
const std::vector<uint32_t> Widths = {1, 8, 0, 65};
const bool Written[] = {true, false, true, true};

struct Record {
  uint64_t tap;
  std::vector<uint64_t> value;
};
struct Step {
  uint64_t time;
  std::vector<Record> records;
};

std::string recordText(uint64_t tap, llvm::ArrayRef<uint64_t> value) {
  std::string text = std::to_string(tap) + "=";
  for (size_t i = 0; i < value.size(); ++i)
    text += (i ? "," : "") + std::to_string(value[i]);
  return text;
}

/// A format that logs what it is given.
struct LoggingFormat {
  std::vector<std::string> log;

  void openTime(uint64_t time) { log.push_back("#" + std::to_string(time)); }
  bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    while (pos < runEnd) {
      uint64_t tap = words[pos], n = traceValueWords(Widths[tap]);
      EXPECT_LE(pos + 1 + n, size);
      log.push_back(recordText(tap, {words + pos + 1, n}));
      pos += 1 + n;
    }
    return true;
  }
  void afterRecords() {}
  void openWindow(uint64_t time, const TraceValueShadow &values) {
    std::string text = "window #" + std::to_string(time);
    for (uint64_t tap = 0; tap < values.numTaps(); ++tap)
      if (values.holds(tap))
        text += " " + recordText(tap, values.value(tap));
    log.push_back(text);
  }
};

/// The buffers of \p capacity words that a model fills with \p steps, one
/// after the other (a buffer may end inside a step).
std::vector<TraceBuffer> fillBuffers(const std::vector<Step> &steps,
                                     uint32_t capacity) {
  std::vector<TraceBuffer> buffers;
  auto startBuffer = [&](int64_t step) {
    TraceBuffer &b = buffers.emplace_back(capacity);
    b.firstStep = step;
    b.firstStepTime = steps[step].time;
  };
  startBuffer(0);
  for (size_t s = 0; s < steps.size(); ++s) {
    for (const Record &r : steps[s].records) {
      if (buffers.back().size + 1 + r.value.size() > capacity)
        startBuffer(int64_t(s));
      TraceBuffer &b = buffers.back();
      b.words[b.size++] = r.tap;
      for (uint64_t w : r.value)
        b.words[b.size++] = w;
    }
    if (s + 1 == steps.size())
      break;
    // As the encoder notes steps: one that writes nothing merges into the
    // marker before it, or moves the start of a buffer still empty.
    TraceBuffer &b = buffers.back();
    uint64_t next = steps[s + 1].time;
    if (b.size == 0) {
      b.firstStep = int64_t(s + 1);
      b.firstStepTime = next;
    } else if (!b.stepMarkers.empty() &&
               b.stepMarkers.back().wordOffset == b.size) {
      b.stepMarkers.back().time = next;
      ++b.stepMarkers.back().numSteps;
    } else {
      b.stepMarkers.emplace_back(b.size, next, 1);
    }
  }
  return buffers;
}

/// The log of the window [start, end] of \p steps: the values of the
/// written taps (\p initial, then as records change them) at its first
/// time, then every time and record until a time past the end.
std::vector<std::string>
expectedLog(const std::vector<Step> &steps, std::optional<uint64_t> start,
            std::optional<uint64_t> end,
            std::map<uint64_t, std::vector<uint64_t>> values) {
  // A step that writes nothing takes the time of the step after it.
  std::vector<Step> merged;
  for (size_t s = 0; s < steps.size(); ++s)
    if (!steps[s].records.empty() || s + 1 == steps.size())
      merged.push_back(steps[s]);
  std::vector<std::string> log;
  bool inside = false;
  for (const Step &step : merged) {
    if (end && step.time > *end)
      break;
    if (!inside && (!start || step.time >= *start)) {
      inside = true;
      std::string text = "window #" + std::to_string(step.time);
      for (auto &[tap, value] : values)
        text += " " + recordText(tap, value);
      log.push_back(text);
    } else if (inside) {
      log.push_back("#" + std::to_string(step.time));
    }
    for (const Record &r : step.records) {
      if (inside)
        log.push_back(recordText(r.tap, r.value));
      else if (Written[r.tap])
        values[r.tap] = r.value;
    }
  }
  return log;
}

/// What the windowed walk gives the format for \p steps in buffers of
/// \p capacity words.
std::vector<std::string> windowedLog(const std::vector<Step> &steps,
                                     uint32_t capacity,
                                     std::optional<uint64_t> start,
                                     std::optional<uint64_t> end) {
  TraceValueShadow shadow(Widths, [](uint64_t tap) { return Written[tap]; });
  const uint64_t initial[] = {1, 0, 0};
  for (uint64_t tap = 0; tap < Widths.size(); ++tap)
    shadow.set(tap, initial);
  TraceWindow window(start, end);
  LoggingFormat format;
  WindowedRecords<LoggingFormat> windowed(format, window, shadow);
  int64_t workerStep = -1;
  for (const TraceBuffer &buffer : fillBuffers(steps, capacity))
    EXPECT_TRUE(walkTraceBuffer(buffer, workerStep, windowed).wellFormed);
  return format.log;
}

const std::map<uint64_t, std::vector<uint64_t>> InitialValues = {
    {0, {1}}, {2, {}}, {3, {1, 0}}};

/// Steps at \p times, each with one record of every tap.
std::vector<Step> stepsAt(const std::vector<uint64_t> &times) {
  std::vector<Step> steps;
  uint64_t v = 10;
  for (uint64_t time : times) {
    Step &step = steps.emplace_back(Step{time, {}});
    for (uint64_t tap = 0; tap < Widths.size(); ++tap) {
      std::vector<uint64_t> value(traceValueWords(Widths[tap]), v++);
      step.records.push_back({tap, value});
    }
  }
  return steps;
}

TEST(TraceWindow, EdgesOfTheWindow) {
  struct Case {
    const char *what;
    std::vector<uint64_t> times;
    std::optional<uint64_t> start, end;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no window: the values at the first time, then everything",
       {0, 5},
       {},
       {},
       {"window #0 0=1 2= 3=1,0", "0=10", "1=11", "2=", "3=13,13", "#5", "0=14",
        "1=15", "2=", "3=17,17"}},
      {"start between two steps: the later one, with the values before it",
       {0, 5, 9},
       3,
       5,
       {"window #5 0=10 2= 3=13,13", "0=14", "1=15", "2=", "3=17,17"}},
      {"start and end inside one step: nothing", {0, 10}, 3, 7, {}},
      {"a window that opens at the last step",
       {0, 10},
       10,
       {},
       {"window #10 0=10 2= 3=13,13", "0=14", "1=15", "2=", "3=17,17"}},
      {"an end before the first step: nothing", {5, 10}, {}, 4, {}},
      {"a time that goes back neither reopens nor ends the window",
       {0, 20, 4, 30},
       10,
       25,
       {"window #20 0=10 2= 3=13,13", "0=14", "1=15", "2=", "3=17,17", "#4",
        "0=18", "1=19", "2=", "3=21,21"}},
  };
  for (const Case &c : cases)
    for (uint32_t capacity : {3u, 5u, 64u})
      EXPECT_EQ(windowedLog(stepsAt(c.times), capacity, c.start, c.end), c.log)
          << c.what << ", capacity " << capacity;
}

TEST(TraceWindow, RandomRunsCutToTheirWindow) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<Step> steps;
    uint64_t time = 0;
    for (int s = 0, n = 1 + int(rng() % 30); s < n; ++s) {
      time += rng() % 4; // several steps may share a time
      Step &step = steps.emplace_back(Step{time, {}});
      for (int r = 0, k = int(rng() % 4); r < k; ++r) {
        uint64_t tap = rng() % Widths.size();
        std::vector<uint64_t> value(traceValueWords(Widths[tap]));
        for (uint64_t &w : value)
          w = rng() % 3;
        step.records.push_back({tap, value});
      }
    }
    std::optional<uint64_t> start, end;
    if (rng() % 4)
      start = rng() % (time + 3);
    if (rng() % 4)
      end = rng() % (time + 3);
    uint32_t capacity = 3 + uint32_t(rng() % 12);
    EXPECT_EQ(windowedLog(steps, capacity, start, end),
              expectedLog(steps, start, end, InitialValues))
        << "round " << round;
  }
}

} // namespace
