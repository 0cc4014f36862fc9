//===- SAIFEncoderTest.cpp - The SAIF encoder's own pieces ----------------===//
//
// The net names, the activity counters against a plain count per bit, and
// the encoder driven directly with a trace choice: the window's figures and
// the selection's nets.
//
//===----------------------------------------------------------------------===//

#include "saif/SAIFNames.h"
#include "saif/SAIFTraceEncoder.h"
#include "trace/CacheEviction.h"

#include "Files.h"
#include "SAIFReader.h"
#include "StreamCapture.h"
#include "TestModel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

using namespace drovn::ozra::runtime::impl;
using ozra_test::NetActivity;

namespace {

TEST(SAIFNames, EscapedSoThatReadersAcceptThem) {
  struct Case {
    const char *name, *written;
  } cases[] = {
      {"clk", "clk"},
      {"a_b9", "a_b9"},
      {"a.b", "a\\.b"},
      {"x[y]", "x\\[y\\]"},
      {"p:q", "p_q"},
      {"a-b", "a_b"},
      {"1st", "_1st"},
      {"$d", "_\\$d"},
      {"<EMPTY>", "_\\<EMPTY\\>"},
      {"TC", "TC_"},
      {"NET", "NET_"},
      {"T0x", "T0x"},
      {"", "_"},
      {"-x", "_x"},
      {"a\\b", "a\\\\b"},
  };
  for (const Case &c : cases) {
    std::string out;
    appendSAIFName(out, c.name);
    EXPECT_EQ(out, c.written) << c.name;
  }
}

TEST(SAIFNames, BitsAreNumberedByTheDeclaredRange) {
  struct Case {
    const char *name;
    uint32_t width;
    /// The nets of bits 0, 1 and the last one.
    const char *bit0, *bit1, *last;
  } cases[] = {
      {"a[7:0]", 8, "a\\[0\\]", "a\\[1\\]", "a\\[7\\]"},
      {"b[0:7]", 8, "b\\[7\\]", "b\\[6\\]", "b\\[0\\]"},
      {"c[3]", 1, "c\\[3\\]", nullptr, "c\\[3\\]"},
      {"d_[11:8]", 4, "d\\[8\\]", "d\\[9\\]", "d\\[11\\]"},
      {"e[_7_:_4_]", 4, "e\\[4\\]", "e\\[5\\]", "e\\[7\\]"},
      // A range that does not span the width numbers from w-1 down to 0.
      {"f[5:0]", 4, "f\\[0\\]", "f\\[1\\]", "f\\[3\\]"},
      {"g", 3, "g\\[0\\]", "g\\[1\\]", "g\\[2\\]"},
      {"h", 1, "h", nullptr, "h"},
      {"i[x]", 2, "i\\[x\\]\\[0\\]", "i\\[x\\]\\[1\\]", "i\\[x\\]\\[1\\]"},
      // Nothing before the range: the whole name is the signal's own.
      {"[3:0]", 4, "_\\[3_0\\]\\[0\\]", "_\\[3_0\\]\\[1\\]",
       "_\\[3_0\\]\\[3\\]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SAIFSignalName signal = splitSignalName(c.name, c.width);
    auto net = [&](uint32_t bit) {
      std::string out;
      appendSAIFNetName(out, signal, bit);
      return out;
    };
    EXPECT_EQ(net(0), c.bit0);
    if (c.bit1) {
      EXPECT_EQ(net(1), c.bit1);
    }
    EXPECT_EQ(net(c.width - 1), c.last);
  }
}

/// The figures of every bit counted plainly: per bit its value, the time
/// of its last change, its toggles and its time at 1 up to that change.
class PlainActivity {
public:
  explicit PlainActivity(const std::vector<uint32_t> &widths) {
    for (uint32_t width : widths)
      taps.emplace_back(width);
  }
  void record(uint64_t tap, const uint64_t *value, uint64_t time) {
    for (uint32_t bit = 0; bit < taps[tap].size(); ++bit) {
      Bit &b = taps[tap][bit];
      bool now = (value[bit / 64] >> (bit % 64)) & 1;
      if (now == b.value)
        continue;
      if (b.value)
        b.timeAtOne += time - b.lastChange;
      b.value = now;
      b.lastChange = time;
      ++b.toggles;
    }
  }
  SAIFBitFigures figures(uint64_t tap, uint32_t bit, uint64_t end) const {
    const Bit &b = taps[tap][bit];
    return {b.timeAtOne + (b.value ? end - b.lastChange : 0), b.toggles};
  }

private:
  struct Bit {
    bool value = false;
    uint64_t lastChange = 0, toggles = 0, timeAtOne = 0;
  };
  std::vector<std::vector<Bit>> taps;
};

/// An activity and a plain count of taps of \p widths fed the same records:
/// `values` holds each tap's value, which `record` hands to both.
struct ActivityRig {
  explicit ActivityRig(std::vector<uint32_t> tapWidths)
      : widths(std::move(tapWidths)), model(makeModel(widths)),
        activity(*model.info.traceInfo), plain(widths) {
    for (uint32_t width : widths)
      values.emplace_back(traceValueWords(width), 0);
  }
  static ozra_test::TestModel makeModel(const std::vector<uint32_t> &widths) {
    std::vector<ozra_test::TapSpec> specs;
    uint64_t offset = 8;
    for (size_t i = 0; i < widths.size(); ++i) {
      specs.push_back({offset, widths[i], {"t" + std::to_string(i)}});
      offset += traceValueWords(widths[i]) * 8;
    }
    return ozra_test::TestModel("m", offset, specs, 64);
  }
  void openTime(uint64_t t) {
    takeRecords();
    time = t;
    activity.openTime(t);
  }
  /// From now on with \p evict the records of one time go to the activity
  /// together, as a buffer whose words it evicts as it reads them where the
  /// processor has CLFLUSHOPT, as the worker does; without, one at a time.
  void evictWhileReading(bool evict) {
    takeRecords();
    evicting = evict;
  }
  /// Records \p tap with its value in `values` at `time`.
  void record(uint64_t tap) {
    words.push_back(tap);
    words.insert(words.end(), values[tap].begin(), values[tap].end());
    plain.record(tap, values[tap].data(), time);
    if (!evicting)
      takeRecords();
  }
  /// Hands the records not yet taken to the activity.
  void takeRecords() {
    if (words.empty())
      return;
    activity.beginBuffer(words.data(), evicting && lineEvictionOfProcessor() ==
                                                       LineEviction::FlushOpt);
    uint64_t pos = 0;
    bool ok = activity.recordRun(words.data(), pos, words.size(), words.size());
    activity.endBuffer(words.size());
    ASSERT_TRUE(ok);
    ASSERT_EQ(pos, words.size());
    words.clear();
  }
  /// Every bit's figures up to \p end against the plain count's.
  void expectSameFigures(const char *when, uint64_t end) {
    takeRecords();
    SCOPED_TRACE(when);
    unsigned wrong = 0;
    for (uint64_t tap = 0; tap < widths.size(); ++tap)
      for (uint32_t bit = 0; bit < widths[tap]; ++bit) {
        SAIFBitFigures got = activity.figures(tap, bit, end);
        SAIFBitFigures want = plain.figures(tap, bit, end);
        if ((got.timeAtOne != want.timeAtOne || got.toggles != want.toggles) &&
            ++wrong <= 5)
          ADD_FAILURE() << "tap " << tap << " bit " << bit << ": T1 "
                        << got.timeAtOne << " vs " << want.timeAtOne << ", TC "
                        << got.toggles << " vs " << want.toggles;
      }
    EXPECT_EQ(wrong, 0u);
  }

  std::vector<uint32_t> widths;
  ozra_test::TestModel model;
  SAIFActivity activity;
  PlainActivity plain;
  std::vector<std::vector<uint64_t>> values;
  uint64_t time = 0;
  bool evicting = false;
  /// The records not yet taken.
  std::vector<uint64_t> words;
};

TEST(SAIFActivity, CountsAsAPlainCountPerBit) {
  // Taps that share words of lanes and straddle them.
  ActivityRig rig({1, 3, 64, 70, 130, 5, 1});
  const std::vector<uint32_t> &widths = rig.widths;
  std::vector<std::vector<uint64_t>> &values = rig.values;
  std::mt19937_64 random(7);
  uint64_t time = 0;
  auto record = [&](uint64_t tap) { rig.record(tap); };
  auto expectSameFigures = [&](const char *when) {
    rig.expectSameFigures(when, time);
  };

  struct Phase {
    const char *name;
    unsigned steps;
    /// The time between steps: a fixed one, or random up to `spread` more
    /// (and now and then 2^40 more) when `spread` is not 0.
    uint64_t gap, spread;
    /// Records of the whole-word and of the narrow taps per step: the
    /// wide ones change most of their bits, the narrow ones one or two.
    unsigned perStep;
  } phases[] = {
      // Long enough for the lanes at 1 to count more intervals than their
      // bytes hold; bits at rates from every step to every 4096th.
      {"regular beat", 70000, 1000, 0, 2},
      {"irregular, few bits at a time", 3000, 10, 5000, 1},
      {"irregular, many bits at a time", 3000, 10, 5000, 3},
      // Off the old beat, then a new one taken up.
      {"another beat", 3000, 777, 0, 2},
      {"beat with missed steps", 5000, 1000, 0, 1},
  };
  for (const Phase &phase : phases) {
    // Every other phase evicts as it reads: an eviction changes nothing of
    // what the loop reads.
    rig.evictWhileReading((&phase - phases) % 2 == 1);
    for (unsigned step = 0; step < phase.steps; ++step) {
      uint64_t gap = phase.gap;
      if (phase.spread) {
        gap += random() % phase.spread;
        if (random() % 500 == 0)
          gap += uint64_t(1) << 40;
      }
      // A missed step: nothing recorded at this time.
      if (std::strcmp(phase.name, "beat with missed steps") == 0 &&
          random() % 7 == 0) {
        time += gap;
        rig.openTime(time);
        continue;
      }
      time += gap;
      rig.openTime(time);
      uint64_t counter = time / phase.gap;
      // The wide taps: bit i of the wide values flips every 2^(i % 13)
      // steps of the beat, and now and then at random.
      for (uint64_t tap : {2, 3, 4}) {
        for (uint32_t bit = 0; bit < widths[tap]; ++bit) {
          uint64_t period = uint64_t(1) << (bit % 13);
          bool flip =
              counter % period == 0 || (phase.spread && random() % 3 == 0);
          // A few bits stay at 1 once set.
          if (bit % 17 == 5)
            flip = !((values[tap][bit / 64] >> (bit % 64)) & 1);
          if (flip)
            values[tap][bit / 64] ^= uint64_t(1) << (bit % 64);
        }
        for (unsigned r = 0; r < phase.perStep; ++r)
          record(tap);
      }
      // The narrow taps: one or two bits, several records at one time.
      for (uint64_t tap : {0, 1, 5, 6}) {
        for (unsigned r = 0; r < phase.perStep; ++r) {
          if (random() % 2)
            values[tap][0] ^= uint64_t(1) << (random() % widths[tap]);
          record(tap);
        }
      }
      if (HasFatalFailure())
        return;
    }
    expectSameFigures(phase.name);
  }
}

TEST(SAIFActivity, CountsPastTheBytesOfEachGroup) {
  // Lanes 0 to 11 are narrow taps, in octets (tap 1 straddles two); the
  // 64-bit tap straddles into the words of lanes of the 70-bit one, which
  // are counted whole; the 46-bit tap fills the third word, so that the
  // last 64-bit tap has a word of lanes of its own, all of whose lanes
  // change together.
  const std::vector<uint32_t> widths = {1, 8, 3, 64, 70, 46, 64};
  struct Case {
    const char *name;
    /// Steps `gap` apart at which every bit of every tap flips, so that each
    /// octet counts three changes a step.
    unsigned steps;
    /// Every this many steps one is skipped (0: none): a missed beat.
    unsigned missEvery;
    /// Every this many steps half of the bits flip once more halfway to
    /// the next step (0: never): changes off the beat.
    unsigned midEvery;
    /// Every this many steps (0: never) every bit flips `againTimes` more
    /// times at the step's time: repeated times, and more changes at one
    /// time than the bytes hold.
    unsigned againEvery = 0, againTimes = 0;
    /// The time before the first step: near the top of 64 bits, the sums
    /// and the times they are made of wrap around.
    uint64_t startTime = 0;
    /// The time between steps: above 2^32, an interval that is never a
    /// unit, so that every change moves the anchor.
    uint64_t gap = 1000;
  } cases[] = {
      // The toggle and interval bytes of the words fill up after 255 steps
      // (the octets' after 85): the figures are read before, at, and after
      // the steps where they spill.
      {"84 steps", 84, 0, 0},
      {"85 steps", 85, 0, 0},
      {"254 steps", 254, 0, 0},
      {"255 steps", 255, 0, 0},
      {"256 steps", 256, 0, 0},
      {"511 steps", 511, 0, 0},
      {"1000 steps", 1000, 0, 0},
      {"missed beats", 700, 7, 0},
      {"changes between beats", 700, 0, 5},
      {"missed beats and changes between them", 700, 3, 4},
      {"many changes at one time", 300, 0, 0, 50, 600},
      {"an even number of changes at one time", 300, 0, 0, 7, 2},
      {"times near the top", 600, 5, 3, 0, 0, ~uint64_t(0) - 700000},
      {"many changes at one time near the top", 300, 4, 0, 9, 301,
       ~uint64_t(0) - 400000},
      {"steps 2^33 + 1000 apart", 600, 7, 5, 11, 3, 0,
       (uint64_t(1) << 33) + 1000},
  };
  for (const Case &c : cases) {
    ActivityRig rig(widths);
    // The longer cases evict as they read.
    rig.evictWhileReading(c.steps >= 700);
    uint64_t time = c.startTime;
    rig.openTime(time);
    rig.activity.restart(time);
    for (unsigned step = 1; step <= c.steps; ++step) {
      time += c.gap;
      if (c.missEvery && step % c.missEvery == 0)
        continue;
      rig.openTime(time);
      for (uint64_t tap = 0; tap < widths.size(); ++tap) {
        for (uint64_t &word : rig.values[tap])
          word = ~word;
        rig.record(tap);
      }
      if (c.againEvery && step % c.againEvery == 0)
        for (unsigned again = 0; again < c.againTimes; ++again)
          for (uint64_t tap = 0; tap < widths.size(); ++tap) {
            for (uint64_t &word : rig.values[tap])
              word = ~word;
            rig.record(tap);
          }
      if (c.midEvery && step % c.midEvery == 0) {
        rig.openTime(time + 500);
        for (uint64_t tap = 0; tap < widths.size(); ++tap) {
          for (uint64_t &word : rig.values[tap])
            word ^= 0x5555555555555555ull;
          rig.record(tap);
        }
        for (uint64_t tap = 0; tap < widths.size(); ++tap) {
          for (uint64_t &word : rig.values[tap])
            word ^= 0x5555555555555555ull;
          rig.record(tap);
        }
      }
      if (::testing::Test::HasFatalFailure())
        return;
    }
    // Past the last time opened, which may be halfway to the next step.
    rig.expectSameFigures(c.name, time + 700);
  }
}

TEST(SAIFActivity, CountsRecordsOfOneWordTakenTogether) {
  // Word 0 of lanes: 40 one-bit taps, a 3-bit tap, an 8-bit tap across
  // octets 5 and 6, 13 one-bit taps. The 70-bit tap fills word 1 and
  // straddles into word 2, where a 4-bit tap and one-bit taps follow.
  std::vector<uint32_t> widths(40, 1);
  widths.insert(widths.end(), {3, 8});
  widths.insert(widths.end(), 13, 1);
  const uint64_t wide = widths.size();
  widths.insert(widths.end(), {70, 4, 1, 1});
  const uint64_t narrowAfterWide = wide + 1;
  std::vector<uint64_t> wordZero;
  for (uint64_t tap = 0; tap < wide; ++tap)
    wordZero.push_back(tap);
  std::vector<uint64_t> backwards(wordZero.rbegin(), wordZero.rend());
  struct Case {
    const char *name;
    /// The taps recorded at each time, in this order.
    std::vector<uint64_t> taps;
  } cases[] = {
      {"a word's taps in order", wordZero},
      {"a word's taps backwards", backwards},
      {"one octet's taps", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"the taps of two octets", {6, 7, 8, 9}},
      {"a tap across octets among others", {39, 40, 41, 42, 43}},
      {"a tap again after others of its word", {3, 4, 3, 4, 4, 5, 3}},
      {"another word between", {0, 1, 2, wide + 2, 3, 4, wide + 3, 0}},
      {"a wide tap into the word",
       {wide + 2, narrowAfterWide, wide, narrowAfterWide, wide + 3, wide}},
      {"the word after the wide tap's", {wide, wide + 2, wide + 3, wide + 1}},
  };
  for (const Case &c : cases) {
    ActivityRig rig(widths);
    // The records of one time go to the activity together, a run that a
    // new time ends.
    rig.evictWhileReading(true);
    std::mt19937_64 random(11);
    uint64_t time = 0;
    for (unsigned step = 0; step < 1500; ++step) {
      // On a beat of 1000 mostly, now and then off it, and times that
      // repeat.
      unsigned kind = unsigned(random() % 16);
      time += kind == 0 ? 0 : kind == 1 ? 1 + random() % 999 : 1000;
      rig.openTime(time);
      for (uint64_t tap : c.taps) {
        // Most records change every bit, some one bit, some none.
        unsigned change = unsigned(random() % 8);
        uint32_t width = widths[tap];
        for (uint32_t bit = 0; bit < width; ++bit)
          if (change < 6 || (change == 6 && bit == random() % width))
            rig.values[tap][bit / 64] ^= uint64_t(1) << (bit % 64);
        rig.record(tap);
      }
      if (HasFatalFailure())
        return;
    }
    rig.expectSameFigures(c.name, time + 300);
  }
}

TEST(SAIFActivity, CountsTheRecordsBeforeAMalformedOne) {
  // Records of one word of lanes, then a tap that does not exist: those
  // before it count, and the position stays on it.
  ActivityRig rig({1, 1, 1, 5});
  rig.openTime(1000);
  std::vector<uint64_t> words = {0, 1, 1, 1, 3, 0x15, 2, 0, 7, 1};
  rig.activity.beginBuffer(words.data(), false);
  uint64_t pos = 0;
  EXPECT_FALSE(
      rig.activity.recordRun(words.data(), pos, words.size(), words.size()));
  rig.activity.endBuffer(words.size());
  EXPECT_EQ(pos, 8u);
  struct Case {
    uint64_t tap;
    uint32_t bit;
    SAIFBitFigures want;
  } cases[] = {{0, 0, {1000, 1}}, {1, 0, {1000, 1}}, {2, 0, {0, 0}},
               {3, 0, {1000, 1}}, {3, 1, {0, 0}},    {3, 2, {1000, 1}}};
  for (const Case &c : cases) {
    SAIFBitFigures got = rig.activity.figures(c.tap, c.bit, 2000);
    EXPECT_EQ(got.timeAtOne, c.want.timeAtOne) << c.tap << "/" << c.bit;
    EXPECT_EQ(got.toggles, c.want.toggles) << c.tap << "/" << c.bit;
  }
}

/// A state block with 24 bytes of storage: the time, then tap a's byte at
/// 8 and tap s/b's byte at 16.
struct Block {
  alignas(16) unsigned char bytes[64] = {};
  OzraState *state() { return reinterpret_cast<OzraState *>(bytes); }
  void setTime(uint64_t t) { std::memcpy(state()->modelState, &t, 8); }
  void record(uint64_t tap, uint64_t value) {
    state()->traceBuffer[state()->traceBufferSize++] = tap;
    state()->traceBuffer[state()->traceBufferSize++] = value;
  }
};

/// Runs a model of a one-bit tap "a" and a four-bit tap "s/b" with
/// \p choice: a rises at 10 and falls at 30, b becomes 0xF at 20, the last
/// step is at \p lastTime.
ozra_test::SAIFFile runWithChoice(const TraceChoice &choice,
                                  uint64_t lastTime) {
  ozra_test::TestModel model("m", 24, {{8, 1, {"a"}}, {16, 4, {"s/b"}}}, 64);
  ozra_test::TempDir dir;
  std::string path = dir.file("w.saif");
  Block b;
  {
    SAIFOptions options;
    options.interval = std::chrono::nanoseconds(0);
    SAIFTraceEncoder encoder(&model.info, b.state(), path, false, choice,
                             options);
    encoder.run(b.state());
    const uint64_t times[] = {0, 10, 20, 30, 40, 50};
    for (uint64_t time : times) {
      if (time > lastTime)
        break;
      b.setTime(time);
      encoder.step(b.state());
      // Records after the step of a time belong to that time.
      if (time == 10)
        b.record(0, 1);
      if (time == 20)
        b.record(1, 0xFF); // bits above the width do not count
      if (time == 30)
        b.record(0, 0);
    }
    encoder.finish(b.state());
  }
  return ozra_test::parseSAIF(ozra_test::readFile(path));
}

TEST(SAIFTraceChoice, WindowGivesTheActivityOfTheWindowOnly) {
  // A window from 0 to the largest time is the whole run.
  constexpr uint64_t NoEnd = ~uint64_t(0);
  struct Case {
    const char *name;
    uint64_t start, end, lastTime, duration;
    NetActivity a, b0;
  } cases[] = {
      {"whole run", 0, NoEnd, 50, 50, {30, 20, 0, 2, 0}, {20, 30, 0, 1, 0}},
      // Opens at 20 with a at 1; ends at 35.
      {"window 15 to 35", 15, 35, 50, 15, {5, 10, 0, 1, 0}, {0, 15, 0, 1, 0}},
      // Opens at 30, where a falls; b is 0xF from the start.
      {"window from 25", 25, NoEnd, 50, 20, {20, 0, 0, 1, 0}, {0, 20, 0, 0, 0}},
      // The run ends inside the window: at its last step.
      {"window to 100", 0, 100, 40, 40, {20, 20, 0, 2, 0}, {20, 20, 0, 1, 0}},
      {"window after the run", 1000, NoEnd, 50, 0, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TraceChoice choice("m");
    if (c.start)
      choice.windowStart = c.start;
    if (c.end != NoEnd)
      choice.windowEnd = c.end;
    ozra_test::SAIFFile file = runWithChoice(choice, c.lastTime);
    ASSERT_TRUE(file.errors.empty()) << file.errors.front();
    EXPECT_EQ(file.duration, c.duration);
    EXPECT_EQ(file.nets.at("m/a"), c.a);
    EXPECT_EQ(file.nets.at("m/s/b[0]"), c.b0);
    EXPECT_EQ(file.nets.at("m/s/b[3]"), c.b0);
  }
}

TEST(SAIFTraceChoice, SelectionListsTheSelectedSignalsOnly) {
  struct Case {
    const char *scope, *exclude;
    std::vector<std::string> nets, instances;
  } cases[] = {
      {"s",
       nullptr,
       {"m/s/b[0]", "m/s/b[1]", "m/s/b[2]", "m/s/b[3]"},
       {"m", "m/s"}},
      {nullptr, "s", {"m/a"}, {"m"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scope ? c.scope : c.exclude);
    TraceChoice choice("m");
    if (c.scope)
      choice.signals.setScopePatterns(*parseTracePathPatterns(c.scope));
    if (c.exclude)
      choice.signals.setExcludePatterns(*parseTracePathPatterns(c.exclude));
    ozra_test::SAIFFile file = runWithChoice(choice, 50);
    ASSERT_TRUE(file.errors.empty()) << file.errors.front();
    std::vector<std::string> nets;
    for (const auto &[net, activity] : file.nets)
      nets.push_back(net);
    EXPECT_EQ(nets, c.nets);
    EXPECT_EQ(file.instances, c.instances);
  }
}

} // namespace
