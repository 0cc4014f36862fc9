//===- TraceFileFaultsTest.cpp - Trace files that cannot be written -------===//
//
// A trace file that cannot be created or written costs the trace, and only
// the trace: the model runs to its end, every hand-over is answered, one
// clear warning names the file when the failure happens, and the process
// ends normally, also when the file is a pipe whose reader went away.
// Files that cannot be opened are tested with every format; the other
// faults of FST files are in FSTTraceFaultsTest.cpp.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ozra_test;

namespace {

/// A trace format: how the runtime arguments choose it and its messages
/// name it, and the extension of its files.
struct TraceFormat {
  const char *name;
  const char *argument;
  const char *extension;
};

const TraceFormat VCD = {"VCD", "vcd", ".vcd"};

/// Every format this build writes.
const std::vector<TraceFormat> &traceFormats() {
  static const std::vector<TraceFormat> formats = {
    VCD,
    {"SAIF", "saif", ".saif"},
#if OZRA_HAVE_FST
    {"FST", "fst", ".fst"},
#endif
  };
  return formats;
}

std::string cannotOpen(const TraceFormat &format,
                       const std::string &quotedPath) {
  return std::string("[OzraRuntime] WARNING: Unable to open ") + format.name +
         " trace file " + quotedPath +
         " for writing. No trace will be produced.\n";
}

TEST(TraceFileFaults, FilesThatCannotBeOpened) {
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.name);
    TempDir dir;
    std::string fileName = std::string("t") + format.extension;
    std::vector<UnopenablePath> cases = unopenablePaths(dir, fileName);
    ASSERT_FALSE(cases.empty());
    for (const UnopenablePath &c : cases) {
      SCOPED_TRACE(c.name);
      ChildResult r =
          runSmallTracedModel(std::string(format.argument) +
                                  ";traceFile=" + quotedArgumentValue(c.path),
                              c.dropRoot);
      EXPECT_TRUE(r.exitedNormally) << r.describe();
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, cannotOpen(format, c.shownPath) + "deleting\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("read-only/" + fileName)));
  }
}

TEST(TraceFileFaults, WriteFailureIsReportedOnce) {
  ChildResult r = runSmallTracedModel("vcd;traceFile=/dev/full");
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.out, "");
  // One line, naming the file and saying that the trace is incomplete,
  // while the model still runs.
  EXPECT_EQ(r.err, "[OzraRuntime] WARNING: Writing VCD trace file "
                   "\"/dev/full\" failed. The trace is incomplete.\n"
                   "deleting\n");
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
  EXPECT_EQ(r.err, cannotOpen(VCD, "\"" + dir.file("no/such.vcd") + "\""));
  VCDFile file = parseVCD(readFile(dir.file("good.vcd")));
  EXPECT_TRUE(file.badLines.empty());
  size_t values = 0;
  for (const VCDEvent &e : file.events)
    values += !e.isTime;
  EXPECT_EQ(values, 101u); // the initial value and one per step
}

std::string writeFailed(const std::string &path) {
  return "[OzraRuntime] WARNING: Writing VCD trace file \"" + path +
         "\" failed. The trace is incomplete.\n";
}

/// What the child has written to its standard error so far (a file, see
/// runInChild).
std::string ownStandardError() { return readFile("/proc/self/fd/2"); }

/// A small tmpfs, mounted for the test's life; `mounted()` is false when
/// this process may not mount one.
class SmallDisk {
public:
  explicit SmallDisk(const char *size) {
    point = dir.file("disk");
    if (geteuid() != 0) {
      why = "mounting a tmpfs needs root";
      return;
    }
    mkdir(point.c_str(), 0755);
    std::string options = std::string("size=") + size;
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0)
      why = std::string("mount of a tmpfs failed: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (why.empty())
      umount(point.c_str());
  }
  bool mounted() const { return why.empty(); }
  const std::string &whyNot() const { return why; }
  std::string file(const std::string &name) const { return point + "/" + name; }

private:
  TempDir dir;
  std::string point;
  std::string why;
};

/// The disk fills up while the model runs: the warning comes then, on the
/// worker thread, while the model goes on handing buffers over; the file
/// holds a VCD prefix that ends with the last buffer written whole.
TEST(TraceFileFaults, FullDiskIsReportedWhileTheModelRuns) {
  SmallDisk disk("256k");
  if (!disk.mounted())
    GTEST_SKIP() << disk.whyNot();
  std::string path = disk.file("full.vcd");
  TestModel model("disk", 32, {{8, 64, {"a/wide"}}, {16, 8, {"b"}}},
                  /*capacity=*/256);
  ChildResult r = runInChild([&] {
    TracedInstance instance(model, "vcd;traceFile=" + path);
    instance.initialize();
    // Up to some 100 MB of text, far more than the disk holds; the model
    // stops once the warning is out.
    uint64_t checkedSwaps = 0, swapsAtWarning = 0;
    for (uint64_t s = 1; s <= 1000000; ++s) {
      instance.step(s);
      instance.record(0, {s * 0x9E3779B97F4A7C15ull});
      instance.record(1, {s & 0xff});
      if (instance.numSwaps != checkedSwaps) {
        checkedSwaps = instance.numSwaps;
        if (swapsAtWarning && checkedSwaps >= swapsAtWarning + 20)
          break;
        if (!swapsAtWarning &&
            ownStandardError().find("WARNING") != std::string::npos)
          swapsAtWarning = checkedSwaps;
      }
    }
    // Hand-overs after the failure were answered too.
    EXPECT_NE(swapsAtWarning, 0u);
    std::fputs("model still running\n", stderr);
    instance.remove();
  });
  std::string text = readFile(path);
  EXPECT_TRUE(r.exitedNormally) << r.status;
  EXPECT_EQ(r.err, writeFailed(path) + "model still running\n");
  EXPECT_GT(text.size(), 100000u);
  EXPECT_LE(text.size(), 256u * 1024);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  VCDFile file = parseVCD(text);
  EXPECT_TRUE(file.badLines.empty()) << file.badLines.front();
  EXPECT_EQ(file.vars.size(), 2u);
  EXPECT_GT(file.events.size(), 1000u);
}

/// A trace into a named pipe whose reader goes away, at once or after some
/// data: the write that finds no reader fails, once, and the process ends
/// normally rather than by SIGPIPE.
TEST(TraceFileFaults, PipeWhoseReaderLeaves) {
  TestModel model("piped", 32, {{8, 8, {"a/x"}}, {16, 70, {"y"}}},
                  /*capacity=*/64);
  for (size_t readBytes : {size_t(0), size_t(100), size_t(200000)}) {
    SCOPED_TRACE(readBytes);
    TempDir dir;
    std::string path = dir.file("trace.pipe");
    ChildResult r = runWithLeavingPipeReader(path, readBytes, [&] {
      return runInChild([&] {
        TracedInstance instance(model, "vcd;traceFile=" + path);
        instance.initialize();
        // Some 2 MB of text: more than the pipe holds past the reader's
        // share.
        for (int s = 1; s <= 20000; ++s) {
          instance.step(uint64_t(s));
          instance.record(0, {uint64_t(s)});
          instance.record(1, {uint64_t(s), 1});
        }
        instance.remove();
      });
    });
    EXPECT_TRUE(r.exitedNormally) << "wait status " << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, writeFailed(path));
  }
}

TEST(TraceFileFaults, TraceFileIsClosedOnExec) {
  TempDir dir;
  std::string path = dir.file("t.vcd");
  TestModel model("exec", 16, {{8, 8, {"v"}}}, 8);
  ChildResult r = runInChild([&] {
    TracedInstance instance(model, "vcd;traceFile=" + path);
    instance.initialize();
    std::filesystem::path target = std::filesystem::canonical(path);
    int found = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) != target || ec)
        continue;
      ++found;
      int fd = std::stoi(entry.path().filename().string());
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_EQ(found, 1);
    instance.remove();
  });
  EXPECT_TRUE(r.exitedNormally) << r.out << r.err;
}

} // namespace
