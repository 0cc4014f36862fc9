//===- ThreadParking.cpp - Spin briefly, then sleep until woken -----------===//

#include "ThreadParking.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace drovn::ozra::runtime::impl {

namespace {
/// Whether the process may use expedited private memory barriers; asked
/// for once, the first time it is needed.
bool registerMembarrier() {
  long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
    return false;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0,
                 0) == 0;
}
} // namespace

bool ParkingSpot::systemBarrierAvailable() {
  static const bool available = registerMembarrier();
  return available;
}

void ParkingSpot::prepare() {
  if (!withSystemBarrier) {
    state.exchange(Prepared, std::memory_order_seq_cst);
    return;
  }
  state.store(Prepared, std::memory_order_relaxed);
  // Every other thread of the process passes a full memory barrier: what a
  // waker published before its (compiler-ordered) look at `state` is now
  // visible here, or that look comes after it and sees Prepared.
  syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

void ParkingSpot::park() {
  numParks.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mutex);
  condition.wait(lock, [this] {
    return state.load(std::memory_order_acquire) != Prepared;
  });
}

void ParkingSpot::wakeSleeper() {
  // Only one waker gets past the exchange; the sleeper may have cancelled
  // in between, in which case there is no one to notify.
  if (state.exchange(Awake, std::memory_order_seq_cst) != Prepared)
    return;
  // Taking the lock orders the change of state against a sleeper that has
  // tested it but not yet begun to wait.
  { std::lock_guard<std::mutex> lock(mutex); }
  condition.notify_one();
}

} // namespace drovn::ozra::runtime::impl
