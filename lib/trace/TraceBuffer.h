//===- TraceBuffer.h - Buffers of trace words -------------------*- C++ -*-===//
//
// A trace buffer is the array of 64-bit words that generated code fills with
// trace records, plus the bookkeeping that ties those words to evaluation
// steps and simulation times.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEBUFFER_H
#define DROVN_OZRA_TRACE_TRACEBUFFER_H

#include "drovn/OzraRuntime.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// Steps that completed once the first `wordOffset` words of a buffer were
/// written. The time comes first so that the record takes 16 bytes, not 24:
/// a model that records little per step writes one of these every step.
struct TraceStepMarker {
  TraceStepMarker() = default;
  TraceStepMarker(uint32_t wordOffset, uint64_t time, uint32_t numSteps)
      : time(time), wordOffset(wordOffset), numSteps(numSteps) {}

  /// Simulation time read at the last of these steps.
  uint64_t time = 0;
  /// The buffer's word count when the steps completed.
  uint32_t wordOffset = 0;
  /// Number of steps that completed at this offset (at least 1).
  uint32_t numSteps = 0;
};

static_assert(sizeof(TraceStepMarker) == 16, "markers are written per step");

/// One buffer of trace words. Movable, never copied; the words are allocated
/// once and kept for the buffer's whole life. Its bookkeeping fills one cache
/// line of its own: the model thread writes that of one buffer while the
/// worker reads that of another.
class alignas(64) TraceBuffer {
public:
  /// Value of the word just past the payload; nothing may overwrite it.
  static constexpr uint64_t Sentinel = OZRA_RUNTIME_TRACE_SENTINEL;
  /// Markers reserved at creation: enough for every buffer of up to this
  /// many words. Larger buffers grow their list when needed.
  static constexpr uint32_t MaxReservedMarkers = 65536;

  /// Allocates `capacity` + 1 zeroed words and places the sentinel. Ends the
  /// process through fatalError when the words cannot be allocated.
  explicit TraceBuffer(uint32_t capacity);
  /// A buffer without words, as left behind by a move.
  TraceBuffer() : capacity(0) {}

  TraceBuffer(TraceBuffer &&) noexcept = default;
  TraceBuffer &operator=(TraceBuffer &&) noexcept = default;
  TraceBuffer(const TraceBuffer &) = delete;
  TraceBuffer &operator=(const TraceBuffer &) = delete;

  /// True while the sentinel word is intact.
  bool sentinelIntact() const { return words[capacity] == Sentinel; }

  /// Prepares the buffer for reuse: no size, no step, no markers. The words
  /// and the marker storage are kept.
  void recycle() {
    size = 0;
    firstStep = -1;
    firstStepTime = 0;
    stepMarkers.clear();
  }

  /// Gives the memory of the words and of the marker list back to the
  /// system, once the buffer is neither written nor read any more: the
  /// words read as zeros afterwards, the page of the sentinel excepted.
  void releaseMemory();

  /// Number of payload words, sentinel excluded.
  uint32_t capacity;
  /// Number of valid words; set when the buffer is handed over.
  uint32_t size = 0;
  /// Step to which the first words belong; -1 while unassigned.
  int64_t firstStep = -1;
  /// Simulation time of `firstStep`.
  uint64_t firstStepTime = 0;
  /// Where steps completed inside the buffer, in increasing word order.
  std::vector<TraceStepMarker> stepMarkers;

  struct FreeWords {
    void operator()(uint64_t *p) const { std::free(p); }
  };
  /// The `capacity` + 1 words shared with generated code.
  std::unique_ptr<uint64_t[], FreeWords> words;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEBUFFER_H
