//===- CacheEviction.h - Evicting trace words from the caches ---*- C++ -*-===//
//
// The worker reads each handed-over buffer once, and the model thread then
// writes the same words again. Every line of them still held in the caches
// of the worker's core would have to be taken away from there, one at a time
// and on the model thread, which on processors whose cores share no cache
// costs the model several times more than fetching the line from memory. So
// the worker evicts what it has read. Where the work per line is small,
// evicting a line just after reading it, between the other work of the
// loop, costs far less than evicting the whole buffer afterwards, as the
// evictions then overlap with that work.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_CACHEEVICTION_H
#define DROVN_OZRA_TRACE_CACHEEVICTION_H

#include "llvm/Support/MathExtras.h"

#include <cstddef>
#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// The instruction that evicts a cache line on this processor.
enum class LineEviction : uint8_t {
  /// CLFLUSH, ordered against other evictions.
  Flush,
  /// CLFLUSHOPT, which overlaps with other evictions.
  FlushOpt,
};

/// The best eviction instruction of the processor, determined once.
LineEviction lineEvictionOfProcessor();

/// Evicts the \p bytes at \p begin from every cache of the processor; their
/// content stays as it is.
void evictFromCaches(const void *begin, size_t bytes);

/// Evicts the lines of an array that is read from front to back with
/// CLFLUSHOPT, each line once the reading has passed its end; does nothing
/// unless \p Enabled. Only for processors that have CLFLUSHOPT: an eviction
/// with CLFLUSH waits for the ones before it and gains nothing from being
/// spread over a loop.
template <bool Enabled> class LineEvictor {
public:
  static constexpr uintptr_t LineSize = 64;

  /// Evicts the lines of the array at \p begin.
  explicit LineEvictor(const void *begin)
      : next(uintptr_t(
            llvm::alignDown(reinterpret_cast<uintptr_t>(begin), LineSize))) {}

  /// Evicts the lines that end at or before \p readEnd.
  void evictBefore(const void *readEnd) {
    uintptr_t end = reinterpret_cast<uintptr_t>(readEnd);
    while (next + LineSize <= end)
      evictNextLine();
  }
  /// Evicts the lines that hold any byte before \p readEnd.
  void evictThrough(const void *readEnd) {
    uintptr_t end = reinterpret_cast<uintptr_t>(readEnd);
    while (next < end)
      evictNextLine();
  }
  /// Evicts the first line not yet evicted. For loops that read a line's
  /// worth of bytes per round and know the line they started in is done.
  void evictNextLine() {
    if (Enabled)
      asm volatile("clflushopt %0"
                   :
                   : "m"(*reinterpret_cast<const volatile char *>(next)));
    next += LineSize;
  }

private:
  /// The first line not yet evicted.
  uintptr_t next;
};

/// The eviction of the words of one handed-over buffer by an encoder's loop
/// that reads them in runs: a run over those words evicts each line once
/// the loop has passed it, a run over other words (values the encoder made
/// itself, such as those a window opens with) evicts nothing, and the lines
/// left go at the buffer's end, those of words that no run read too.
class BufferLineEviction {
public:
  /// The runs of the buffer whose words start at \p words follow: with
  /// \p evict (only on a processor with CLFLUSHOPT), their lines are
  /// evicted as the loop passes them.
  void begin(const uint64_t *words, bool evict) {
    evictedWords = evict ? words : nullptr;
    next = LineEvictor<true>(words);
  }
  /// Whether a run over \p words evicts: they are those of the buffer begun.
  bool evicts(const uint64_t *words) const {
    return evictedWords && words == evictedWords;
  }
  /// The first line not evicted yet: an evicting run takes a copy of it
  /// into a register and gives the copy back at its end.
  LineEvictor<true> &lines() { return next; }
  /// The buffer begun, whose first \p size words are all read: the lines
  /// not yet evicted go now.
  void end(uint64_t size) {
    if (evictedWords)
      next.evictThrough(evictedWords + size);
    evictedWords = nullptr;
  }

private:
  /// The words of the buffer whose lines are evicted; null when none are.
  const uint64_t *evictedWords = nullptr;
  /// The first line of them not evicted yet.
  LineEvictor<true> next{nullptr};
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_CACHEEVICTION_H
