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
// selects whether the buffer's words are evicted from the caches, as the
// worker does (timed): with 1, encode evicts them as it reads them where
// the processor has CLFLUSHOPT, and the benchmark after encode elsewhere,
// so that the next use of the buffer reads them from memory, as the
// worker's eviction makes the model thread write them there; with 0,
// nothing is evicted and the buffers are read from the caches.
//
//===----------------------------------------------------------------------===//

#include "EncoderOnlyLoop.h"
#include "fst/FSTTraceEncoder.h"

#include <benchmark/benchmark.h>

namespace {

using namespace drovn::ozra::runtime::impl;

/// An FST encoder whose worker's hooks the benchmark calls itself, on one
/// thread and without a worker.
class BenchFSTEncoder final : public FSTTraceEncoder {
public:
  using FSTTraceEncoder::encode;
  using FSTTraceEncoder::evictsWhileReading;
  using FSTTraceEncoder::evictWords;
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
  LoadModel model(shape);
  FullBufferFiller filler(shape);
  BenchInstanceBlock instance(model.info(), filler);
  BenchFSTEncoder encoder(model.info(), instance.state(), "/dev/null", false,
                          TraceChoice(""));
  if (!encoder.initialize(instance.state())) {
    state.SkipWithError("the FST encoder did not start");
    return;
  }
  encoder.startUpWorker();
  bool evict = state.range(1) != 0;
  encoder.evictWords = evict && encoder.evictsWhileReading();
  timeEncoderOnly(state, shape, model, filler, evict && !encoder.evictWords,
                  [&](TraceBuffer &buffer) { encoder.encode(buffer); });
}
BENCHMARK(BM_FSTEncoderOnly)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
