//===- TraceFileTest.cpp - Writing, patching and failing trace files ------===//
//
// The trace file of any format: whole writes and patches, the one report of
// the first failure with the format's name, nothing written after it, and
// broken pipes that fail a write without a signal reaching the process.
// Every case runs in a child, which owns its standard error and its limits.
//
//===----------------------------------------------------------------------===//

#include "trace/TraceFile.h"
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace drovn::ozra::runtime::impl;
using namespace ozra_test;

namespace {

std::string failedWarning(const std::string &format, const std::string &path) {
  return "[OzraRuntime] WARNING: Writing " + format + " trace file \"" + path +
         "\" failed. The trace is incomplete.\n";
}

TEST(TraceFile, WritesAppendAndPatchesStayInPlace) {
  TempDir dir;
  std::string path = dir.file("t.trace");
  ChildResult r = runInChild([&] {
    {
      // Whatever was there before is gone.
      TraceFile old("FST");
      ASSERT_TRUE(old.open(path));
      old.write("old contents, longer than the new", 33);
      old.close();
    }
    TraceFile file("FST");
    ASSERT_TRUE(file.open(path));
    file.write("header ????\n", 12);
    file.write("block 1\n", 8);
    file.writeAt(7, "0002", 4);
    file.write("block 2\n", 8);
    file.close();
    EXPECT_FALSE(file.failed());
    EXPECT_FALSE(file.isOpen());
  });
  EXPECT_TRUE(r.exitedNormally) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(path), "header 0002\nblock 1\nblock 2\n");
}

TEST(TraceFile, OpenFailsWithoutAReport) {
  TempDir dir;
  ChildResult r = runInChild([&] {
    TraceFile file("VCD");
    EXPECT_FALSE(file.open(dir.file("missing/t.vcd")));
    EXPECT_FALSE(file.open(dir.path()));
    EXPECT_FALSE(file.open(""));
    EXPECT_FALSE(file.isOpen());
    // Writing to a file that is not open does nothing and reports nothing.
    file.write("x", 1);
    file.close();
    EXPECT_FALSE(file.failed());
  });
  EXPECT_TRUE(r.exitedNormally) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

/// Opening a FIFO never waits for a reader: without one the open fails at
/// once; with one, the file is opened for blocking writes, so that a write
/// larger than the pipe's buffer waits for the reader and arrives whole.
TEST(TraceFile, FIFOsAreOpenedWithoutWaiting) {
  TempDir dir;
  std::string fifo = dir.file("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ChildResult r = runInChild([&] {
    TraceFile file("VCD");
    EXPECT_FALSE(file.open(fifo));
    EXPECT_EQ(errno, ENXIO);

    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(file.open(fifo));
    EXPECT_FALSE(file.isRegular());
    std::string data(1 << 20, 'x');
    size_t received = 0;
    std::thread drain([&] {
      std::vector<char> chunk(65536);
      while (received < data.size()) {
        ssize_t n = read(reader, chunk.data(), chunk.size());
        if (n > 0)
          received += size_t(n);
        else if (n == 0 || errno != EAGAIN)
          break;
        else
          usleep(1000);
      }
    });
    file.write(data.data(), data.size());
    drain.join();
    EXPECT_FALSE(file.failed());
    EXPECT_EQ(received, data.size());
    file.close();
    ::close(reader);
  });
  EXPECT_TRUE(r.exitedNormally) << r.status << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

/// A file size limit makes writes fail part way, as a full disk does: the
/// first failure is reported once, the file is cut back to the last whole
/// write, and nothing, patches included, reaches it afterwards.
TEST(TraceFile, FirstFailureIsReportedOnceAndEndsTheWriting) {
  TempDir dir;
  std::string path = dir.file("limited.trace");
  struct Case {
    const char *name;
    /// Makes the write that fails.
    void (*fail)(TraceFile &);
  } cases[] = {
      {"append crossing the limit",
       [](TraceFile &f) { f.write(std::string(2000, 'b').data(), 2000); }},
      {"patch beyond the limit",
       [](TraceFile &f) { f.writeAt(5000, "zz", 2); }},
      {"gathered append crossing the limit",
       [](TraceFile &f) {
         static char bytes[2000];
         iovec pieces[] = {{bytes, 500}, {bytes, 0}, {bytes + 500, 1500}};
         f.writeGathered(pieces, 3);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runInChild([&] {
      // Writes past the limit fail with EFBIG instead of raising SIGXFSZ.
      // The limit holds for the captured standard error too, which stays
      // far below it.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{4096, 4096};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      TraceFile file("FST");
      ASSERT_TRUE(file.open(path));
      file.write(std::string(3000, 'a').data(), 3000);
      EXPECT_FALSE(file.failed());
      c.fail(file);
      EXPECT_TRUE(file.failed());
      std::fputs("after the failure\n", stderr);
      file.writeAt(0, "XX", 2);
      file.write("c", 1);
      file.close();
    });
    EXPECT_TRUE(r.exitedNormally) << r.out << r.err;
    EXPECT_EQ(r.err, failedWarning("FST", path) + "after the failure\n");
    EXPECT_EQ(readFile(path), std::string(3000, 'a'));
  }
}

/// A gathered write of more pieces than one writev call takes, empty ones
/// among them, into a pipe that a slow reader empties while a timer
/// interrupts the writer: writev returns part of the bytes, often in the
/// middle of a piece, and the rest must follow in order.
TEST(TraceFile, GatheredWritesContinueAfterPartialWrites) {
  ChildResult r = runInChild([&] {
    std::string expected;
    std::vector<std::string> texts;
    for (int i = 0; i < 700; ++i)
      texts.push_back(
          i % 7 == 3 ? std::string()
                     : std::string(size_t(i * 37 % 3001), char('a' + i % 26)));
    std::vector<iovec> pieces;
    for (std::string &t : texts) {
      pieces.push_back(iovec{t.data(), t.size()});
      expected += t;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
      // The timer is meant for the writer: the reader keeps it off, and
      // should it still be interrupted, reads on.
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
      char chunk[1000];
      for (;;) {
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        received.append(chunk, size_t(n));
        usleep(20);
      }
    });
    struct sigaction tick = {};
    tick.sa_handler = [](int) {};
    sigaction(SIGALRM, &tick, nullptr);
    itimerval every{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, nullptr);
    TraceFile file("FST");
    ASSERT_TRUE(file.open("/proc/self/fd/" + std::to_string(fds[1])));
    file.writeGathered(pieces.data(), pieces.size());
    file.write("end", 3);
    file.close();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    close(fds[1]);
    reader.join();
    EXPECT_FALSE(file.failed());
    EXPECT_EQ(received.size(), expected.size() + 3);
    EXPECT_TRUE(received == expected + "end");
  });
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.err, "");
}

/// Whether SIGPIPE is blocked on the calling thread and whether it is
/// pending.
struct PipeSignalState {
  bool blocked;
  bool pending;
};
PipeSignalState pipeSignalState() {
  sigset_t mask, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  return {sigismember(&mask, SIGPIPE) == 1,
          sigismember(&pending, SIGPIPE) == 1};
}

/// A write into a pipe whose reader is gone fails like any other, and the
/// SIGPIPE it raises is neither delivered nor left pending; the thread's
/// mask and the process's disposition are as they were, and a SIGPIPE that
/// was pending before is not taken.
TEST(TraceFile, BrokenPipeFailsTheWriteWithoutASignal) {
  struct Case {
    const char *name;
    bool blockedBefore;
    bool pendingBefore;
  } cases[] = {
      {"signal unblocked", false, false},
      {"signal blocked by the caller", true, false},
      {"a signal already pending", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string shownPath;
    ChildResult r = runInChild([&] {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      // Opened while the read end exists, so that the open does not wait
      // for a reader; the pipe then loses its reader.
      std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
      TraceFile file("VCD");
      ASSERT_TRUE(file.open(path));
      close(fds[0]);
      if (c.blockedBefore) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      if (c.pendingBefore)
        pthread_kill(pthread_self(), SIGPIPE);
      file.write("data\n", 5);
      EXPECT_TRUE(file.failed());
      PipeSignalState after = pipeSignalState();
      EXPECT_EQ(after.blocked, c.blockedBefore);
      EXPECT_EQ(after.pending, c.pendingBefore);
      struct sigaction action;
      sigaction(SIGPIPE, nullptr, &action);
      EXPECT_EQ(action.sa_handler, SIG_DFL);
      file.write("more\n", 5);
      file.close();
      if (c.pendingBefore) {
        // Taken here, so that the child can end normally.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        int signal = 0;
        sigwait(&set, &signal);
      }
      std::fprintf(stderr, "path %s\n", path.c_str());
    });
    EXPECT_TRUE(r.exitedNormally) << r.status << "\n" << r.out << r.err;
    size_t pathLine = r.err.rfind("path ");
    ASSERT_NE(pathLine, std::string::npos) << r.err;
    std::string path = r.err.substr(pathLine + 5);
    path.pop_back();
    EXPECT_EQ(r.err, failedWarning("VCD", path) + "path " + path + "\n");
  }
}

} // namespace
