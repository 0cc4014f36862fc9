//===- ThreadParking.cpp - Spin briefly, then sleep until woken -----------===//

#include "ThreadParking.h"

namespace drovn::ozra::runtime::impl {

void ParkingSpot::park() {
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
