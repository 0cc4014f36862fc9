//===- TraceBufferRing.h - Lock-free queue of trace buffers -----*- C++ -*-===//
//
// Full buffers travel from the model thread to the worker, and free ones
// back, through two of these rings. Each has exactly one thread that pushes
// and one that pops, so neither end takes a lock or makes a system call.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEBUFFERRING_H
#define DROVN_OZRA_TRACE_TRACEBUFFERRING_H

#include "TraceBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace drovn::ozra::runtime::impl {

/// Bytes between two fields that two threads write, so that they do not
/// share a cache line.
constexpr size_t CacheLineSize = 64;

/// A first-in first-out queue of buffer pointers with room for a fixed
/// number of them, pushed by one thread and popped by one other thread.
/// The owner never pushes more buffers than the ring was made for: every
/// buffer of an encoder is in at most one place at a time.
///
/// A thread that wants to sleep until the ring holds something announces it
/// first and then looks at the ring again; the pusher pushes and then looks
/// for that announcement (see ParkingSpot, which orders the two).
class TraceBufferRing {
public:
  /// A ring with room for at least \p minSlots buffers.
  explicit TraceBufferRing(uint32_t minSlots) {
    uint32_t slots = 1;
    while (slots < minSlots)
      slots <<= 1;
    mask = slots - 1;
    ring = std::make_unique<Slot[]>(slots);
  }

  TraceBufferRing(const TraceBufferRing &) = delete;
  TraceBufferRing &operator=(const TraceBufferRing &) = delete;

  /// Pushing end: appends \p buffer.
  void push(TraceBuffer *buffer) noexcept {
    uint32_t t = tail.load(std::memory_order_relaxed);
    ring[t & mask].buffer.store(buffer, std::memory_order_relaxed);
    tail.store(t + 1, std::memory_order_release);
  }

  /// Pushing end: buffers in the ring, or fewer when the popping end is
  /// taking some at the same time.
  uint32_t sizeAtPusher() const noexcept {
    return tail.load(std::memory_order_relaxed) -
           head.load(std::memory_order_acquire);
  }

  /// Popping end: asks for the cache lines that the next `pop` reads, so
  /// that they travel while the caller does something else.
  void prefetchNext() const noexcept {
    uint32_t h = head.load(std::memory_order_relaxed);
    __builtin_prefetch(&ring[h & mask]);
    if (h == knownTail)
      __builtin_prefetch(&tail);
  }

  /// Popping end: the oldest buffer, or null when the ring is empty.
  TraceBuffer *pop() noexcept {
    uint32_t h = head.load(std::memory_order_relaxed);
    // The pusher's index is read again only once the buffers known to be
    // there are used up, which keeps its cache line where it is.
    if (h == knownTail) {
      knownTail = tail.load(std::memory_order_acquire);
      if (h == knownTail)
        return nullptr;
    }
    TraceBuffer *buffer = ring[h & mask].buffer.load(std::memory_order_relaxed);
    head.store(h + 1, std::memory_order_release);
    return buffer;
  }

  /// Popping end: true when nothing is there to pop.
  bool empty() noexcept { return sizeAtPopper() == 0; }

  /// Popping end: buffers there to pop.
  uint32_t sizeAtPopper() noexcept {
    uint32_t h = head.load(std::memory_order_relaxed);
    if (h == knownTail)
      knownTail = tail.load(std::memory_order_acquire);
    return knownTail - h;
  }

  /// Popping end: like sizeAtPopper, but reads the pusher's index afresh.
  uint32_t freshSizeAtPopper() noexcept {
    knownTail = tail.load(std::memory_order_acquire);
    return knownTail - head.load(std::memory_order_relaxed);
  }

private:
  /// Written by the popping end.
  alignas(CacheLineSize) std::atomic<uint32_t> head{0};
  /// The popping end's last reading of `tail`.
  uint32_t knownTail = 0;
  /// Written by the pushing end.
  alignas(CacheLineSize) std::atomic<uint32_t> tail{0};
  /// Read by both ends, written once.
  alignas(CacheLineSize) uint32_t mask = 0;
  /// One buffer pointer per cache line: the pusher writing the next slot
  /// does not take away the line of a slot that the popper has fetched
  /// ahead (see prefetchNext).
  struct alignas(CacheLineSize) Slot {
    std::atomic<TraceBuffer *> buffer{nullptr};
  };
  std::unique_ptr<Slot[]> ring;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEBUFFERRING_H
