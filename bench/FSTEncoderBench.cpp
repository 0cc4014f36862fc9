//===- FSTEncoderBench.cpp - FST encoding of trace buffers, no real file --===//
//
// The worker's part of FST tracing alone: FSTTraceEncoder::encode, the very
// function that the worker calls on every handed-over buffer, applied to
// full trace buffers of 65536 words filled as the load generator fills
// them (see FullBuffers.h). The encoder turns the records into value
// changes and writes a compressed block whenever its threshold is reached,
// as it does in a run; its file is /dev/null, which takes the blocks and
// keeps nothing. Four buffers are used in turn, as the encoder's four
// buffers are; before each use the buffer's steps are moved on, outside
// the timing, so that the times keep increasing. The second argument
// selects what the worker does after encode: with 1, the buffer's words
// are evicted from the caches too (timed), so that the next use of the
// buffer reads them from memory, as the worker's eviction makes the model
// thread write them there.
//
//===----------------------------------------------------------------------===//

#include "BenchCommon.h"
#include "FullBuffers.h"
#include "LoadGenerator.h"
#include "fst/FSTTraceEncoder.h"
#include "trace/CacheEviction.h"
#include "trace/TraceBuffer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace drovn::ozra::runtime::impl;

/// An FST encoder whose worker's hooks the benchmark calls itself, on one
/// thread and without a worker.
class BenchFSTEncoder final : public FSTTraceEncoder {
public:
  using FSTTraceEncoder::encode;
  using FSTTraceEncoder::FSTTraceEncoder;
  using FSTTraceEncoder::initialize;
  using FSTTraceEncoder::startUpWorker;
};

} // namespace

using namespace drovn::ozra::runtime::impl;
using namespace ozra_bench;

namespace {

void BM_FSTEncoderOnly(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  bool evictAfter = state.range(1) != 0;
  LoadModel model(shape);
  const OzraRuntimeModelInfo *info = model.info();
  FullBufferFiller filler(shape);
  BenchInstanceBlock block(info, filler);
  OzraState *instance = block.state();

  BenchFSTEncoder encoder(info, instance, "/dev/null", false, TraceChoice(""));
  if (!encoder.initialize(instance)) {
    state.SkipWithError("the FST encoder did not start");
    return;
  }
  encoder.startUpWorker();

  std::vector<TraceBuffer> buffers;
  for (int i = 0; i < 4; ++i)
    buffers.push_back(filler.next(uint32_t(StandardCapacity)));
  const uint32_t recordWords = 1 + model.valueWords();

  uint64_t totalRecords = 0;
  double totalNs = 0;
  size_t next = 0;
  // The step after the last one the encoder has seen.
  int64_t nextStep = 0;
  for (auto _ : state) {
    TraceBuffer &buffer = buffers[next++ % buffers.size()];
    moveStepsOn(buffer, nextStep);
    double start = clockNs(CLOCK_MONOTONIC);
    encoder.encode(buffer);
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
BENCHMARK(BM_FSTEncoderOnly)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
