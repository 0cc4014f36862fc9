//===- VCDRoundTripTest.cpp - Long traced runs, decoded and converted -----===//
//
// A model driven with random records, widths and step patterns through the
// C interface, with small trace buffers so that hand-overs and waits for a
// free buffer happen all the time. The VCD written is decoded and compared,
// value by value and time by time, with what the model wrote. GTKWave's
// converters then read that file and the sample model's file, as a viewer
// would.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "RandomRun.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace ozra_test;

namespace {

/// Decodes \p file written for \p run and compares it with the model's
/// values: declarations, values at time 0, every value change with its
/// time, and the closing time.
void expectFileMatchesRun(const VCDFile &file, const RandomRun &run) {
  ASSERT_TRUE(file.badLines.empty()) << file.badLines.front();

  // Every name of a tap is declared with the tap's code and width; no two
  // taps share a code.
  std::map<std::string, size_t> tapOfCode;
  for (size_t tap = 0; tap < run.widths.size(); ++tap) {
    auto it = file.vars.find(RandomRun::pathOf(tap));
    ASSERT_NE(it, file.vars.end()) << RandomRun::pathOf(tap);
    const VCDVariable &v = it->second;
    EXPECT_EQ(v.width, run.widths[tap]);
    EXPECT_TRUE(tapOfCode.emplace(v.code, tap).second) << v.code;
    if (tap % 5 == 0) {
      auto alias = file.vars.find("rand.alias_t" + std::to_string(tap));
      ASSERT_NE(alias, file.vars.end());
      EXPECT_EQ(alias->second.code, v.code);
    }
  }

  const std::vector<VCDEvent> &events = file.events;
  size_t numTaps = run.widths.size();
  ASSERT_GT(events.size(), numTaps + 1);
  ASSERT_TRUE(events[0].isTime);
  EXPECT_EQ(events[0].time, 0u);
  for (size_t tap = 0; tap < numTaps; ++tap) {
    const VCDEvent &e = events[1 + tap];
    ASSERT_FALSE(e.isTime);
    EXPECT_EQ(tapOfCode[e.code], tap);
    EXPECT_EQ(e.bits, run.initialBits(tap)) << "tap " << tap;
  }

  uint64_t finalTime;
  std::vector<WrittenValue> expected = run.expectedValues(finalTime);
  std::vector<WrittenValue> decoded;
  decoded.reserve(expected.size());
  uint64_t now = 0;
  for (size_t i = 1 + numTaps; i < events.size(); ++i) {
    const VCDEvent &e = events[i];
    if (e.isTime) {
      ASSERT_GE(e.time, now) << "time goes back at event " << i;
      now = e.time;
      continue;
    }
    decoded.push_back({now, tapOfCode.at(e.code), e.bits});
  }
  ASSERT_EQ(decoded.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(decoded[i], expected[i]) << "value " << i;
  EXPECT_TRUE(events.back().isTime);
  EXPECT_EQ(events.back().time, finalTime);
}

TEST(VCDRoundTrip, LongRandomRunIsDecodedValueByValue) {
  struct Config {
    uint32_t extraCapacity;
    uint64_t numRecords;
    uint64_t seed;
  };
  // The first leaves no room but for the widest record, so nearly every
  // record ends a buffer and the model waits for free buffers constantly.
  const Config configs[] = {{0, 60000, 1}, {7, 300000, 2}, {200, 100000, 3}};
  for (const Config &c : configs) {
    SCOPED_TRACE("capacity extra " + std::to_string(c.extraCapacity));
    RandomRun run(MixedWidths, c.numRecords, c.extraCapacity, c.seed);
    TempDir dir;
    std::string path = dir.file("rand.vcd");
    ChildResult child = run.run(path);
    ASSERT_TRUE(child.exitedNormally) << child.describe();
    EXPECT_EQ(child.err, "");
    // Far more hand-overs than the encoder has buffers.
    EXPECT_GT(std::stoull(child.out.substr(6)), 1000u) << child.out;
    expectFileMatchesRun(parseVCD(readFile(path)), run);
  }
}

/// Finds a program on the search path; fails the test when it is missing.
std::string requireProgram(const std::string &name) {
  std::string path = findProgram(name);
  if (path.empty())
    ADD_FAILURE() << name
                  << " is not installed (Debian package gtkwave); the VCD "
                     "files cannot be checked with a real reader";
  return path;
}

/// Converts \p vcdPath to FST and back with GTKWave's converters, and
/// expects both directions to succeed without a message and the signals and
/// values to survive unchanged.
void expectConvertersAgree(const std::string &vcdPath) {
  std::string vcd2fst = requireProgram("vcd2fst");
  std::string fst2vcd = requireProgram("fst2vcd");
  if (vcd2fst.empty() || fst2vcd.empty())
    return;
  std::string fstPath = vcdPath + ".fst";
  ChildResult toFST = runProgram({vcd2fst, vcdPath, fstPath}, true);
  ASSERT_TRUE(toFST.exitedNormally) << toFST.describe();
  EXPECT_EQ(toFST.combined, "") << "vcd2fst complained";
  ChildResult back = runProgram({fst2vcd, fstPath});
  ASSERT_TRUE(back.exitedNormally) << back.describe();
  EXPECT_EQ(back.err, "") << "fst2vcd complained";

  VCDFile ours = parseVCD(readFile(vcdPath));
  VCDFile read = parseVCD(back.out);
  EXPECT_TRUE(read.badLines.empty()) << read.badLines.front();
  auto ourSignals = signalHistories(ours);
  auto backSignals = signalHistories(read);
  ASSERT_FALSE(ourSignals.empty());
  ASSERT_EQ(ourSignals.size(), backSignals.size());
  for (const auto &[path, signal] : ourSignals) {
    auto it = backSignals.find(path);
    ASSERT_NE(it, backSignals.end()) << path << " lost";
    EXPECT_EQ(it->second.first, signal.first) << path << " width";
    ASSERT_EQ(it->second.second.size(), signal.second.size())
        << path << " number of changes";
    EXPECT_TRUE(it->second.second == signal.second) << path << " values";
  }
}

TEST(VCDRoundTrip, ConvertersReadTheRandomRun) {
  // The converters turn a width-0 variable into a 1-bit one without
  // values, so this run has none.
  std::vector<unsigned> widths(MixedWidths.begin() + 1, MixedWidths.end());
  RandomRun run(widths, 100000, 5, 11);
  TempDir dir;
  std::string path = dir.file("rand.vcd");
  ChildResult child = run.run(path);
  ASSERT_TRUE(child.exitedNormally) << child.describe();
  expectConvertersAgree(path);
}

TEST(VCDRoundTrip, ConvertersReadTheSampleModel) {
  TempDir dir;
  std::string path = dir.file("counter.vcd");
  ChildResult sample =
      runProgram({OZRA_SAMPLE_PROGRAM, "2000", "vcd;traceFile=" + path}, true);
  ASSERT_TRUE(sample.exitedNormally) << sample.describe();
  const std::string &out = sample.combined;
  // The design's print statement, every hundred cycles.
  const std::string firstLines = "cycle 100: count =  94\n"
                                 "cycle 200: count = 188\n";
  EXPECT_EQ(out.compare(0, firstLines.size(), firstLines), 0) << out;
  expectConvertersAgree(path);

  auto signals = signalHistories(parseVCD(readFile(path)));
  const std::pair<std::string, unsigned> declared[] = {
      {"Counter.clk", 1},
      {"Counter.core.count", 8},
      {"Counter.count_out", 8},
      {"Counter.core.sub.en", 1},
      {"Counter.core.data.bus", 100},
      {"Counter.bus_out", 100},
      {"Counter.core.sub.ctrl.state", 2}};
  for (const auto &[path, width] : declared) {
    ASSERT_EQ(signals.count(path), 1u) << path;
    EXPECT_EQ(signals[path].first, width) << path;
  }
  // The clock's value at time 0, then a change at every later half cycle.
  EXPECT_EQ(signals["Counter.clk"].second.size(), 2u * 2000);
  EXPECT_TRUE(signals["Counter.core.count"] == signals["Counter.count_out"]);
  EXPECT_TRUE(signals["Counter.core.data.bus"] == signals["Counter.bus_out"]);
}

} // namespace
