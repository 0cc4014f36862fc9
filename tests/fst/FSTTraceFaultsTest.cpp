//===- FSTTraceFaultsTest.cpp - FST traces that cannot be written whole ---===//
//
// What an FST trace does when things go wrong, through the C interface: a
// file that cannot be written (one that cannot be opened is tested with
// every format in TraceFileFaultsTest.cpp), a pipe whose reader leaves (and
// which takes no patch at all), a model with nothing to trace, a time word
// that goes back, malformed trace records and bad values of the FST keys
// ("fstBlockSize", "fstFlushInterval", "fstChains"). Each gives one clear
// warning, the model runs to its end with every hand-over answered, and what
// the file holds reads back as it should; the failures of the file and of the
// trace data with every chain compression of the build. Also the messages of a
// traced run with "debug" and where the file goes by default.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "FSTTestSupport.h"
#include "VCDTestSupport.h"
#include "ValueBits.h"

#include "fst/FSTCompressor.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ozra_test;
using drovn::ozra::runtime::impl::FSTCompressor;

namespace {

std::string warning(const std::string &text) {
  return "[OzraRuntime] WARNING: " + text + "\n";
}

std::string writeFailed(const std::string &path) {
  return warning("Writing FST trace file \"" + path +
                 "\" failed. The trace is incomplete.");
}

/// Number of complete value-change blocks of the FST file \p path.
size_t valueBlocks(const std::string &path) {
  size_t count = 0;
  for (const fst_test::Block &block :
       fst_test::splitBlocks(fst_test::readBytes(path)))
    count += block.tag == 8;
  return count;
}

/// What the debug line says of chains with zlib, and of those of the
/// build's default: LZ4 where the library has it, else zlib.
std::string zlibChains() {
  return "compressed with zlib level " +
         std::to_string(FSTCompressor::ChainZlibLevel);
}
std::string defaultChains() {
  return OZRA_HAVE_LZ4 ? "compressed with LZ4" : zlibChains();
}

/// Runs the small traced model with the setting \p arg ("key=value" or
/// "key") before "fst", which must give one warning: "Invalid value", its
/// value, "for", the key, ", which takes " and \p takes; then \p check
/// looks at the file.
void expectInvalidSetting(const std::string &arg, const std::string &takes,
                          llvm::function_ref<void(const std::string &)> check) {
  SCOPED_TRACE(arg);
  size_t equals = arg.find('=');
  std::string key = arg.substr(0, equals);
  std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
  TempDir dir;
  std::string path = dir.file("t.fst");
  ChildResult r = runSmallTracedModel(arg + ";fst;traceFile=" + path);
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.err, warning("Invalid value \"" + value + "\" for " + key +
                           ", which takes " + takes) +
                       "deleting\n");
  check(path);
}

TEST(FSTTraceFaults, WriteFailureIsReportedOnce) {
  // A file size limit fails the writes as a full disk does (the null and
  // full devices are no files that FST can seek in). With small blocks the
  // failure comes while the model runs; with the default size, at the last
  // block, at deletion.
  for (const fst_test::ChainCompression &k : fst_test::chainCompressions())
    for (const char *blockSize : {"", ";fstBlockSize=4096"}) {
      SCOPED_TRACE(std::string(k.name) + blockSize);
      TempDir dir;
      std::string path = dir.file("limited.fst");
      rlimit saved;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
      rlimit limit = saved;
      limit.rlim_cur = 1024;
      std::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      ChildResult r =
          runSmallTracedModel("fst;traceFile=" + path + blockSize + k.arg);
      setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, SIG_DFL);
      EXPECT_TRUE(r.exitedNormally) << r.describe();
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err == writeFailed(path) + "deleting\n" ||
                  r.err == "deleting\n" + writeFailed(path))
          << r.err;
    }
}

/// FST writes at earlier offsets of its file (block marks, the header), so
/// a pipe gets nothing: one warning when the trace starts, and the model
/// runs on untraced. The null device, which takes every write, is traced
/// to as any file is.
TEST(FSTTraceFaults, FilesThatCannotBeSoughtInAreRefused) {
  for (size_t readBytes : {size_t(0), size_t(200000)}) {
    SCOPED_TRACE("the reader reads " + std::to_string(readBytes));
    TempDir dir;
    std::string path = dir.file("trace.pipe");
    ChildResult r = runWithLeavingPipeReader(path, readBytes, [&] {
      return runSmallTracedModel("fst;traceFile=" + path);
    });
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, warning("FST trace file \"" + path +
                             "\" is not a regular file: FST needs a file it "
                             "can seek in. No trace will be produced.") +
                         "deleting\n");
  }
  ChildResult r = runSmallTracedModel("fst;traceFile=/dev/null");
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.err, "deleting\n");
}

TEST(FSTTraceFaults, ModelWithoutSignalsOfAnyWidth) {
  TestModel zeros("zeros", 16, {{8, 0, {"a/none"}}, {8, 0, {"b", "c"}}}, 4);
  TestModel noTaps("no taps", 16, {}, 4);
  struct Case {
    const char *name;
    const TestModel &model;
    std::vector<uint64_t> records;
  } cases[] = {{"taps of width 0", zeros, {0, 1, 1}}, {"no taps", noTaps, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("t.fst");
    ChildResult r = runInChild([&] {
      TracedInstance instance(c.model, "fst;traceFile=" + path);
      instance.initialize();
      for (int s = 1; s <= 100; ++s) {
        instance.step(uint64_t(s));
        for (uint64_t tap : c.records)
          instance.record(tap, {});
      }
      instance.remove();
      std::fputs("deleted\n", stderr);
    });
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err, warning("Model \"" + std::string(c.model.info.modelName) +
                             "\" has no signals to trace. No FST trace file "
                             "will be produced.") +
                         "deleted\n");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

/// Drives a model of one 8-bit tap "v" with (time, value) steps, each value
/// written after its step, and the time word \p endTime at deletion.
ChildResult runSteps(const std::string &path,
                     const std::vector<std::pair<uint64_t, uint64_t>> &steps,
                     uint64_t endTime) {
  static TestModel model("steps", 16, {{8, 8, {"v"}}}, 4);
  return runInChild([&] {
    TracedInstance instance(model, "fst;fstBlockSize=4096;traceFile=" + path);
    instance.initialize();
    for (const auto &[time, value] : steps) {
      instance.step(time);
      instance.record(0, {value});
    }
    instance.setTime(endTime);
    instance.remove();
  });
}

TEST(FSTTraceFaults, TimeGoingBackIsReportedOnceAndHeldAtTheLatest) {
  TempDir dir;
  std::string path = dir.file("back.fst");
  ChildResult r = runSteps(path,
                           {{10, 1},
                            {20, 2},
                            {30, 3},
                            {15, 4}, // back: at 30
                            {25, 5}, // still behind: at 30
                            {40, 6},
                            {35, 7}, // back again: at 40, no second warning
                            {50, 8}},
                           45);
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.err, warning("The simulation time went back from 30 to 15 in "
                           "FST trace file \"" +
                           path +
                           "\". Later records are written at the latest "
                           "time reached."));
  EXPECT_EQ(fst_test::checkStructure(fst_test::readBytes(path)), "");
  VCDFile parsed;
  ASSERT_EQ(fst_test::readWithFst2vcd(path, parsed), "");
  History expected = {{0, "00000000"},  {10, "00000001"}, {20, "00000010"},
                      {30, "00000101"}, {40, "00000111"}, {50, "00001000"}};
  EXPECT_EQ(parsed.historyOf("steps.v"), expected);
  // The deletion's time word is behind too: the trace ends at 50.
  ASSERT_FALSE(parsed.times().empty());
  EXPECT_EQ(parsed.times().back(), 50u);
}

/// The latest time is held across blocks too: over 8 000 steps whose times
/// go forward and back by turns, each step's value a change, in blocks of
/// the least size. Each buffer of the model holds one step, and a block
/// ends at a hand-over once its changes reach the size, so that a block
/// starts with a step back from the latest time of the block before.
TEST(FSTTraceFaults, TimeHeldAtTheLatestAcrossBlocks) {
  std::vector<std::pair<uint64_t, uint64_t>> steps;
  std::vector<std::pair<uint64_t, std::string>> written = {{0, "00000000"}};
  uint64_t latest = 0;
  for (uint64_t k = 1; k <= 8000; ++k) {
    uint64_t time = k % 2 ? 10 * k : 10 * k - 15;
    uint64_t value = k % 256;
    steps.emplace_back(time, value);
    latest = std::max(latest, time);
    written.emplace_back(latest, bitsOf(&value, 8));
  }
  TempDir dir;
  std::string path = dir.file("back.fst");
  ChildResult r = runSteps(path, steps, latest);
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.err, warning("The simulation time went back from 10 to 5 in "
                           "FST trace file \"" +
                           path +
                           "\". Later records are written at the latest "
                           "time reached."));
  EXPECT_GE(valueBlocks(path), 3u);
  EXPECT_EQ(fst_test::checkStructure(fst_test::readBytes(path)), "");
  VCDFile parsed;
  ASSERT_EQ(fst_test::readWithFst2vcd(path, parsed), "");
  EXPECT_EQ(parsed.historyOf("steps.v"), collapse(written));
}

/// Malformed records drop the rest of their buffer, with one warning for
/// the whole run; every value before them and in later buffers is there.
TEST(FSTTraceFaults, MalformedRecordsAreReportedOnce) {
  TestModel model("bad", 32, {{8, 8, {"v"}}, {16, 70, {"w"}}}, 16);
  struct Case {
    const char *name;
    /// Writes malformed words into the active buffer.
    void (*writeBad)(TracedInstance &);
    /// Records after the bad one share its buffer and are dropped.
    bool dropsLaterRecords;
  } cases[] = {
      {"tap that does not exist",
       [](TracedInstance &m) {
         if (m.header()->traceBufferSize + 2 > 16)
           m.swap();
         m.writeWords({7, 1});
       },
       true},
      {"record cut by the hand-over",
       [](TracedInstance &m) {
         if (m.header()->traceBufferSize + 2 > 16)
           m.swap();
         m.writeWords({1, 5}); // one of its two value words
         m.swap();
       },
       false},
  };
  for (const fst_test::ChainCompression &k : fst_test::chainCompressions())
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      TempDir dir;
      std::string path = dir.file("bad.fst");
      ChildResult r = runInChild([&] {
        TracedInstance m(model, "fst;traceFile=" + path + k.arg);
        m.initialize();
        // The values of "v" that reach the trace, printed for the parent.
        std::string kept = "0 0\n";
        uint64_t droppedUntilSwap = ~uint64_t(0);
        auto record = [&](uint64_t time, uint64_t value) {
          m.record(0, {value});
          if (m.numSwaps != droppedUntilSwap)
            kept += std::to_string(time) + " " + std::to_string(value) + "\n";
        };
        for (uint64_t s = 1; s <= 300; ++s) {
          m.step(s);
          record(s, s);
          if (s == 100 || s == 200) {
            record(s, s + 1000); // before the bad record: kept
            c.writeBad(m);
            if (c.dropsLaterRecords)
              droppedUntilSwap = m.numSwaps;
          }
        }
        m.remove();
        std::fputs(kept.c_str(), stdout);
      });
      EXPECT_TRUE(r.exitedNormally) << r.describe();
      EXPECT_EQ(r.err, warning("Malformed trace data for FST trace file \"" +
                               path + "\" was dropped."));
      std::vector<std::pair<uint64_t, std::string>> kept;
      std::istringstream lines(r.out);
      for (uint64_t time, value; lines >> time >> value;)
        kept.emplace_back(time, bitsOf(&value, 8));
      History expected = collapse(kept);
      EXPECT_EQ(expected.size() < 301, c.dropsLaterRecords) << expected.size();
      EXPECT_EQ(expected.back(), History::value_type(300, "00101100"));
      EXPECT_EQ(fst_test::packTypes(fst_test::readBytes(path)),
                std::set<uint8_t>{k.pack});
      VCDFile parsed;
      ASSERT_EQ(fst_test::readWithFst2vcd(path, parsed), "");
      EXPECT_EQ(parsed.historyOf("bad.v"), expected);
    }
}

/// The FST keys' values: one that cannot be read gets one warning and the
/// default, a block size outside its bounds one warning and the nearest
/// bound; the block size taken shows in the blocks of the small model's
/// some 20 kB of values (one of the default size, and of the largest).
TEST(FSTTraceFaults, BadFSTArgumentsAreReportedOnce) {
  auto invalid = [](const std::string &key, const std::string &value,
                    const std::string &takes) {
    return warning("Invalid value \"" + value + "\" for " + key +
                   ", which takes " + takes);
  };
  const std::string blockSize =
      "a positive number of bytes. Using the default of 33554432.";
  const std::string interval =
      "a number of seconds (0: only when a block is full). Using the default "
      "of 2.";
  auto outOfRange = [](const std::string &value, const std::string &used) {
    return warning("Value \"" + value +
                   "\" for fstBlockSize is out of its range of 4096 to "
                   "1073741824 bytes. Using " +
                   used + ".");
  };
  struct Case {
    const char *arg;
    /// The warning; empty for none.
    std::string warning;
    /// True when the block size taken is 4096, false for the default or
    /// the largest.
    bool smallBlocks;
  } cases[] = {
      {"fstBlockSize=0", invalid("fstBlockSize", "0", blockSize), false},
      {"fstBlockSize=-64", invalid("fstBlockSize", "-64", blockSize), false},
      {"fstBlockSize=64k", invalid("fstBlockSize", "64k", blockSize), false},
      {"fstBlockSize=abc", invalid("fstBlockSize", "abc", blockSize), false},
      {"fstBlockSize=", invalid("fstBlockSize", "", blockSize), false},
      {"fstBlockSize", invalid("fstBlockSize", "", blockSize), false},
      {"fstBlockSize=99999999999999999999",
       invalid("fstBlockSize", "99999999999999999999", blockSize), false},
      {"fstBlockSize=1", outOfRange("1", "4096"), true},
      {"fstBlockSize=4095", outOfRange("4095", "4096"), true},
      {"fstBlockSize=4096", "", true},
      {"fstBlockSize=1073741824", "", false},
      {"fstBlockSize=1073741825", outOfRange("1073741825", "1073741824"),
       false},
      {"fstBlockSize=8589934592", outOfRange("8589934592", "1073741824"),
       false},
      {"fstFlushInterval=0", "", false},
      {"fstFlushInterval=30.5", "", false},
      {"fstFlushInterval=30", "", false},
      {"fstFlushInterval=-1", invalid("fstFlushInterval", "-1", interval),
       false},
      {"fstFlushInterval=1s", invalid("fstFlushInterval", "1s", interval),
       false},
      {"fstFlushInterval= 1", invalid("fstFlushInterval", " 1", interval),
       false},
      {"fstFlushInterval=", invalid("fstFlushInterval", "", interval), false},
      {"fstFlushInterval", invalid("fstFlushInterval", "", interval), false},
      {"fstFlushInterval=1e9", invalid("fstFlushInterval", "1e9", interval),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    TempDir dir;
    std::string path = dir.file("t.fst");
    // Blocks by size alone, unless the case sets the interval (a later
    // argument wins).
    ChildResult r = runSmallTracedModel(
        "fstFlushInterval=0;" + std::string(c.arg) + ";fst;traceFile=" + path);
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err, c.warning + "deleting\n");
    size_t blocks = valueBlocks(path);
    if (c.smallBlocks) {
      EXPECT_GT(blocks, 1u);
    } else {
      EXPECT_EQ(blocks, 1u);
    }
  }
}

TEST(FSTTraceFaults, InvalidChainCompressionIsReportedAndTheDefaultKept) {
  const uint8_t defaultPack = OZRA_HAVE_LZ4 ? '4' : 'Z';
  const char *const invalid[] = {"fstChains=gzip", "fstChains=LZ4",
                                 "fstChains=", "fstChains"};
  for (const char *arg : invalid)
    expectInvalidSetting(
        arg, "lz4, zlib or none. Chains are " + defaultChains() + ".",
        [&](const std::string &path) {
          EXPECT_EQ(fst_test::packTypes(fst_test::readBytes(path)),
                    std::set<uint8_t>{defaultPack});
        });
}

/// Lines of \p text that begin with \p prefix, in order.
std::vector<std::string> linesStarting(const std::string &text,
                                       const std::string &prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0)
      found.push_back(line);
  return found;
}

TEST(FSTTrace, DebugMessagesAndTheDefaultPath) {
  struct Case {
    const char *name;
    const char *modelName;
    const char *args;
    /// The file in the working directory, without the ID and ".fst".
    const char *fileStem;
    const char *topScope;
    /// What the chains get, as the debug line says it.
    std::string chains;
  } cases[] = {
      {"fst alone", "plain", "fst;debug", "plain_", "plain", defaultChains()},
      {"fst wins over vcd", "my model/x\\y", "vcd;debug;fst", "my_model_x_y_",
       "my_model/x\\y", defaultChains()},
      {"zlib chains", "plain", "fst;debug;fstChains=zlib", "plain_", "plain",
       zlibChains()},
      {"LZ4 chains", "plain", "fst;debug;fstChains=lz4", "plain_", "plain",
       defaultChains()},
      {"raw chains", "plain", "fst;debug;fstChains=none", "plain_", "plain",
       "stored uncompressed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestModel model(c.modelName, 16, {{8, 8, {"v"}}}, 4);
    ChildResult r = runInChild([&] {
      if (chdir(dir.path().c_str()) != 0)
        failInChild("chdir");
      // Two instances, so that the ID in the name is not always 0.
      TracedInstance first(model, "");
      TracedInstance m(model, c.args);
      m.initialize();
      for (uint64_t s = 1; s <= 10; ++s) {
        m.step(s);
        m.record(0, {s});
      }
      m.remove();
    });
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err, "");
    std::string path = dir.file(std::string(c.fileStem) + "1.fst");
    std::vector<std::string> expected = {
        "[OzraRuntime] Created instance of model \"" +
            std::string(c.modelName) + "\" with ID 1",
        "[OzraRuntime] Created FST trace file: \"" + path + "\"",
        "[OzraRuntime] FST trace file \"" + path + "\": chains " + c.chains,
        "[OzraRuntime] Starting trace worker thread.",
        "[OzraRuntime] Instance with ID 1 initialized",
        "[OzraRuntime] Deleting instance of model \"" +
            std::string(c.modelName) + "\" with ID 1 after 10 step(s)",
        "[OzraRuntime] Trace worker thread finished."};
    std::vector<std::string> got;
    for (const std::string &line : linesStarting(r.out, "[OzraRuntime] "))
      for (const std::string &want : expected)
        if (line == want)
          got.push_back(line);
    EXPECT_EQ(got, expected) << r.out;
    // The FST file and nothing else.
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
      files.push_back(entry.path().string());
    EXPECT_EQ(files, std::vector<std::string>{path});
    VCDFile parsed;
    ASSERT_EQ(fst_test::readWithFst2vcd(path, parsed), "");
    EXPECT_EQ(parsed.historyOf(std::string(c.topScope) + ".v").size(), 11u);
  }
}

/// A stale "<file>.hier" would replace the hierarchy in GTKWave's readers:
/// it is gone once the trace starts.
TEST(FSTTrace, StaleHierarchyFileIsRemoved) {
  TempDir dir;
  std::string path = dir.file("t.fst");
  ASSERT_TRUE(fst_test::writeBytes(path + ".hier", {0xfe, 0, 'x', 0, 0, 0xff}));
  ChildResult r = runSmallTracedModel("fst;traceFile=" + path);
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_FALSE(std::filesystem::exists(path + ".hier"));
  VCDFile parsed;
  ASSERT_EQ(fst_test::readWithFst2vcd(path, parsed), "");
  EXPECT_EQ(parsed.vars.size(), 2u);
  EXPECT_EQ(parsed.vars.count("faulty.a.x"), 1u);
  EXPECT_EQ(parsed.vars.count("faulty.y"), 1u);
}

} // namespace
