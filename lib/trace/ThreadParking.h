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
/// calls `wake`. Either the sleeper's test sees what was published or `wake`
/// sees the prepared sleeper, so a wake-up cannot be lost.
///
/// The ordering that this needs is bought by the side that is rare: where
/// the kernel offers expedited process-wide memory barriers, `prepare` makes
/// one (a system call), and `wake` is an ordinary load that waits for
/// nothing, not even for the waker's own stores to leave its core. Elsewhere
/// both sides use a read-modify-write of the state word. The lock and
/// condition variable are used only by a sleeper that parks and by the wake
/// of a parked one.
class ParkingSpot {
public:
  /// A spot that orders its two sides with a process-wide barrier when
  /// \p withSystemBarrier is set (which needs systemBarrierAvailable), and
  /// with read-modify-writes otherwise.
  explicit ParkingSpot(bool withSystemBarrier = systemBarrierAvailable())
      : withSystemBarrier(withSystemBarrier) {}
  ParkingSpot(const ParkingSpot &) = delete;
  ParkingSpot &operator=(const ParkingSpot &) = delete;

  /// Sleeper: announces that it is about to park.
  void prepare();
  /// Sleeper: found what it waited for after `prepare`; does not park.
  void cancel() noexcept { state.store(Awake, std::memory_order_relaxed); }
  /// Sleeper: sleeps until `wake` is called (returns at once if it was
  /// called since `prepare`).
  void park();

  /// Waker, after publishing: true when the sleeper has prepared or parked
  /// and not been woken.
  bool sleeperWaiting() noexcept {
    if (!withSystemBarrier)
      return state.fetch_or(0, std::memory_order_seq_cst) == Prepared;
    // Keeps the compiler from moving the publication past this load; the
    // processor is taken care of by the sleeper's barrier.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return state.load(std::memory_order_relaxed) == Prepared;
  }
  /// Waker, after publishing: wakes the sleeper if it prepared or parked.
  void wake() {
    if (sleeperWaiting())
      wakeSleeper();
  }
  /// Waker: wakes the sleeper that `sleeperWaiting` saw; out of line, as it
  /// is rare.
  void wakeSleeper();

  /// How often the sleeper has parked, for tests and diagnostics.
  uint64_t parks() const noexcept {
    return numParks.load(std::memory_order_relaxed);
  }

  /// True when the process can use expedited process-wide memory barriers.
  static bool systemBarrierAvailable();

private:
  static constexpr uint32_t Awake = 0;
  static constexpr uint32_t Prepared = 1;
  std::atomic<uint32_t> state{Awake};
  /// systemBarrierAvailable, read once.
  const bool withSystemBarrier;
  std::atomic<uint64_t> numParks{0};
  std::mutex mutex;
  std::condition_variable condition;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_THREADPARKING_H
