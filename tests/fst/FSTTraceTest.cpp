//===- FSTTraceTest.cpp - FST traces of whole runs, read by GTKWave -------===//
//
// Models driven through the C interface with "fst", their files read back by
// GTKWave's fst2vcd and fstminer: the random run of the VCD round trip and
// the sample model, each compared with the VCD trace of the same run, value
// by value and time by time, and a run killed in the middle, whose file
// must show everything up to its last complete block; each with every
// chain compression of the build (zlib, and LZ4 where the library has it).
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "FSTTestSupport.h"
#include "RandomRun.h"
#include "VCDTestSupport.h"
#include "ValueBits.h"

#include "fst/FSTEncoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using ozra_test::ChildResult;
using ozra_test::History;
using ozra_test::RandomRun;
using ozra_test::TempDir;
using ozra_test::TracedInstance;
using ozra_test::WrittenValue;

namespace {

using Signals = std::map<std::string, std::pair<unsigned, History>>;

/// What fst2vcd makes of \p fstPath, decoded; fails the test when fst2vcd
/// is missing, fails or prints what we cannot read.
ozra_test::VCDFile readWithFst2vcd(const std::string &fstPath) {
  ozra_test::VCDFile file;
  EXPECT_EQ(fst_test::readWithFst2vcd(fstPath, file), "");
  EXPECT_FALSE(file.vars.empty()) << "fst2vcd declared no variable";
  return file;
}

/// The last time line of \p file.
uint64_t lastTime(const ozra_test::VCDFile &file) {
  for (auto e = file.events.rbegin(); e != file.events.rend(); ++e)
    if (e->isTime)
      return e->time;
  return 0;
}

/// Expects \p fst (read back from an FST file) to hold exactly the signals
/// of \p vcd that have a width, with the same widths and value histories.
void expectSameSignals(const Signals &vcd, const Signals &fst) {
  size_t withWidth = 0;
  unsigned reported = 0;
  for (const auto &[path, signal] : vcd) {
    if (signal.first == 0) {
      EXPECT_EQ(fst.count(path), 0u) << path << " has width 0";
      continue;
    }
    ++withWidth;
    auto it = fst.find(path);
    if (it == fst.end()) {
      ADD_FAILURE() << path << " is missing from the FST file";
      continue;
    }
    EXPECT_EQ(it->second.first, signal.first) << path << " width";
    const History &want = signal.second, &got = it->second.second;
    if (got == want || ++reported > 3)
      continue;
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
      ++i;
    std::ostringstream diff;
    diff << path << ": " << want.size() << " changes in the VCD, " << got.size()
         << " in the FST; first difference at " << i;
    if (i < want.size())
      diff << ", VCD #" << want[i].first << " " << want[i].second.substr(0, 70);
    if (i < got.size())
      diff << ", FST #" << got[i].first << " " << got[i].second.substr(0, 70);
    ADD_FAILURE() << diff.str();
  }
  EXPECT_EQ(fst.size(), withWidth);
}

/// The value-change blocks of an FST file: the complete ones (tag 8) in
/// file order, and what follows them.
struct ValueBlocks {
  /// Begin and end time of every complete block.
  std::vector<std::pair<uint64_t, uint64_t>> times;
  /// Tags of the blocks after the last complete one.
  std::vector<uint8_t> tagsAfter;
  /// The file ends inside a block.
  bool truncated = false;
};

ValueBlocks valueBlocksOf(const std::vector<uint8_t> &bytes) {
  using llvm::support::endian::read64be;
  ValueBlocks result;
  for (const fst_test::Block &block :
       fst_test::splitBlocks(bytes, &result.truncated)) {
    if (block.tag == 8 && result.tagsAfter.empty() &&
        block.payload.size() >= 16) {
      result.times.emplace_back(read64be(block.payload.data()),
                                read64be(block.payload.data() + 8));
      continue;
    }
    if (!result.times.empty())
      result.tagsAfter.push_back(block.tag);
  }
  return result;
}

const std::vector<unsigned> &randomRunWidths() {
  static const std::vector<unsigned> widths = [] {
    std::vector<unsigned> w = ozra_test::MixedWidths;
    w.insert(w.end(), {500, 999, 1000});
    return w;
  }();
  return widths;
}

TEST(FSTTrace, RandomRunMatchesTheVCDTraceOfTheSameRun) {
  struct Case {
    const char *name;
    /// The fstBlockSize argument; none for the default.
    const char *blockSize;
    uint64_t numRecords;
    uint32_t extraCapacity;
    uint64_t seed;
    RandomRun::Names names;
    /// Fewest value-change blocks the file must have.
    uint64_t minBlocks;
  } cases[] = {
      // The worker closes a block after every run of records that reached
      // the size: inside steps too, where a hand-over cut one; in most
      // blocks the first signal does not change. The least block size is
      // raised to twelve frames of these signals.
      {"blocks of the least size", "4096", 150000, 7, 32, RandomRun::Names::Odd,
       20},
      {"blocks of a few hundred changes", "20000", 150000, 200, 33,
       RandomRun::Names::Plain, 20},
      {"default block size", nullptr, 150000, 5, 34, RandomRun::Names::Odd, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RandomRun run(randomRunWidths(), c.numRecords, c.extraCapacity, c.seed,
                  c.names);
    TempDir dir;
    std::string vcdPath = dir.file("rand.vcd"), fstPath = dir.file("rand.fst");
    ChildResult vcdRun = run.run(vcdPath);
    ASSERT_TRUE(vcdRun.exitedNormally) << vcdRun.describe();
    ozra_test::VCDFile vcd = ozra_test::parseVCD(ozra_test::readFile(vcdPath));
    for (const fst_test::ChainCompression &k : fst_test::chainCompressions()) {
      SCOPED_TRACE(k.name);
      // Blocks by size alone, however slow the run (under a sanitizer).
      std::string args = "fst;fstFlushInterval=0;traceFile=" + fstPath + k.arg;
      if (c.blockSize)
        args += std::string(";fstBlockSize=") + c.blockSize;
      ChildResult fstRun = run.runWith(args);
      ASSERT_TRUE(fstRun.exitedNormally) << fstRun.describe();
      EXPECT_EQ(fstRun.err, "");
      // The same hand-overs for both formats.
      EXPECT_EQ(fstRun.out, vcdRun.out);

      std::vector<uint8_t> bytes = fst_test::readBytes(fstPath);
      fst_test::ChainSummary chains;
      EXPECT_EQ(fst_test::checkStructure(bytes, &chains), "");
      EXPECT_EQ(chains.packs, std::set<uint8_t>{k.pack});
      ValueBlocks blocks = valueBlocksOf(bytes);
      EXPECT_GE(blocks.times.size(), c.minBlocks);
      if (!c.blockSize) {
        EXPECT_EQ(blocks.times.size(), 1u);
        // Long chains of the random values, some of which compress.
        EXPECT_GT(chains.compressed, 0u);
      }
      EXPECT_TRUE(blocks.tagsAfter.empty() && !blocks.truncated);

      ozra_test::VCDFile back = readWithFst2vcd(fstPath);
      ASSERT_FALSE(HasFailure());
      expectSameSignals(ozra_test::signalHistories(vcd),
                        ozra_test::signalHistories(back));
      EXPECT_EQ(lastTime(back), lastTime(vcd));

      // Two-state bits packed eight to a byte, against a text byte per bit.
      if (!c.blockSize) {
        EXPECT_LT(bytes.size() * 5, ozra_test::readFile(vcdPath).size());
      }
    }
  }
}

/// fstminer's reading (the hierarchy iterator and the callback path of
/// GTKWave's reader rather than fst2vcd's) of \p fstPath against the
/// signals of the VCD of the same run. fstminer names each signal after
/// its first name only, and reports the first signal again at the start of
/// every block: every line must give the signal's value at that time, and
/// every change to a value with a 1 in it must be reported.
void expectMinerAgrees(const std::string &fstPath, const Signals &vcd) {
  std::vector<fst_test::MinerLine> lines;
  ASSERT_EQ(fst_test::readWithFstminer(fstPath, lines), "");
  std::set<std::string> named;
  std::set<std::pair<std::string, uint64_t>> seen;
  unsigned wrong = 0;
  for (const fst_test::MinerLine &line : lines) {
    const std::string &name = line.name, &value = line.value;
    uint64_t t = line.time;
    auto signal = vcd.find(name);
    if (signal == vcd.end()) {
      ADD_FAILURE() << "fstminer names an unknown signal " << name;
      continue;
    }
    std::string expected = "x";
    for (const auto &[changeTime, bits] : signal->second.second)
      if (changeTime <= t)
        expected = bits;
    if (value != expected && ++wrong <= 3)
      ADD_FAILURE() << name << " at " << t << ": fstminer " << value
                    << ", the VCD " << expected;
    named.insert(name);
    seen.emplace(name, t);
  }
  for (const std::string &name : named)
    for (const auto &[t, bits] : vcd.at(name).second)
      if (bits.find('1') != std::string::npos) {
        EXPECT_TRUE(seen.count({name, t}))
            << "fstminer misses " << name << " at " << t;
      }
  // Every signal is named by one of its names.
  std::set<History> namedHistories;
  for (const std::string &name : named)
    namedHistories.insert(vcd.at(name).second);
  for (const auto &[name, signal] : vcd)
    EXPECT_EQ(namedHistories.count(signal.second), 1u) << name;
}

TEST(FSTTrace, SampleModelReadsLikeItsVCDTrace) {
  TempDir dir;
  std::string vcdPath = dir.file("counter.vcd");
  ChildResult vcdRun = ozra_test::runProgram(
      {OZRA_SAMPLE_PROGRAM, "2000", "vcd;traceFile=" + vcdPath}, true);
  ASSERT_TRUE(vcdRun.exitedNormally) << vcdRun.describe();
  ozra_test::VCDFile vcdFile =
      ozra_test::parseVCD(ozra_test::readFile(vcdPath));
  Signals vcd = ozra_test::signalHistories(vcdFile);
  ASSERT_EQ(vcd.size(), 7u);
  const char *const blockSizes[] = {"", ";fstBlockSize=4096"};
  for (const fst_test::ChainCompression &k : fst_test::chainCompressions())
    for (const char *blockSize : blockSizes) {
      SCOPED_TRACE(std::string(k.name) + blockSize);
      std::string fstPath = dir.file("counter.fst");
      ChildResult fstRun = ozra_test::runProgram(
          {OZRA_SAMPLE_PROGRAM, "2000",
           "fst;traceFile=" + fstPath + blockSize + k.arg},
          true);
      ASSERT_TRUE(fstRun.exitedNormally) << fstRun.describe();
      // The design's print output is the same; no runtime line.
      EXPECT_EQ(fstRun.combined, vcdRun.combined);
      std::vector<uint8_t> bytes = fst_test::readBytes(fstPath);
      fst_test::ChainSummary chains;
      EXPECT_EQ(fst_test::checkStructure(bytes, &chains), "");
      EXPECT_EQ(chains.packs, std::set<uint8_t>{k.pack});
      // The counter's and the bus's chains repeat themselves.
      if (!*blockSize) {
        EXPECT_GT(chains.compressed, 0u);
      }
      EXPECT_GT(valueBlocksOf(bytes).times.size(), *blockSize ? 10u : 0u);

      ozra_test::VCDFile back = readWithFst2vcd(fstPath);
      ASSERT_FALSE(HasFailure());
      expectSameSignals(vcd, ozra_test::signalHistories(back));
      EXPECT_EQ(lastTime(back), lastTime(vcdFile));
      expectMinerAgrees(fstPath, vcd);
    }
}

/// The header's date field holds the time the file was created, as
/// asctime() writes it in local time, and its version field the library and
/// its version; fst2vcd shows both.
TEST(FSTTrace, HeaderCarriesTheDateAndTheLibraryVersion) {
  const std::string version =
      std::string("DROVNOzraRuntime ") + OZRA_LIBRARY_VERSION;
  std::string fst2vcd = ozra_test::findProgram("fst2vcd");
  ASSERT_FALSE(fst2vcd.empty()) << "fst2vcd (Debian package gtkwave) is "
                                   "needed by this test";
  {
    RandomRun run(ozra_test::MixedWidths, 2000, 0, 5);
    TempDir dir;
    std::string path = dir.file("dated.fst");
    std::time_t before = std::time(nullptr);
    ChildResult child = run.runWith("fst;traceFile=" + path);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(child.exitedNormally) << child.describe();

    std::vector<uint8_t> bytes = fst_test::readBytes(path);
    ASSERT_GE(bytes.size(), 330u);
    auto field = [&](size_t at, size_t size) {
      const char *text = reinterpret_cast<const char *>(&bytes[at]);
      return std::string(text, strnlen(text, size));
    };
    EXPECT_EQ(field(74, 128), version);
    std::string date = field(202, 119);
    std::tm parts = {};
    const char *end = strptime(date.c_str(), "%a %b %e %H:%M:%S %Y", &parts);
    ASSERT_TRUE(end && std::string(end) == "\n") << date;
    parts.tm_isdst = -1;
    std::time_t when = std::mktime(&parts);
    EXPECT_GE(when, before) << date;
    EXPECT_LE(when, after) << date;

    ChildResult shown = ozra_test::runProgram({fst2vcd, path});
    EXPECT_TRUE(shown.exitedNormally) << shown.err;
    EXPECT_NE(shown.out.find("$date\n\t" + date), std::string::npos)
        << shown.out.substr(0, 200);
    EXPECT_NE(shown.out.find("$version\n\t" + version + "\n"),
              std::string::npos)
        << shown.out.substr(0, 200);
  }
}

/// A run killed by SIGKILL after \p steps steps leaves a file that fst2vcd
/// reads up to the end of its last complete block: every value before that
/// time as written, at that time a value written then (or the one before,
/// when the step's records went on into the lost block), nothing after it.
TEST(FSTTrace, KilledRunReadsUpToItsLastCompleteBlock) {
  for (const fst_test::ChainCompression &k : fst_test::chainCompressions())
    for (uint64_t killAfter : {6000u, 15000u, 40000u}) {
      SCOPED_TRACE(std::string(k.name) + ", killed after step " +
                   std::to_string(killAfter));
      RandomRun run(ozra_test::MixedWidths, 1000000, 7, killAfter);
      TempDir dir;
      std::string path = dir.file("killed.fst");
      ChildResult child = ozra_test::runInChild([&] {
        TracedInstance instance(
            *run.model, "fst;fstBlockSize=4096;traceFile=" + path + k.arg);
        run.driveInstance(instance, [&](uint64_t step) {
          if (step == killAfter)
            raise(SIGKILL);
        });
      });
      ASSERT_TRUE(WIFSIGNALED(child.status) &&
                  WTERMSIG(child.status) == SIGKILL)
          << child.describe();

      std::vector<uint8_t> bytes = fst_test::readBytes(path);
      ValueBlocks blocks = valueBlocksOf(bytes);
      ASSERT_GE(blocks.times.size(), 3u);
      EXPECT_EQ(fst_test::packTypes(bytes), std::set<uint8_t>{k.pack});
      // Nothing after the complete blocks but the one being written.
      for (uint8_t tag : blocks.tagsAfter)
        EXPECT_EQ(tag, 255);
      uint64_t end = blocks.times.back().second;

      std::map<size_t, std::vector<std::pair<uint64_t, std::string>>> written;
      uint64_t finalTime;
      for (const WrittenValue &v : run.expectedValues(finalTime))
        if (v.time <= end)
          written[v.tap].emplace_back(v.time, v.bits);
      ASSERT_GT(finalTime, end);

      ozra_test::VCDFile back = readWithFst2vcd(path);
      ASSERT_FALSE(HasFailure());
      EXPECT_EQ(lastTime(back), end);
      Signals read = ozra_test::signalHistories(back);
      size_t names = 0;
      for (size_t tap = 0; tap < run.widths.size(); ++tap) {
        if (run.widths[tap] == 0)
          continue;
        SCOPED_TRACE("tap " + std::to_string(tap));
        auto it = read.find(RandomRun::pathOf(tap));
        ASSERT_NE(it, read.end());
        const History &got = it->second.second;
        // The history before the end time, as written, and the values the
        // end time may show.
        std::vector<std::pair<uint64_t, std::string>> before = {
            {0, run.initialBits(tap)}};
        std::set<std::string> atEnd;
        for (const auto &[time, bits] : written[tap]) {
          if (time < end)
            before.emplace_back(time, bits);
          else
            atEnd.insert(bits);
        }
        History want;
        for (size_t i = 0; i < before.size(); ++i) {
          bool lastOfItsTime =
              i + 1 == before.size() || before[i + 1].first != before[i].first;
          if (lastOfItsTime &&
              (want.empty() || want.back().second != before[i].second))
            want.push_back(before[i]);
        }
        atEnd.insert(want.back().second);
        History gotBefore = got;
        if (!gotBefore.empty() && gotBefore.back().first == end) {
          EXPECT_EQ(atEnd.count(gotBefore.back().second), 1u)
              << "value at the end time " << gotBefore.back().second;
          gotBefore.pop_back();
        }
        EXPECT_TRUE(gotBefore == want);
        ASSERT_FALSE(got.empty());
        EXPECT_LE(got.back().first, end);
        names += 1 + (tap % 5 == 0);
      }
      EXPECT_EQ(read.size(), names);
    }
}

/// Each block starts with a frame of every signal's value, so a block of
/// many signals gathers at least twelve frames (a byte per bit) whatever
/// smaller size is asked for: 2 000 one-bit signals, all changing at every
/// step, write as many blocks with the least size as with 24 000 bytes,
/// and fewer with 32 000.
TEST(FSTTrace, ManySignalsGetBlocksOfTwelveFrames) {
  std::vector<ozra_test::TapSpec> taps;
  for (uint64_t tap = 0; tap < 2000; ++tap)
    taps.push_back({8 + 8 * tap, 1, {"s" + std::to_string(tap)}});
  static ozra_test::TestModel model("wide", 8 + 8 * 2000, taps, 4096);
  auto blocksWith = [&](const char *blockSize) {
    TempDir dir;
    std::string path = dir.file("wide.fst");
    ChildResult child = ozra_test::runInChild([&] {
      TracedInstance instance(model, std::string("fst;fstFlushInterval=0;"
                                                 "fstBlockSize=") +
                                         blockSize + ";traceFile=" + path);
      instance.initialize();
      for (uint64_t s = 1; s <= 300; ++s) {
        instance.step(s);
        for (uint64_t tap = 0; tap < 2000; ++tap)
          instance.record(tap, {(s + tap) & 1});
      }
      instance.remove();
    });
    EXPECT_TRUE(child.exitedNormally) << child.describe();
    EXPECT_EQ(child.err, "");
    return valueBlocksOf(fst_test::readBytes(path)).times.size();
  };
  size_t least = blocksWith("4096");
  EXPECT_GT(least, 3u);
  EXPECT_EQ(least, blocksWith("24000"));
  EXPECT_GT(least, blocksWith("32000"));
}

/// A slow model, killed: a step every two milliseconds, each handed over
/// at once (so that nothing waits in the model's buffer), with
/// "fstFlushInterval". With an interval the worker closes a block at the
/// end of the first buffer after the interval has passed, so fst2vcd reads
/// the file up to within the interval of the kill, plus a margin for the
/// buffer, the coarse clock and a worker that lags behind; without one,
/// nothing of the run reaches the file before a block is full. The margin,
/// 0.6 s, is generous: the worker needs microseconds for each of these
/// buffers and a millisecond or so for a block, also under a sanitizer,
/// so only a stalled machine comes near it; yet an interval taken ten
/// times too long loses a second of the three.
TEST(FSTTrace, KilledSlowRunLosesAtMostTheFlushInterval) {
  using namespace std::chrono;
  static ozra_test::TestModel model("slow", 24,
                                    {{8, 8, {"v"}}, {16, 32, {"w"}}}, 16);
  struct Case {
    const char *interval;
    milliseconds runFor;
    /// The most of the run before the kill that may be lost; none: all.
    std::optional<milliseconds> mayLose;
  } cases[] = {
      {"0.2", milliseconds(3000), milliseconds(200 + 600)},
      {"0", milliseconds(600), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("fstFlushInterval=") + c.interval);
    TempDir dir;
    std::string path = dir.file("slow.fst");
    // The child prints the time of every step and the microseconds from
    // the start to its hand-over, then kills itself.
    ChildResult child = ozra_test::runInChild([&] {
      TracedInstance instance(model, std::string("fst;fstFlushInterval=") +
                                         c.interval + ";traceFile=" + path);
      instance.initialize();
      std::string lines;
      auto start = steady_clock::now();
      for (uint64_t s = 1;; ++s) {
        instance.step(s * 1000);
        instance.record(0, {s & 255});
        instance.record(1, {s});
        instance.swap();
        auto elapsed = steady_clock::now() - start;
        lines += std::to_string(s * 1000) + " " +
                 std::to_string(duration_cast<microseconds>(elapsed).count()) +
                 "\n";
        if (elapsed >= c.runFor) {
          std::fputs(lines.c_str(), stdout);
          std::fflush(stdout);
          raise(SIGKILL);
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL)
        << child.describe();
    std::vector<std::pair<uint64_t, int64_t>> handedOver;
    std::istringstream lines(child.out);
    uint64_t time;
    int64_t us;
    while (lines >> time >> us)
      handedOver.emplace_back(time, us);
    ASSERT_FALSE(handedOver.empty());
    int64_t killedAt = handedOver.back().second;

    ValueBlocks blocks = valueBlocksOf(fst_test::readBytes(path));
    if (!c.mayLose) {
      EXPECT_TRUE(blocks.times.empty()) << blocks.times.size() << " blocks";
      continue;
    }
    // Every step handed over before the kill less what may be lost.
    uint64_t mustReach = 0;
    for (const auto &[time, us] : handedOver)
      if (us <= killedAt - duration_cast<microseconds>(*c.mayLose).count())
        mustReach = time;
    ASSERT_GT(mustReach, 0u);
    ozra_test::VCDFile back = readWithFst2vcd(path);
    ASSERT_FALSE(HasFailure());
    uint64_t end = lastTime(back);
    EXPECT_GE(end, mustReach) << "the last of " << handedOver.size()
                              << " steps is at " << handedOver.back().first;
    EXPECT_LE(end, handedOver.back().first);
    // The values up to there, as written.
    History want = {{0, "00000000"}};
    for (uint64_t s = 1; s * 1000 <= end; ++s)
      want.emplace_back(s * 1000, ozra_test::bitsOf(&s, 8));
    EXPECT_EQ(back.historyOf("slow.v"), want);
  }
}

} // namespace
