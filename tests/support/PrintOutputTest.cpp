//===- PrintOutputTest.cpp - Print output, runtime lines and aborts -------===//
//
// The order of print output and the runtime's own lines on standard output,
// and the print output that an internal error must not lose: after prints,
// while the failing thread holds the print lock itself, and while another
// thread is stuck holding it. Every case runs in a child; a child that
// would hang is ended by an alarm instead.
//
//===----------------------------------------------------------------------===//

#include "support/PrintOutput.h"
#include "drovn/OzraRuntime.h"
#include "support/Messages.h"

#include "ChildProcess.h"
#include "TestModel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace drovn::ozra::runtime::impl;
using namespace ozra_test;

namespace {

/// How long a child may take before it counts as hung.
constexpr unsigned HangSeconds = 30;

/// Prints "line N\n" through the C entry point.
void printLine(uint64_t n) {
  OzraFormatDescriptor fmt[4] = {};
  fmt[0].kind = OzraFormatInlineString;
  std::strcpy(fmt[0].payload.text, "line ");
  fmt[1].kind = OzraFormatInteger;
  fmt[1].payload.integer = {64, 0, 10, ' ', false, false, false, {}};
  fmt[2].kind = OzraFormatChar;
  fmt[3].kind = OzraFormatEnd;
  ozraRuntimeIR_format(fmt, &n, '\n');
}

std::string printedLines(uint64_t count) {
  std::string text;
  for (uint64_t n = 1; n <= count; ++n)
    text += "line " + std::to_string(n) + "\n";
  return text;
}

/// Runs \p body in a child that is ended by SIGALRM should it hang.
ChildResult runGuarded(const std::function<void()> &body,
                       bool mergeStreams = false) {
  return runInChild(
      [&] {
        alarm(HangSeconds);
        body();
      },
      mergeStreams);
}

bool endedByAlarm(const ChildResult &r) {
  return WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGALRM;
}

TEST(PrintOutput, RuntimeLinesComeAfterThePrintOutputBeforeThem) {
  TestModel model("plain", 16);
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "one file for both streams" : "standard output");
    ChildResult r = runGuarded(
        [&] {
          printLine(1);
          // "debug" prints lines on standard output; the bad key a warning
          // on standard error.
          uint8_t *storage =
              ozraRuntimeIR_allocInstance(&model.info, "debug; bad");
          printLine(2);
          ozraRuntimeIR_deleteInstance(storage);
          printLine(3);
        },
        merged);
    EXPECT_TRUE(r.exitedNormally) << r.status;
    std::string out = merged ? r.combined : r.out;
    std::string warning = "[OzraRuntime] WARNING: Malformed runtime "
                          "argument";
    size_t first = out.find("line 1\n"), created = out.find("Created instance"),
           second = out.find("line 2\n"), deleting = out.find("Deleting"),
           third = out.find("line 3\n");
    ASSERT_NE(third, std::string::npos) << out;
    EXPECT_EQ(first, 0u) << out;
    EXPECT_LT(first, created);
    EXPECT_LT(created, second);
    EXPECT_LT(second, deleting);
    EXPECT_LT(deleting, third);
    if (merged)
      EXPECT_LT(out.find(warning), second) << out;
    else
      EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
  }
}

TEST(PrintOutput, InternalErrorsKeepThePrintOutputBeforeThem) {
  TestModel traced("traced", 16, {{8, 8, {"v"}}}, /*capacity=*/4);
  struct Case {
    const char *name;
    std::function<void()> fail;
    std::string message;
  } cases[] = {
      {"sentinel overwritten",
       [&] {
         uint8_t *storage = ozraRuntimeIR_allocInstance(&traced.info, "");
         OzraState *state = ozraRuntimeGetStateFromModelState(storage, 0);
         state->traceBuffer[4] = 0;
         state->traceBufferSize = 4;
         ozraRuntimeIR_swapTraceBuffer(storage);
       },
       "Trace buffer sentinel overwritten"},
      {"null state", [] { ozraRuntimeIR_onEval(nullptr); },
       "State pointer is null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runGuarded([&] {
      for (uint64_t n = 1; n <= 100; ++n)
        printLine(n);
      c.fail();
    });
    EXPECT_TRUE(r.aborted) << "wait status " << r.status;
    EXPECT_EQ(r.out, printedLines(100));
    EXPECT_EQ(r.err, "[OzraRuntime] Internal Error: " + c.message + "\n");
  }
}

TEST(PrintOutput, InternalErrorWhileThisThreadHoldsThePrintLock) {
  ChildResult r = runGuarded([] {
    for (uint64_t n = 1; n <= 3; ++n)
      printLine(n);
    PrintOutputLock lock;
    writePrintText("written under the lock\n");
    fatalError("failed while printing");
  });
  EXPECT_FALSE(endedByAlarm(r)) << "deadlock";
  EXPECT_TRUE(r.aborted) << "wait status " << r.status;
  EXPECT_EQ(r.out, printedLines(3) + "written under the lock\n");
  EXPECT_EQ(r.err, "[OzraRuntime] Internal Error: failed while printing\n");
}

/// A thread that never lets go of the print lock (say, blocked on a full
/// pipe) delays the abort by a bounded wait only; the print output it
/// guards is left alone.
TEST(PrintOutput, InternalErrorWhileAnotherThreadIsStuckWithThePrintLock) {
  ChildResult r = runGuarded([] {
    printLine(1);
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    std::thread holder([&] {
      PrintOutputLock lock;
      {
        std::lock_guard<std::mutex> g(m);
        locked = true;
      }
      cv.notify_one();
      for (;;)
        pause();
    });
    holder.detach();
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return locked; });
    fatalError("failed while another thread prints");
  });
  EXPECT_FALSE(endedByAlarm(r)) << "deadlock";
  EXPECT_TRUE(r.aborted) << "wait status " << r.status;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[OzraRuntime] Internal Error: failed while another thread "
                   "prints\n");
}

/// The lock knows its holder: taken again on the same thread it is not
/// taken twice, the inner release leaves it held, and another thread's
/// print waits for the outer release.
TEST(PrintOutput, LockHolderIsKnownAndTheLockIsNotTakenTwice) {
  ChildResult r = runGuarded([] {
    EXPECT_FALSE(PrintOutputLock::isHeldByThisThread());
    std::thread other;
    {
      PrintOutputLock outer;
      EXPECT_TRUE(PrintOutputLock::isHeldByThisThread());
      other = std::thread([] {
        EXPECT_FALSE(PrintOutputLock::isHeldByThisThread());
        writePrintText("other\n");
      });
      {
        PrintOutputLock inner;
        EXPECT_TRUE(PrintOutputLock::isHeldByThisThread());
      }
      EXPECT_TRUE(PrintOutputLock::isHeldByThisThread());
      writePrintText("holder\n");
    }
    EXPECT_FALSE(PrintOutputLock::isHeldByThisThread());
    other.join();
  });
  EXPECT_FALSE(endedByAlarm(r)) << "deadlock";
  EXPECT_TRUE(r.exitedNormally) << r.status << r.out << r.err;
  EXPECT_EQ(r.out, "holder\nother\n");
}

} // namespace
