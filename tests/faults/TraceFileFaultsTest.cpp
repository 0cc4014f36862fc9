//===- TraceFileFaultsTest.cpp - Trace files that cannot be written -------===//
//
// A trace file that cannot be created or written costs the trace, and only
// the trace: the model runs to its end, every hand-over is answered, one
// clear warning names the file, and the process ends normally.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace ozra_test;

namespace {

/// Runs a traced model for a few hundred steps with \p args, as an
/// unprivileged user when \p dropRoot is set, and returns what it printed.
ChildResult runTraced(const std::string &args, bool dropRoot = false) {
  static TestModel model("faulty", 32, {{8, 8, {"a/x"}}, {16, 70, {"y"}}},
                         /*capacity=*/16);
  return runInChild([&] {
    // Permissions do not bind root; run the model as nobody instead.
    if (dropRoot && geteuid() == 0 &&
        (setgid(65534) != 0 || setuid(65534) != 0))
      failInChild("cannot drop root privileges");
    TracedInstance instance(model, args);
    instance.initialize();
    for (int s = 1; s <= 500; ++s) {
      instance.step(uint64_t(s));
      instance.record(0, {uint64_t(s)});
      instance.record(1, {uint64_t(s), 1});
    }
    if (instance.numSwaps < 100)
      failInChild("only " + std::to_string(instance.numSwaps) +
                  " hand-overs");
    instance.remove();
  });
}

/// \p value as a quoted runtime argument value.
std::string quotedValue(const std::string &value) {
  std::string q = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\')
      q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string cannotOpen(const std::string &quotedPath) {
  return "[OzraRuntime] WARNING: Unable to open VCD trace file " + quotedPath +
         " for writing. No trace will be produced.\n";
}

TEST(TraceFileFaults, FilesThatCannotBeOpened) {
  TempDir dir;
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  std::string readOnly = dir.file("read-only");
  ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
  std::string quoted = dir.file("say \"hi\"");
  ASSERT_EQ(mkdir(quoted.c_str(), 0755), 0);

  struct Case {
    const char *name;
    std::string path;
    bool dropRoot;
    std::string shownPath;
  } cases[] = {
      {"missing directory", dir.file("missing/t.vcd"), false,
       "\"" + dir.file("missing/t.vcd") + "\""},
      {"path is a directory", dir.path(), false, "\"" + dir.path() + "\""},
      {"read-only directory", readOnly + "/t.vcd", true,
       "\"" + readOnly + "/t.vcd\""},
      {"empty traceFile value", "", false, "\"\""},
      {"quotes in the path are escaped", quoted, false,
       "\"" + dir.path() + "/say \\\"hi\\\"\""},
      {"quotes and backslashes in a missing directory are escaped",
       dir.file("mi\"ss\\ing/t.vcd"), false,
       "\"" + dir.path() + "/mi\\\"ss\\\\ing/t.vcd\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r =
        runTraced("vcd;traceFile=" + quotedValue(c.path), c.dropRoot);
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cannotOpen(c.shownPath));
  }
  EXPECT_FALSE(std::filesystem::exists(readOnly + "/t.vcd"));
}

TEST(TraceFileFaults, WriteFailureIsReportedOnce) {
  ChildResult r = runTraced("vcd;traceFile=/dev/full");
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.out, "");
  // One line, naming the file and saying that the trace is incomplete.
  EXPECT_EQ(r.err, "[OzraRuntime] WARNING: Writing VCD trace file "
                   "\"/dev/full\" failed. The trace is incomplete.\n");
}

TEST(TraceFileFaults, OneFailingInstanceLeavesAnotherIntact) {
  TempDir dir;
  TestModel model("pair", 16, {{8, 8, {"v"}}}, 8);
  ChildResult r = runInChild([&] {
    TracedInstance bad(model, "vcd;traceFile=" + dir.file("no/such.vcd"));
    TracedInstance good(model, "vcd;traceFile=" + dir.file("good.vcd"));
    bad.initialize();
    good.initialize();
    for (int s = 1; s <= 100; ++s) {
      bad.step(s), good.step(s);
      bad.record(0, {uint64_t(s)}), good.record(0, {uint64_t(s)});
    }
  });
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.err, cannotOpen("\"" + dir.file("no/such.vcd") + "\""));
  VCDFile file = parseVCD(readFile(dir.file("good.vcd")));
  EXPECT_TRUE(file.badLines.empty());
  size_t values = 0;
  for (const VCDEvent &e : file.events)
    values += !e.isTime;
  EXPECT_EQ(values, 101u); // the initial value and one per step
}

} // namespace
