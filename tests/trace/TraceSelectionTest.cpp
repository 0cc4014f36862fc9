//===- TraceSelectionTest.cpp - Windows, sizes and signal choices ---------===//
//
// The readers of what a user chooses to trace: times and sizes as typed,
// and the patterns that choose signals by scope, with the depth limit.
//
//===----------------------------------------------------------------------===//

#include "trace/TraceSelection.h"
#include "support/Quantities.h"
#include "trace/TraceValueShadow.h"

#include "trace/TraceRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

TEST(Quantities, TimesAsTyped) {
  struct Case {
    const char *text;
    std::optional<uint64_t> femtoseconds;
  } cases[] = {
      {"0", 0},
      {"17", 17},
      {"17fs", 17},
      {"3ps", 3000},
      {"1.5us", 1500000000},
      {"2ns", 2000000},
      {"0.001ms", 1000000000},
      {"1s", 1000000000000000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551615fs", UINT64_MAX},
      {"1.250000000000000000000000000ns", 1250000},
      // Not whole femtoseconds, too large, or not a time at all.
      {"0.5fs", std::nullopt},
      {"1.0000005ps", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18447s", std::nullopt},
      {"", std::nullopt},
      {"us", std::nullopt},
      {".5us", std::nullopt},
      {"5.us", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1us", std::nullopt},
      {"1 us", std::nullopt},
      {"1us ", std::nullopt},
      {"1Us", std::nullopt},
      {"1sec", std::nullopt},
      {"1m", std::nullopt},
      {"1e3", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parseTimeFemtoseconds(c.text), c.femtoseconds) << c.text;
}

TEST(Quantities, SizesAsTyped) {
  struct Case {
    const char *text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"1K", 1024},
      {"512M", 512ull << 20},
      {"2G", 2ull << 30},
      {"1.5G", 3ull << 29},
      {"1kB", 1000},
      {"3MB", 3000000},
      {"10GB", 10000000000},
      {"1.5", 1},
      {"0.0001K", 0},
      {"17179869183G", 17179869183ull << 30}, // 2^64 - 2^30
      {"17179869184G", std::nullopt},         // 2^64
      {"1k", std::nullopt},
      {"1KB", std::nullopt},
      {"1Mb", std::nullopt},
      {"1T", std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
      {"1 M", std::nullopt},
      {"-1K", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parseByteSize(c.text), c.bytes) << c.text;
}

TEST(TraceSelection, BitRangesAreNotPartOfTheName) {
  struct Case {
    const char *name, *stripped;
  } cases[] = {
      {"data[7:0]", "data"}, {"data [7:0]", "data"}, {"bit[3]", "bit"},
      {"x[0:7]", "x"},       {"x[ 7 : 0 ]", "x"},    {"plain", "plain"},
      {"mem[a]", "mem[a]"},  {"x[7:]", "x[7:]"},     {"x[]", "x[]"},
      {"x]", "x]"},          {"[7:0]", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(stripBitRange(c.name).str(), c.stripped) << c.name;
}

TEST(TraceSelection, MalformedPatternListsAreRefused) {
  for (const char *list :
       {"", ",", "a,", ",a", "a,,b", "/a", "a/", "a//b", "a, ,b"})
    EXPECT_FALSE(parseTracePathPatterns(list)) << list;
  for (const char *list : {"a", "a/b", " a , b ", "**", "*/**/x*"})
    EXPECT_TRUE(parseTracePathPatterns(list)) << list;
}

/// Whether a selection of the model "top" with \p scope, \p exclude (both
/// pattern lists, "" for none) and \p depth (0 for none) writes \p name.
bool selectsName(const char *scope, const char *exclude, unsigned depth,
                 const char *name) {
  TraceSignalSelection selection("top");
  if (*scope)
    selection.setScopePatterns(*parseTracePathPatterns(scope));
  if (*exclude)
    selection.setExcludePatterns(*parseTracePathPatterns(exclude));
  if (depth)
    selection.setMaxDepth(depth);
  return selection.selects(name);
}

TEST(TraceSelection, PatternsScopesAndDepth) {
  struct Case {
    const char *scope, *exclude;
    unsigned depth;
    const char *name;
    bool selected;
  } cases[] = {
      // Nothing chosen: everything.
      {"", "", 0, "cpu/alu/result[31:0]", true},
      // A whole path, with or without the model's name, bit range or not.
      {"cpu/alu/result", "", 0, "cpu/alu/result[31:0]", true},
      {"top/cpu/alu/result", "", 0, "cpu/alu/result", true},
      {"cpu/alu/result[31:0]", "", 0, "cpu/alu/result[31:0]", false},
      {"cpu/alu/resul", "", 0, "cpu/alu/result", false},
      // A scope selects everything below it; a part is matched whole.
      {"cpu", "", 0, "cpu/alu/result", true},
      {"top", "", 0, "cpu/alu/result", true},
      {"top", "", 0, "clk", true},
      {"alu", "", 0, "cpu/alu/result", false},
      {"cp", "", 0, "cpu/alu/result", false},
      {"cpu/alu", "", 0, "cpu/alu2/x", false},
      // "*" stays within one part.
      {"cpu/a*", "", 0, "cpu/alu/result", true},
      {"*/alu", "", 0, "cpu/alu/result", true},
      {"*", "", 0, "cpu/alu/result", true},
      {"c*u/*l*/r*t", "", 0, "cpu/alu/result", true},
      {"cpu*result", "", 0, "cpu/alu/result", false},
      {"*/result", "", 0, "cpu/alu/result", false},
      // "**" spans any number of parts, none included.
      {"**/result", "", 0, "cpu/alu/result", true},
      {"**/result", "", 0, "result", true},
      {"cpu/**/result", "", 0, "cpu/result", true},
      {"cpu/**/result", "", 0, "cpu/a/b/c/result", true},
      {"**/alu", "", 0, "cpu/alu/result", true},
      {"**/b/**/d", "", 0, "a/b/c/d/e", true},
      {"**/b/**/d", "", 0, "a/b/c/e", false},
      {"**", "", 0, "anything/at/all", true},
      // Several patterns: any of them.
      {"mem,cpu/alu", "", 0, "cpu/alu/result", true},
      {"mem,cpu/fpu", "", 0, "cpu/alu/result", false},
      // Exclusion after the scope patterns.
      {"cpu", "cpu/alu", 0, "cpu/alu/result", false},
      {"cpu", "cpu/alu", 0, "cpu/fpu/result", true},
      {"", "**/result", 0, "cpu/alu/result", false},
      {"", "**/result", 0, "cpu/alu/carry", true},
      {"", "top", 0, "clk", false},
      // Depth: 1 is the top scope's own signals.
      {"", "", 1, "clk", true},
      {"", "", 1, "cpu/pc", false},
      {"", "", 2, "cpu/pc", true},
      {"", "", 2, "cpu/alu/result", false},
      {"cpu", "", 3, "cpu/alu/result", true},
      // Bytes that mean nothing to a pattern are matched as they are.
      {"a.b/[x]", "", 0, "a.b/[x]/y", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(selectsName(c.scope, c.exclude, c.depth, c.name), c.selected)
        << "scope \"" << c.scope << "\" exclude \"" << c.exclude << "\" depth "
        << c.depth << " name \"" << c.name << '"';
}

TEST(TraceSelection, ManyDoubleStarsStayFast) {
  // Each "**" could try every split of the path; matching stays linear in
  // patterns times parts, so this takes microseconds, not years.
  std::string pattern, name;
  for (int i = 0; i < 200; ++i) {
    pattern += "**/*a*/";
    name += "aaaa/";
  }
  pattern += "b";
  name += "c";
  EXPECT_FALSE(selectsName(pattern.c_str(), "", 0, name.c_str()));
}

/// What a plain reading of the records that start in words[0, runEnd)
/// keeps, record by record, up to the first malformed one: one that names
/// no tap or runs past \p size.
struct PlainReading {
  PlainReading(const std::vector<uint32_t> &widths, const bool *written,
               const std::vector<uint64_t> &words, uint64_t size)
      : PlainReading(widths, written, words, size, size) {}
  PlainReading(const std::vector<uint32_t> &widths, const bool *written,
               const std::vector<uint64_t> &words, uint64_t size,
               uint64_t runEnd)
      : runEnd(runEnd) {
    const uint64_t numTaps = widths.size();
    for (uint64_t tap = 0; tap < numTaps; ++tap)
      if (written[tap])
        kept[tap].assign(traceValueWords(widths[tap]), 0);
    for (uint64_t pos = 0; pos < runEnd;) {
      uint64_t tap = words[pos];
      if (tap >= numTaps)
        break;
      uint64_t n = traceValueWords(widths[tap]);
      if (n >= size - pos)
        break;
      if (written[tap])
        kept[tap].assign(words.begin() + pos + 1, words.begin() + pos + 1 + n);
      pos += 1 + n;
      end = pos;
    }
  }

  /// Expects \p shadow to keep the same values, an absorbRun that ended
  /// with \p wellFormed to have reached the end of the run exactly when
  /// the plain reading did, and its \p pos to be where the plain reading
  /// stopped.
  void expectKeptBy(const TraceValueShadow &shadow, bool wellFormed,
                    uint64_t pos) const {
    EXPECT_EQ(wellFormed, end >= runEnd);
    EXPECT_EQ(pos, end);
    for (auto &[tap, value] : kept)
      EXPECT_EQ(shadow.value(tap).vec(), value) << "tap " << tap;
  }

  std::map<uint64_t, std::vector<uint64_t>> kept;
  uint64_t runEnd;
  uint64_t end = 0;
};

TEST(TraceValueShadow, KeepsTheLastValueOfEachWrittenTap) {
  // Widths of 0, 1, 64, 65 and 130 bits; tap 2 is not written.
  const uint32_t widths[] = {0, 1, 64, 65, 130};
  const bool written[] = {true, true, false, true, true};
  TraceValueShadow shadow(widths, [&](uint64_t tap) { return written[tap]; });
  const uint64_t first[] = {1, 2, 3}, second[] = {7, 8, 9};
  for (uint64_t tap = 0; tap < 5; ++tap)
    shadow.set(tap, first);
  shadow.set(3, second);
  shadow.set(2, second);
  EXPECT_FALSE(shadow.holds(2));
  EXPECT_TRUE(shadow.value(0).empty());
  EXPECT_EQ(shadow.value(1).vec(), std::vector<uint64_t>({1}));
  EXPECT_EQ(shadow.value(3).vec(), std::vector<uint64_t>({7, 8}));
  EXPECT_EQ(shadow.value(4).vec(), std::vector<uint64_t>({1, 2, 3}));
}

TEST(TraceValueShadow, RunsOfRecordsKeepWhatAPlainReadingKeeps) {
  // Mostly taps of one value word, written or not, in long runs, and now and
  // then one of width 0 or wider than 64 bits, an index that names no tap
  // (just past the taps, inside the padding of the look-up, or far beyond)
  // or a record that runs past the words.
  const std::vector<uint32_t> widths = {1, 8, 64, 0, 1, 130, 17, 64, 65, 3};
  const bool written[] = {true,  false, true, true,  false,
                          false, true,  true, false, true};
  const uint64_t numTaps = widths.size();
  std::mt19937_64 rng(5);
  for (int round = 0; round < 400; ++round) {
    TraceValueShadow shadow(widths, [&](uint64_t tap) { return written[tap]; });
    std::vector<uint64_t> words;
    for (int r = 0, records = int(rng() % 60); r < records; ++r) {
      // Runs of the taps 0, 3, 6 and 9, three of which have one value word.
      uint64_t tap = rng() % 16 ? rng() % 4 * 3 : rng() % numTaps;
      if (rng() % 50 == 0)
        tap = numTaps + (rng() % 2 ? 3 : uint64_t(1) << 40);
      words.push_back(tap);
      uint64_t n = tap < numTaps ? traceValueWords(widths[tap]) : 0;
      for (uint64_t i = 0; i < n; ++i)
        words.push_back(rng());
    }
    // Maybe the words end inside the last record.
    uint64_t size = words.size();
    if (size && rng() % 3 == 0)
      size -= 1 + rng() % std::min<uint64_t>(size, 3);
    if (size == 0)
      continue;
    PlainReading plain(widths, written, words, size);
    // Runs between random markers, as the walk gives them.
    uint64_t pos = 0;
    bool wellFormed = true;
    while (wellFormed && pos < size) {
      uint64_t runEnd = std::min(size, pos + 1 + rng() % 40);
      wellFormed = shadow.absorbRun(words.data(), pos, runEnd, size);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    plain.expectKeptBy(shadow, wellFormed, pos);
  }
}

TEST(TraceValueShadow, RoundsOfFourEndWhereTheRecordsDo) {
  // Taps 0 to 3 of one value word (tap 2 not written), tap 4 of three:
  // k records of one value word, maybe with the wide one at j among them,
  // in one run up to the end of the words or to a word before it, which
  // may cut the last record.
  const std::vector<uint32_t> widths = {1, 64, 8, 33, 130};
  const bool written[] = {true, true, false, true, true};
  for (int k = 0; k <= 13; ++k)
    for (int j = -1; j <= k; ++j)
      for (int cut = 0; cut <= 2; ++cut)
        for (bool toTheEnd : {true, false}) {
          std::vector<uint64_t> words;
          for (int r = 0; r <= k; ++r) {
            if (r == j) {
              words.insert(words.end(), {4, 100 + uint64_t(r), 200, 300});
            }
            if (r < k)
              words.insert(words.end(), {uint64_t(r % 4), 10 + uint64_t(r)});
          }
          uint64_t size = words.size() - std::min<uint64_t>(cut, words.size());
          if (size == 0)
            continue;
          uint64_t runEnd = toTheEnd ? size : size - 1;
          TraceValueShadow shadow(widths,
                                  [&](uint64_t tap) { return written[tap]; });
          uint64_t pos = 0;
          bool wellFormed = shadow.absorbRun(words.data(), pos, runEnd, size);
          SCOPED_TRACE("k " + std::to_string(k) + " j " + std::to_string(j) +
                       " cut " + std::to_string(cut) +
                       (toTheEnd ? " to the end" : " to a word before it"));
          PlainReading plain(widths, written, words, size, runEnd);
          plain.expectKeptBy(shadow, wellFormed, pos);
        }
}

} // namespace
