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
#include "trace/TraceBuffer.h"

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

private:
  TraceShape shape;
  uint32_t valueWords;
  std::vector<uint64_t> values;
  std::vector<uint64_t> start;
  SparseTapWalk walk;
  uint64_t step = 0;
  unsigned inStep = 0;
};

} // namespace ozra_bench

#endif // OZRA_BENCH_FULLBUFFERS_H
