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
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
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

/// Runs the model for 80 steps (the same ones whatever \p args say),
/// writing its trace as \p args ask, and returns what it printed. The
/// child prints "ran on" after its last step.
ChildResult runModelWith(const std::string &args) {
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
    std::printf("ran on\n");
    std::fflush(stdout);
    instance.remove();
  });
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.out, "ran on\n") << args;
  return r;
}

/// runModelWith, which must print nothing else.
void runModel(const std::string &args) {
  ChildResult r = runModelWith(args);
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

/// The sizes at which the VCD text \p full may end within a size limit:
/// the end of each time line whose time differs from that of the time line
/// before it (a line of the same time opens another step of that time).
std::vector<size_t> vcdCutPoints(const std::string &full) {
  std::vector<size_t> cuts;
  std::optional<std::string> timeBefore;
  for (size_t pos = 0; pos < full.size();) {
    size_t end = full.find('\n', pos);
    end = end == std::string::npos ? full.size() : end + 1;
    if (full[pos] == '#') {
      std::string time = full.substr(pos, end - pos);
      if (time != timeBefore)
        cuts.push_back(end);
      timeBefore = time;
    }
    pos = end;
  }
  return cuts;
}

/// The size-limit warnings in \p err: the time and the bytes of each
/// "reached" one, and the number of "cannot hold" ones.
struct LimitWarnings {
  std::vector<std::pair<uint64_t, uint64_t>> reached;
  int tooSmall = 0;
  int others = 0;
};
LimitWarnings limitWarnings(const std::string &err, const std::string &format,
                            const std::string &path, uint64_t limit) {
  LimitWarnings found;
  const std::regex reached(
      format + " trace file \"" + path + "\" reached its size limit of " +
      std::to_string(limit) +
      " bytes at time ([0-9]+) fs \\(([0-9]+) bytes written\\)\\. Tracing "
      "stops here\\.");
  const std::string tooSmall =
      format + " trace file \"" + path +
      "\" cannot hold its declarations and first time within its size limit "
      "of " +
      std::to_string(limit) + " bytes. No trace will be produced.";
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    std::string line = err.substr(pos, end - pos);
    pos = end == std::string::npos ? err.size() : end + 1;
    std::smatch m;
    if (std::regex_search(line, m, reached))
      found.reached.push_back({std::stoull(m[1]), std::stoull(m[2])});
    else if (line.find(tooSmall) != std::string::npos)
      ++found.tooSmall;
    else
      ++found.others;
  }
  return found;
}

bool fileExists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

TEST(TraceChoice, ChosenTraceIsTheFullOneCutAndFiltered) {
  const std::set<std::string> all = {
      "top.clk",         "top.count_out",           "top.core.count",
      "top.core.sub.en", "top.core.data.bus[99:0]", "top.core.sub.ctrl.state"};
  // With a size limit (a part of the size of the same choice's file
  // without one), the file is that trace, ended cleanly at the limit: as
  // read back, the full trace cut to the window up to the time the warning
  // names (for VCD, the time of its closing time line, whose changes are
  // not in it), and for VCD the text of the file without a limit up to its
  // last time line that fits.
  struct Case {
    const char *choice;
    uint64_t start, end;
    std::set<std::string> paths;
    double limitPart = 0;
  } cases[] = {
      {"traceStart=0", 0, UINT64_MAX, all},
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
      {"traceStart=200;traceScope=core/**",
       200,
       UINT64_MAX,
       {"top.core.count", "top.core.sub.en", "top.core.data.bus[99:0]",
        "top.core.sub.ctrl.state"},
       0.6},
      {"traceStart=105;traceEnd=555;traceExclude=clk,core/data",
       105,
       555,
       {"top.count_out", "top.core.count", "top.core.sub.en",
        "top.core.sub.ctrl.state"},
       0.5},
      {"traceStart=300;traceDepth=1",
       300,
       UINT64_MAX,
       {"top.clk", "top.count_out"},
       0.7},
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
      uint64_t end = c.end;
      if (c.limitPart > 0) {
        // FST files of a short run are mostly header and hierarchy (what a
        // window after the run leaves), and under a size limit their
        // blocks take at most a sixteenth of it: the limit is a part of
        // what the values add to that.
        runModel(format + ";traceFile=" + path + ";" + c.choice);
        const std::string unlimited = readFile(path);
        uint64_t declarations = 0;
        if (format == "fst") {
          runModel(format + ";traceFile=" + path + ";" + c.choice +
                   ";traceStart=1000000000;traceEnd=1000000001");
          declarations = readFile(path).size();
        }
        uint64_t limit =
            declarations +
            uint64_t(c.limitPart * double(unlimited.size() - declarations));
        SCOPED_TRACE("limit " + std::to_string(limit));
        ChildResult r =
            runModelWith(format + ";traceFile=" + path + ";" + c.choice +
                         ";traceMaxSize=" + std::to_string(limit));
        LimitWarnings warnings =
            limitWarnings(r.err, format == "vcd" ? "VCD" : "FST", path, limit);
        EXPECT_EQ(warnings.others, 0) << r.err;
        EXPECT_EQ(warnings.tooSmall, 0) << r.err;
        ASSERT_EQ(warnings.reached.size(), 1u) << r.err;
        auto [time, bytes] = warnings.reached[0];
        const std::string limited = readFile(path);
        EXPECT_EQ(bytes, limited.size());
        EXPECT_LE(bytes, limit);
        EXPECT_GT(time, c.start);
        EXPECT_LT(time, std::min(c.end, full.times().back()));
        if (format == "vcd") {
          std::vector<size_t> cuts = vcdCutPoints(unlimited);
          auto below =
              std::upper_bound(cuts.begin(), cuts.end(), size_t(limit));
          ASSERT_NE(below, cuts.begin());
          EXPECT_EQ(limited, unlimited.substr(0, *std::prev(below)));
          EXPECT_EQ(limited.substr(limited.rfind('#')),
                    "#" + std::to_string(time) + "\n");
        }
        // A VCD file ends with the time line of the time that did not fit,
        // an FST file with the last time of its last block.
        end = format == "vcd" ? time - 1 : time;
      }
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
                cutToWindow(full, c.start, end, c.paths));
    }
}

TEST(TraceChoice, SizeLimitEndsTheFileAtAWholeTime) {
  TempDir dir;
  std::string fullPath = dir.file("full.vcd");
  runModel("vcd;traceFile=" + fullPath);
  const std::string fullText = readFile(fullPath);
  VCDFile full = parseVCD(fullText);
  const std::vector<size_t> cuts = vcdCutPoints(fullText);
  ASSERT_GT(cuts.size(), 20u);
  const std::set<std::string> all = {
      "top.clk",         "top.count_out",           "top.core.count",
      "top.core.sub.en", "top.core.data.bus[99:0]", "top.core.sub.ctrl.state"};

  // Limits as parts of the full file: none of it (below the declarations),
  // the declarations and the time line of time 0 exactly, one byte less,
  // points in the run, one byte short of the whole trace, the whole trace
  // and more.
  struct Case {
    const char *name;
    double part;
    int64_t bytes;
  } cases[] = {
      {"below the declarations", 0, 100},
      {"declarations and #0", 0, int64_t(cuts.front())},
      {"one byte short of #0", 0, int64_t(cuts.front()) - 1},
      {"a fifth", 0.2, 0},
      {"a third", 0.33, 0},
      {"half", 0.5, 0},
      {"nine tenths", 0.9, 0},
      {"one byte short", 1, -1},
      {"all of it", 1, 0},
      {"more than all", 3, 0},
  };
  std::vector<std::string> formats = {"vcd"};
  if (OZRA_HAVE_FST)
    formats.push_back("fst");
  for (const std::string &format : formats) {
    std::string fstFullPath = dir.file("full." + format);
    if (format != "vcd")
      runModel(format + ";traceFile=" + fstFullPath);
    const uint64_t fullSize = readFile(fstFullPath).size();
    for (const Case &c : cases) {
      uint64_t limit = uint64_t(c.part * double(fullSize)) + c.bytes;
      SCOPED_TRACE(format + ": " + c.name + ", limit " + std::to_string(limit));
      std::string path = dir.file("limited." + format);
      std::remove(path.c_str());
      ChildResult r = runModelWith(format + ";traceFile=" + path +
                                   ";traceMaxSize=" + std::to_string(limit));
      LimitWarnings warnings =
          limitWarnings(r.err, format == "vcd" ? "VCD" : "FST", path, limit);
      EXPECT_EQ(warnings.others, 0) << r.err;
      // Not even the header fits.
      if (c.bytes == 100) {
        EXPECT_EQ(warnings.tooSmall, 1) << r.err;
      }
      if (format == "vcd") {
        if (limit >= fullSize) {
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(readFile(path), fullText);
          continue;
        }
        // The longest part of the full text that ends with a whole time.
        auto below = std::upper_bound(cuts.begin(), cuts.end(), size_t(limit));
        if (below == cuts.begin()) {
          EXPECT_EQ(warnings.tooSmall, 1) << r.err;
          EXPECT_TRUE(warnings.reached.empty());
          EXPECT_FALSE(fileExists(path));
          continue;
        }
        size_t cut = *std::prev(below);
        std::string text = readFile(path);
        EXPECT_EQ(text, fullText.substr(0, cut));
        ASSERT_EQ(warnings.reached.size(), 1u) << r.err;
        EXPECT_EQ(warnings.tooSmall, 0);
        EXPECT_EQ(warnings.reached[0].second, text.size());
        size_t lastLine = text.rfind('#');
        EXPECT_EQ(text.substr(lastLine),
                  "#" + std::to_string(warnings.reached[0].first) + "\n");
        continue;
      }
#if OZRA_HAVE_FST
      // Blocks are smaller under a limit, so the whole trace may take a
      // little more than without one.
      if (limit > 2 * fullSize) {
        EXPECT_EQ(r.err, "");
        VCDFile whole;
        ASSERT_EQ(fst_test::readWithFst2vcd(path, whole), "");
        EXPECT_EQ(signalHistories(whole), signalHistories(full));
        EXPECT_LE(readFile(path).size(), limit);
        continue;
      }
      if (warnings.tooSmall) {
        EXPECT_EQ(warnings.tooSmall, 1) << r.err;
        EXPECT_TRUE(warnings.reached.empty());
        EXPECT_FALSE(fileExists(path));
        // Nine tenths of the whole trace hold its first blocks.
        EXPECT_LT(limit, fullSize * 9 / 10);
        continue;
      }
      ASSERT_EQ(warnings.reached.size(), 1u) << r.err;
      auto [time, bytes] = warnings.reached[0];
      EXPECT_EQ(bytes, readFile(path).size());
      EXPECT_LE(bytes, limit);
      // Read back as GTKWave does: the full trace up to the time it ends
      // with, every step of that time included.
      VCDFile limited;
      ASSERT_EQ(fst_test::readWithFst2vcd(path, limited), "");
      EXPECT_TRUE(limited.badLines.empty());
      EXPECT_EQ(signalHistories(limited), cutToWindow(full, 0, time, all));
      EXPECT_LT(time, full.times().back());
#endif
    }
  }
}

} // namespace
