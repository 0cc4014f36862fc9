//===- SAIFTraceTest.cpp - SAIF files of whole traced runs ----------------===//
//
// Runs through the shared library: the SAIF file of a run must give the
// figures that an independent count over the VCD file of the same run
// gives, name every bit as readers want it, survive a kill at any moment,
// and cost the model nothing but the trace when it cannot be written.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "RandomRun.h"
#include "SAIFReader.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace ozra_test;

namespace {

/// Reads the SAIF file \p path and checks what every file must satisfy:
/// the header, the form readers read, T0 + T1 = DURATION for every net.
SAIFFile readChecked(const std::string &path) {
  SAIFFile file = parseSAIF(readFile(path));
  EXPECT_TRUE(file.errors.empty())
      << (file.errors.empty() ? "" : file.errors.front());
  EXPECT_EQ(file.header["SAIFVERSION"], "2.0");
  EXPECT_EQ(file.header["DIRECTION"], "backward");
  EXPECT_EQ(file.header["DIVIDER"], "/");
  EXPECT_EQ(file.header["TIMESCALE"], "1 fs");
  EXPECT_EQ(file.header["VERSION"], "Some cryptic OzraRuntime magic");
  EXPECT_EQ(file.header.count("DATE"), 1u);
  for (const auto &[net, activity] : file.nets) {
    EXPECT_EQ(activity.t0 + activity.t1, file.duration) << net;
    EXPECT_EQ(activity.tx, 0u) << net;
    EXPECT_EQ(activity.ig, 0u) << net;
  }
  return file;
}

/// The SAIF file \p saifPath against the count over the VCD file
/// \p vcdPath.
void expectSameActivity(const std::string &saifPath,
                        const std::string &vcdPath) {
  SAIFFile saif = readChecked(saifPath);
  uint64_t duration = 0;
  std::map<std::string, NetActivity> counted =
      activityOfVCD(parseVCD(readFile(vcdPath)), duration);
  EXPECT_EQ(saif.duration, duration);
  ASSERT_EQ(saif.nets.size(), counted.size());
  unsigned wrong = 0;
  for (const auto &[net, activity] : counted) {
    auto it = saif.nets.find(net);
    if (it == saif.nets.end()) {
      ADD_FAILURE() << "no net " << net;
      continue;
    }
    if (!(it->second == activity) && ++wrong <= 5) {
      EXPECT_EQ(it->second, activity) << net;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(SAIFTrace, SampleModelGivesTheActivityOfItsVCD) {
  TempDir dir;
  std::string vcdPath = dir.file("counter.vcd");
  std::string saifPath = dir.file("counter.saif");
  ChildResult vcdRun = runProgram(
      {OZRA_SAMPLE_PROGRAM, "3000", "vcd;traceFile=" + vcdPath}, true);
  ASSERT_TRUE(vcdRun.exitedNormally) << vcdRun.describe();
  // "saif" wins over the other formats.
  ChildResult saifRun = runProgram(
      {OZRA_SAMPLE_PROGRAM, "3000", "vcd;fst;saif;traceFile=" + saifPath},
      true);
  ASSERT_TRUE(saifRun.exitedNormally) << saifRun.describe();
  EXPECT_EQ(saifRun.combined, vcdRun.combined);
  expectSameActivity(saifPath, vcdPath);
  SAIFFile saif = readChecked(saifPath);
  EXPECT_EQ(saif.header["DESIGN"], "Counter");
  // An alias is listed under each of its names, with the same figures.
  EXPECT_EQ(saif.nets.at("Counter/bus_out[99]"),
            saif.nets.at("Counter/core/data/bus[99]"));
  EXPECT_GT(saif.nets.at("Counter/clk").tc, 5000u);
}

TEST(SAIFTrace, RandomRunGivesTheActivityOfItsVCD) {
  struct Case {
    const char *name;
    std::vector<unsigned> widths;
    uint64_t numRecords;
    uint32_t extraCapacity;
    uint64_t seed;
  } cases[] = {
      {"mixed widths, small buffers", MixedWidths, 30000, 0, 41},
      {"mixed widths, larger buffers", MixedWidths, 100000, 300, 42},
      {"wide signals", {1, 64, 65, 1000, 4095, 4096}, 20000, 80, 43},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RandomRun run(c.widths, c.numRecords, c.extraCapacity, c.seed);
    TempDir dir;
    std::string vcdPath = dir.file("r.vcd"), saifPath = dir.file("r.saif");
    ChildResult vcdRun = run.run(vcdPath);
    ASSERT_TRUE(vcdRun.exitedNormally) << vcdRun.describe();
    ChildResult saifRun = run.runWith("saif;traceFile=" + saifPath);
    ASSERT_TRUE(saifRun.exitedNormally) << saifRun.describe();
    EXPECT_EQ(saifRun.err, "");
    EXPECT_EQ(saifRun.out, vcdRun.out);
    expectSameActivity(saifPath, vcdPath);
  }
}

TEST(SAIFTrace, OddNamesStillRead) {
  RandomRun run(MixedWidths, 5000, 16, 44, RandomRun::Names::Odd);
  TempDir dir;
  std::string vcdPath = dir.file("o.vcd"), saifPath = dir.file("o.saif");
  ASSERT_TRUE(run.run(vcdPath).exitedNormally);
  ChildResult saifRun = run.runWith("saif;traceFile=" + saifPath);
  ASSERT_TRUE(saifRun.exitedNormally) << saifRun.describe();
  SAIFFile saif = readChecked(saifPath);
  // One net per bit of every declaration.
  VCDFile vcd = parseVCD(readFile(vcdPath));
  size_t bits = 0;
  for (const auto &[path, var] : vcd.vars)
    bits += var.width;
  EXPECT_EQ(saif.nets.size(), bits);
}

TEST(SAIFTrace, RangesAndNamesAsDeclared) {
  TestModel model("top", 48,
                  {{8, 8, {"r/a[7:0]"}},
                   {9, 8, {"r/b[0:7]"}},
                   {10, 1, {"r/c[3]"}},
                   {11, 4, {"r/d [3:0]"}},
                   {12, 2, {"odd/x-y", "odd/1st", "odd/TC"}},
                   {13, 1, {"odd/$d", "odd/p:q.r"}},
                   {14, 0, {"empty/z"}},
                   {16, 64, {"wide/w"}}},
                  64);
  TempDir dir;
  std::string path = dir.file("names.saif");
  ChildResult r = runInChild([&] {
    TracedInstance instance(model, "saif;traceFile=" + path);
    // a = 0x01, b = 0x01 (bit 0 is b[7]), c = 1, d = 0x8 (d[3]).
    uint8_t *s = instance.storage();
    s[8] = 0x01, s[9] = 0x01, s[10] = 1, s[11] = 0x8;
    instance.initialize();
    instance.step(100);
    instance.record(4, {0x3});
    instance.step(200);
  });
  ASSERT_TRUE(r.exitedNormally) << r.describe();
  SAIFFile saif = readChecked(path);
  EXPECT_EQ(saif.duration, 200u);
  std::vector<std::string> nets;
  for (const auto &[net, activity] : saif.nets)
    nets.push_back(net);
  std::vector<std::string> expected = {
      "top/odd/TC_[0]",  "top/odd/TC_[1]", "top/odd/_$d",    "top/odd/_1st[0]",
      "top/odd/_1st[1]", "top/odd/p_q.r",  "top/odd/x_y[0]", "top/odd/x_y[1]",
      "top/r/c[3]",      "top/r/d[0]",     "top/r/d[1]",     "top/r/d[2]",
      "top/r/d[3]"};
  for (int i = 0; i < 8; ++i) {
    expected.push_back("top/r/a[" + std::to_string(i) + "]");
    expected.push_back("top/r/b[" + std::to_string(i) + "]");
  }
  for (int i = 0; i < 64; ++i)
    expected.push_back("top/wide/w[" + std::to_string(i) + "]");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(nets, expected);
  // No NET section for a scope of no bits, but its instance.
  EXPECT_NE(
      std::find(saif.instances.begin(), saif.instances.end(), "top/empty"),
      saif.instances.end());
  NetActivity high{0, 200, 0, 0, 0}, low{200, 0, 0, 0, 0};
  EXPECT_EQ(saif.nets.at("top/r/a[0]"), high);
  EXPECT_EQ(saif.nets.at("top/r/a[7]"), low);
  EXPECT_EQ(saif.nets.at("top/r/b[7]"), high);
  EXPECT_EQ(saif.nets.at("top/r/b[0]"), low);
  EXPECT_EQ(saif.nets.at("top/r/c[3]"), high);
  EXPECT_EQ(saif.nets.at("top/r/d[3]"), high);
  EXPECT_EQ(saif.nets.at("top/r/d[0]"), low);
  // Both bits rose at 100, under each name of the tap.
  NetActivity rose{100, 100, 0, 1, 0};
  for (const char *net :
       {"top/odd/x_y[1]", "top/odd/_1st[0]", "top/odd/TC_[1]"})
    EXPECT_EQ(saif.nets.at(net), rose) << net;
}

/// The time of every step of \p run, in order.
std::vector<uint64_t> stepTimes(const RandomRun &run) {
  std::vector<uint64_t> times;
  run.drive([](uint64_t, size_t, const std::vector<uint64_t> &) {},
            [&](uint64_t time) { times.push_back(time); }, [] {});
  return times;
}

TEST(SAIFTrace, KilledRunLeavesNoFileOrACompleteOne) {
  RandomRun run(MixedWidths, 100000, 7, 45);
  std::vector<uint64_t> times = stepTimes(run);
  struct Case {
    const char *name;
    const char *interval;
    uint64_t killAfter;
    /// A pause of the model before the kill, for the worker to write.
    uint64_t pauseAt;
  } cases[] = {
      {"before the first interval", "60", 3000, 0},
      {"interval off", "0", 3000, 0},
      {"small interval, early", "0.01", 2000, 1500},
      {"small interval, later", "0.01", 20000, 18000},
      {"small interval, no pause", "0.001", 6000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.killAfter, times.size());
    TempDir dir;
    std::string path = dir.file("killed.saif");
    ChildResult child = runInChild([&] {
      TracedInstance instance(*run.model, std::string("saif;saifInterval=") +
                                              c.interval +
                                              ";traceFile=" + path);
      // From the pause on, until the file holds the steps before it, every
      // step hands its buffer over after a sleep longer than the interval.
      // The worker writes after a buffer once the interval has passed since
      // its last write; when it is behind (much so under a sanitizer) the
      // buffer of the pause itself may come too soon after the write of the
      // one before, and a later one then brings the write.
      bool reached = false;
      run.driveInstance(instance, [&](uint64_t step) {
        if (c.pauseAt && step >= c.pauseAt && !reached) {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(step == c.pauseAt ? 100 : 20));
          // A step without records leaves nothing to hand over.
          if (instance.header()->traceBufferSize)
            instance.swap();
          reached = std::filesystem::exists(path) &&
                    parseSAIF(readFile(path)).duration >= times[c.pauseAt - 1];
        }
        if (step == c.killAfter)
          raise(SIGKILL);
      });
    });
    ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL)
        << child.describe();
    bool expectFile =
        std::string(c.interval) != "60" && std::string(c.interval) != "0";
    if (!expectFile) {
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    if (!c.pauseAt && !std::filesystem::exists(path))
      continue; // no interval passed: absent is right too
    ASSERT_TRUE(std::filesystem::exists(path));
    SAIFFile saif = readChecked(path);
    // A prefix of the run: not past the kill and, after a pause that let
    // the worker write, not before the pause.
    EXPECT_LE(saif.duration, times[c.killAfter - 1]);
    if (c.pauseAt) {
      EXPECT_GE(saif.duration, times[c.pauseAt - 1]);
    }
    // A kill while the worker rewrites the file may leave its temporary
    // file beside it, which the next rewrite replaces; the file itself is
    // whole, as read above.
  }
}

/// Runs a random model in a child that rewrites the SAIF file \p path at
/// nearly every hand-over, with \p setUp called first in the child and
/// \p atStep after every step; the child prints "deleted" once the instance
/// is deleted.
ChildResult runRewritingOften(const std::string &path, uint64_t seed,
                              const std::function<void()> &setUp,
                              const std::function<void(uint64_t)> &atStep) {
  return runInChild([&] {
    setUp();
    RandomRun run(MixedWidths, 20000, 7, seed);
    TracedInstance instance(*run.model,
                            "saif;saifInterval=0.001;traceFile=" + path);
    run.driveInstance(instance, [&](uint64_t step) {
      atStep(step);
      if (step % 500 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    instance.remove();
    fprintf(stderr, "deleted\n");
  });
}

TEST(SAIFTrace, FaultsWarnOnceAndTheModelRunsOn) {
  TempDir dir;
  auto failedOnce = [](const std::string &path) {
    return "[OzraRuntime] WARNING: Writing SAIF trace file \"" + path +
           "\" failed. The trace is incomplete.\ndeleted\n";
  };
  // A full disk: a file size limit that the first file already exceeds.
  {
    std::string path = dir.file("full.saif");
    ChildResult r = runRewritingOften(
        path, 46,
        [] {
          // Writes past the limit fail with EFBIG instead of raising
          // SIGXFSZ.
          std::signal(SIGXFSZ, SIG_IGN);
          rlimit limit{600, 600};
          ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        },
        [](uint64_t) {});
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err, failedOnce(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  // A directory where the temporary file goes: known at the start.
  {
    std::string path = dir.file("blocked.saif");
    std::filesystem::create_directory(path + ".tmp");
    std::filesystem::create_directory(path + ".tmp/x");
    ChildResult r = runSmallTracedModel("saif;traceFile=" + path);
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err,
              "[OzraRuntime] WARNING: Unable to open SAIF trace file \"" +
                  path +
                  "\" for writing. No trace will be produced.\n"
                  "deleting\n");
  }
  // The rename fails: a directory appears at the target while it runs.
  {
    std::string path = dir.file("renamed.saif");
    ChildResult r = runRewritingOften(
        path, 48, [] {},
        [&](uint64_t step) {
          if (step != 10)
            return;
          // The worker may have put a file there already.
          std::error_code error;
          std::filesystem::remove(path, error);
          std::filesystem::create_directories(path + "/x", error);
        });
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err, failedOnce(path));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  // Writable at the start; the directory turns read-only while it runs, so
  // that no temporary file can be made beside the target (not for root).
  if (geteuid() != 0) {
    std::string sub = dir.file("late");
    std::filesystem::create_directory(sub);
    std::string path = sub + "/late.saif";
    ChildResult r = runRewritingOften(
        path, 47, [] {},
        [&](uint64_t step) {
          if (step == 100)
            chmod(sub.c_str(), 0555);
        });
    chmod(sub.c_str(), 0755);
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err, failedOnce(path));
  }
}

TEST(SAIFTrace, InvalidIntervalIsReportedAndTheDefaultKept) {
  TempDir dir;
  std::string path = dir.file("i.saif");
  for (const char *value : {"-1", "soon", "", "1e99"}) {
    SCOPED_TRACE(value);
    ChildResult r =
        runSmallTracedModel(std::string("saif;saifInterval=") +
                            quotedArgumentValue(value) + ";traceFile=" + path);
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.err, std::string("[OzraRuntime] WARNING: Invalid value \"") +
                         value +
                         "\" for saifInterval, which takes a number of "
                         "seconds (0: only at the end). Using the default of "
                         "60.\ndeleting\n");
    readChecked(path);
  }
}

} // namespace
