//===- ThreadParkingTest.cpp - Sleeping and waking without losing a wake --===//

#include "trace/ThreadParking.h"
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

using namespace drovn::ozra::runtime::impl;

namespace {

TEST(ParkingSpot, TakingTurnsLosesNoWakeUp) {
  // Two threads take turns through a counter, and each sleeps on a spot of
  // its own until the other has moved it on. A lost wake-up leaves both
  // asleep for good, which the alarm turns into a failed child. Both ways
  // of ordering the sleeper against the waker are tried.
  for (bool withSystemBarrier : {true, false}) {
    if (withSystemBarrier && !ParkingSpot::systemBarrierAvailable())
      continue;
    SCOPED_TRACE(withSystemBarrier ? "system barrier" : "read-modify-write");
    ozra_test::ChildResult r = ozra_test::runInChild([&] {
      alarm(120);
      constexpr int Rounds = 20000;
      ParkingSpot spots[2] = {ParkingSpot(withSystemBarrier),
                              ParkingSpot(withSystemBarrier)};
      std::atomic<int> turn{0};
      auto player = [&](int me) {
        for (int i = 0; i < Rounds; ++i) {
          int mine = 2 * i + me;
          // No spinning: every wait goes through the spot.
          while (turn.load(std::memory_order_acquire) != mine) {
            spots[me].prepare();
            if (turn.load(std::memory_order_acquire) == mine) {
              spots[me].cancel();
              break;
            }
            spots[me].park();
          }
          turn.store(mine + 1, std::memory_order_release);
          spots[1 - me].wake();
        }
      };
      std::thread first(player, 0), second(player, 1);
      first.join();
      second.join();
      EXPECT_EQ(turn.load(), 2 * Rounds);
      // The turns were taken by sleeping, not only by luck.
      EXPECT_GT(spots[0].parks() + spots[1].parks(), 0u);
    });
    EXPECT_TRUE(r.exitedNormally) << r.describe();
  }
}

TEST(ParkingSpot, SpinUntilStopsAtItsBound) {
  // A test that never holds returns false once the bound has passed, and
  // one that holds returns at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(spinUntil(std::chrono::microseconds(200), [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(200));
  int tests = 0;
  EXPECT_TRUE(
      spinUntil(std::chrono::seconds(100), [&] { return ++tests == 3; }));
  EXPECT_EQ(tests, 3);
}

} // namespace
