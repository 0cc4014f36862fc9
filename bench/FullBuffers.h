//===- FullBuffers.h - Full trace buffers, as a model fills them -*- C++
//-*-===//
//
// The encoder benchmarks read trace buffers filled the way the load
// generator fills them: the taps' values start as the load generator's do
// and change as they do whenever a tap is recorded; a dense shape records
// every tap per step in tap order, a sparse one the next taps of its walk;
// a step marker follows every step, and a buffer is full when the next
// record would not fit. Consecutive buffers continue one run, a step
// straddling two of them as it does in the model.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_BENCH_FULLBUFFERS_H
#define OZRA_BENCH_FULLBUFFERS_H

#include "BenchCommon.h"
#include "drovn/OzraRuntime.h"
#include "trace/TraceBuffer.h"

#include <algorithm>
#include <memory>

#include <vector>

namespace ozra_bench {

/// Fills trace buffers of one shape with the records of consecutive steps.
class FullBufferFiller {
public:
  using TraceBuffer = drovn::ozra::runtime::impl::TraceBuffer;
  using TraceStepMarker = drovn::ozra::runtime::impl::TraceStepMarker;

  explicit FullBufferFiller(TraceShape shape)
      : shape(shape), valueWords((shape.bits + 63) / 64),
        values(size_t(shape.numTaps) * valueWords), walk(shape.numTaps) {
    fillStartingValues(values.data(), values.size());
    start = values;
  }

  /// The taps' values before the first buffer, in the model storage's
  /// layout after the time word.
  const std::vector<uint64_t> &startingValues() const { return start; }

  /// A full buffer of \p capacity words holding the next records.
  TraceBuffer next(uint32_t capacity) {
    TraceBuffer buffer{capacity};
    uint32_t recordWords = 1 + valueWords;
    buffer.firstStep = int64_t(step);
    buffer.firstStepTime = step * 1000;
    uint32_t size = 0;
    while (size + recordWords <= capacity) {
      unsigned tap = shape.sparse() ? walk.next() : inStep;
      uint64_t *value = values.data() + size_t(tap) * valueWords;
      value[0] += ValueIncrement;
      buffer.words[size] = tap;
      for (uint32_t w = 0; w < valueWords; ++w)
        buffer.words[size + 1 + w] = value[w];
      size += recordWords;
      if (++inStep == shape.recordsPerStep()) {
        inStep = 0;
        ++step;
        buffer.stepMarkers.push_back(TraceStepMarker{size, step * 1000, 1});
      }
    }
    buffer.size = size;
    return buffer;
  }

  /// \p count full buffers of \p capacity words holding the next records,
  /// the last cut short at the end of a step, so that together they hold
  /// whole rounds of the taps (numTaps records: a step of a dense shape, a
  /// round of a sparse one's walk). Used again in turn, they then continue
  /// the run as the model does, every tap recorded at its own beat, rather
  /// than starting the walk again in the middle of a round.
  std::vector<TraceBuffer> nextRounds(unsigned count, uint32_t capacity) {
    std::vector<TraceBuffer> buffers;
    uint64_t records = 0;
    for (unsigned i = 0; i < count; ++i) {
      buffers.push_back(next(capacity));
      records += buffers.back().size / (1 + valueWords);
    }
    TraceBuffer &last = buffers.back();
    uint32_t cut = uint32_t(records % shape.numTaps) * (1 + valueWords);
    if (cut >= last.size)
      return buffers;
    last.size -= cut;
    while (!last.stepMarkers.empty() &&
           last.stepMarkers.back().wordOffset > last.size)
      last.stepMarkers.pop_back();
    return buffers;
  }

private:
  TraceShape shape;
  uint32_t valueWords;
  std::vector<uint64_t> values;
  std::vector<uint64_t> start;
  SparseTapWalk walk;
  uint64_t step = 0;
  unsigned inStep = 0;
};

/// Moves the steps of \p buffer on so that its first records continue step
/// \p nextStep, at its time (nextStep * 1000 fs), the steps it completes
/// following 1000 fs apart, and sets \p nextStep to the last of them: a
/// buffer used again then continues the run, its times increasing. As in the
/// runtime's hand-over, a buffer starts with the step count and time of the
/// last step completed before it, so the walk opens no new time at its start
/// and the step that straddles two buffers keeps one time.
inline void moveStepsOn(drovn::ozra::runtime::impl::TraceBuffer &buffer,
                        int64_t &nextStep) {
  buffer.firstStep = nextStep;
  buffer.firstStepTime = uint64_t(nextStep) * 1000;
  for (drovn::ozra::runtime::impl::TraceStepMarker &marker : buffer.stepMarkers)
    marker.time = uint64_t(++nextStep) * 1000;
}

/// The block of an instance of the model of \p info for an encoder driven
/// by hand: the header, then the storage with the time word first and the
/// taps' starting values of \p filler after it.
class BenchInstanceBlock {
public:
  BenchInstanceBlock(const OzraRuntimeModelInfo *info,
                     const FullBufferFiller &filler)
      : block(new uint64_t[(OZRA_RUNTIME_STATE_HEADER_SIZE +
                            info->numStateBytes + 7) /
                           8]()) {
    state()->magic = OZRA_RUNTIME_STATE_MAGIC;
    const std::vector<uint64_t> &start = filler.startingValues();
    std::copy(start.begin(), start.end(),
              block.get() + OZRA_RUNTIME_STATE_HEADER_SIZE / 8 + 1);
  }
  OzraState *state() { return reinterpret_cast<OzraState *>(block.get()); }

private:
  std::unique_ptr<uint64_t[]> block;
};

} // namespace ozra_bench

#endif // OZRA_BENCH_FULLBUFFERS_H
