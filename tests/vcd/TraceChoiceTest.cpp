//===- TraceChoiceTest.cpp - Traces of a window and of chosen signals -----===//
//
// One run of a small model, traced in full and traced with a choice of
// window and signals. Read back, the chosen trace must be the full trace
// cut to the window (every written signal's value at the window's first
// time, then its changes up to the end) with only the selected names.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "Files.h"
#include "VCDReader.h"
#include "VCDTestSupport.h"
#if OZRA_HAVE_FST
#include "FSTTestSupport.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ozra_test;

namespace {

/// Taps: offsets, widths and names. Tap 1 has two names.
const std::vector<TapSpec> &modelTaps() {
  static const std::vector<TapSpec> taps = {
      {8, 1, {"clk"}},
      {16, 8, {"core/count", "count_out"}},
      {24, 1, {"core/sub/en"}},
      {32, 100, {"core/data/bus[99:0]"}},
      {48, 2, {"core/sub/ctrl/state"}},
  };
  return taps;
}

/// Runs the model for 80 steps (the same ones whatever \p args say) and
/// writes its trace as \p args ask.
void runModel(const std::string &args) {
  static TestModel model("top", 64, modelTaps(), 24);
  ChildResult r = runInChild([&] {
    std::mt19937_64 rng(11);
    TracedInstance instance(model, args);
    instance.initialize();
    uint64_t time = 0;
    for (int s = 0; s < 80; ++s) {
      time += 10 * (rng() % 3); // some steps share their time
      instance.step(time);
      for (uint64_t tap = 0; tap < modelTaps().size(); ++tap) {
        if (rng() % 3 == 0)
          continue;
        uint32_t width = modelTaps()[tap].typeBits;
        std::vector<uint64_t> value((width + 63) / 64);
        for (uint64_t &word : value)
          word = rng() % 4;
        instance.record(tap, value);
      }
    }
    instance.remove();
  });
  ASSERT_TRUE(r.exitedNormally) << r.describe();
  ASSERT_EQ(r.err, "") << args;
}

/// The histories \p full shows, cut to the window [start, end]: the value
/// at the first time at or after start, then the changes up to end.
std::map<std::string, std::pair<unsigned, History>>
cutToWindow(const VCDFile &full, uint64_t start, uint64_t end,
            const std::set<std::string> &paths) {
  std::vector<uint64_t> times = full.times();
  auto first = std::find_if(times.begin(), times.end(),
                            [&](uint64_t t) { return t >= start; });
  std::map<std::string, std::pair<unsigned, History>> cut;
  for (auto &[path, signal] : signalHistories(full)) {
    if (!paths.count(path))
      continue;
    History &history = cut[path].second;
    cut[path].first = signal.first;
    if (first == times.end() || *first > end)
      continue;
    std::vector<std::pair<uint64_t, std::string>> raw;
    for (auto &[time, value] : signal.second) {
      if (time <= *first)
        raw.assign(1, {*first, value});
      else if (time <= end)
        raw.push_back({time, value});
    }
    history = collapse(raw);
  }
  return cut;
}

TEST(TraceChoice, ChosenTraceIsTheFullOneCutAndFiltered) {
  const std::set<std::string> all = {
      "top.clk",         "top.count_out",           "top.core.count",
      "top.core.sub.en", "top.core.data.bus[99:0]", "top.core.sub.ctrl.state"};
  struct Case {
    const char *choice;
    uint64_t start, end;
    std::set<std::string> paths;
  } cases[] = {
      {"traceStart=200", 200, UINT64_MAX, all},
      {"traceEnd=300", 0, 300, all},
      {"traceStart=105;traceEnd=555", 105, 555, all},
      {"traceStart=0.2ps;traceEnd=0.4ps", 200, 400, all},
      {"traceScope=core/sub",
       0,
       UINT64_MAX,
       {"top.core.sub.en", "top.core.sub.ctrl.state"}},
      {"traceScope=top/**/count*;traceStart=150",
       150,
       UINT64_MAX,
       {"top.count_out", "top.core.count"}},
      {"traceExclude=core/*/en,clk;traceDepth=3",
       0,
       UINT64_MAX,
       {"top.count_out", "top.core.count", "top.core.data.bus[99:0]"}},
      {"traceScope=count_out;traceEnd=250", 0, 250, {"top.count_out"}},
      {"traceStart=100000", 100000, UINT64_MAX, all},
  };
  TempDir dir;
  std::string fullPath = dir.file("full.vcd");
  runModel("vcd;traceFile=" + fullPath);
  VCDFile full = parseVCD(readFile(fullPath));
  ASSERT_TRUE(full.badLines.empty());
  std::vector<std::string> formats = {"vcd"};
  if (OZRA_HAVE_FST)
    formats.push_back("fst");
  for (const std::string &format : formats)
    for (const Case &c : cases) {
      SCOPED_TRACE(format + ": " + c.choice);
      std::string path = dir.file("chosen." + format);
      runModel(format + ";traceFile=" + path + ";" + c.choice);
      VCDFile chosen;
      if (format == "vcd") {
        chosen = parseVCD(readFile(path));
      } else {
#if OZRA_HAVE_FST
        // FST as GTKWave's own converter reads it back.
        std::string failure = fst_test::readWithFst2vcd(path, chosen);
        ASSERT_EQ(failure, "");
#endif
      }
      EXPECT_TRUE(chosen.badLines.empty());
      std::set<std::string> declared;
      for (auto &[p, var] : chosen.vars)
        declared.insert(p);
      EXPECT_EQ(declared, c.paths);
      EXPECT_EQ(signalHistories(chosen),
                cutToWindow(full, c.start, c.end, c.paths));
    }
}

} // namespace
