//===- EncoderOnlyLoop.h - Timing a worker's encode alone -------*- C++ -*-===//
//
// The loop of the "encoder alone" benchmarks: the worker's encode of a
// format, the very function that the worker calls on every handed-over
// buffer, applied to full trace buffers of 65536 words filled as the load
// generator fills them (see FullBuffers.h). Four buffers are used in turn,
// as a file encoder's four buffers are; before each use the buffer's steps
// are moved on, outside the timing, so that the times keep increasing.
// With \p evictAfter the buffer's words are evicted from the caches after
// encode too (timed), so that the next use of the buffer reads them from
// memory, as the worker's eviction makes the model thread write them there.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_BENCH_ENCODERONLYLOOP_H
#define OZRA_BENCH_ENCODERONLYLOOP_H

#include "BenchCommon.h"
#include "FullBuffers.h"
#include "LoadGenerator.h"
#include "trace/CacheEviction.h"
#include "trace/TraceBuffer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace ozra_bench {

/// Times \p encode(buffer) on the buffers of \p filler for \p shape and
/// sets the counters ns_per_record and records_per_s.
template <class Encode>
void timeEncoderOnly(benchmark::State &state, const TraceShape &shape,
                     const LoadModel &model, FullBufferFiller &filler,
                     bool evictAfter, Encode encode) {
  using namespace drovn::ozra::runtime::impl;
  std::vector<TraceBuffer> buffers =
      filler.nextRounds(4, uint32_t(StandardCapacity));
  const uint32_t recordWords = 1 + model.valueWords();

  uint64_t totalRecords = 0;
  double totalNs = 0;
  size_t next = 0;
  // The step of the last time the encoder has seen.
  int64_t nextStep = 0;
  for (auto _ : state) {
    TraceBuffer &buffer = buffers[next++ % buffers.size()];
    moveStepsOn(buffer, nextStep);
    double start = clockNs(CLOCK_MONOTONIC);
    encode(buffer);
    if (evictAfter)
      evictFromCaches(buffer.words.get(),
                      size_t(buffer.size) * sizeof(uint64_t));
    double ns = clockNs(CLOCK_MONOTONIC) - start;
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
    totalRecords += buffer.size / recordWords;
  }
  state.counters["ns_per_record"] = totalNs / double(totalRecords);
  state.counters["records_per_s"] = double(totalRecords) / totalNs * 1e9;
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits));
}

} // namespace ozra_bench

#endif // OZRA_BENCH_ENCODERONLYLOOP_H
