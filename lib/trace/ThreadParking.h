//===- ThreadParking.h - Spin briefly, then sleep until woken ---*- C++ -*-===//
//
// The two threads of a trace encoder wait for each other without a lock on
// the common path: a waiting thread first spins for a bounded time, as what
// it waits for is usually about to come, and then parks on a ParkingSpot.
// The other thread makes a system call to wake it only when it has parked.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_THREADPARKING_H
#define DROVN_OZRA_TRACE_THREADPARKING_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace drovn::ozra::runtime::impl {

/// Tells the processor that this thread is spinning, which frees the core's
/// resources for its sibling and saves power.
inline void relaxProcessor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Spins until \p ready returns true or \p bound has passed; returns what
/// \p ready returned last. The clock is read once per 32 tests.
template <typename Predicate>
bool spinUntil(std::chrono::nanoseconds bound, Predicate ready) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready())
        return true;
      relaxProcessor();
    }
    if (std::chrono::steady_clock::now() - start >= bound)
      return ready();
  }
}

/// Where one thread sleeps until another one wakes it. The sleeper calls
/// `prepare`, tests once more what it waits for, and then either `cancel`s
/// or `park`s; the waker makes the awaited thing visible first and then
/// calls `wake`. `prepare` and `wake` are ordered sequentially consistent
/// with the sleeper's test and the waker's publication, so either the test
/// sees what was published or `wake` sees the prepared sleeper: a wake-up
/// cannot be lost.
///
/// The lock and condition variable are used only by a sleeper that parks and
/// by the wake of a parked one; the common path is one load on each side.
class ParkingSpot {
public:
  /// Sleeper: announces that it is about to park.
  void prepare() noexcept { state.store(Prepared, std::memory_order_seq_cst); }
  /// Sleeper: found what it waited for after `prepare`; does not park.
  void cancel() noexcept { state.store(Awake, std::memory_order_relaxed); }
  /// Sleeper: sleeps until `wake` is called (returns at once if it was
  /// called since `prepare`).
  void park();

  /// Waker: true when the sleeper has prepared or parked and not been woken.
  bool sleeperWaiting() const noexcept {
    return state.load(std::memory_order_seq_cst) == Prepared;
  }
  /// Waker: wakes the sleeper if it prepared or parked; costs nothing but a
  /// load otherwise.
  void wake() {
    if (sleeperWaiting())
      wakeSleeper();
  }

private:
  /// Wakes a sleeper that `sleeperWaiting` saw; out of line, as it is rare.
  void wakeSleeper();

  static constexpr uint32_t Awake = 0;
  static constexpr uint32_t Prepared = 1;
  std::atomic<uint32_t> state{Awake};
  std::mutex mutex;
  std::condition_variable condition;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_THREADPARKING_H
