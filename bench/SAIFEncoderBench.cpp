//===- SAIFEncoderBench.cpp - SAIF activity counting of trace buffers -----===//
//
// The worker's part of SAIF tracing alone: SAIFTraceEncoder::encode on full
// trace buffers (see EncoderOnlyLoop.h), with no interval, so that it only
// counts: per record a comparison per value word, and per changed bit its
// toggle and its time at 1. The second argument selects whether the
// buffer's words are evicted from the caches, as the worker does (timed):
// with 1, encode evicts them as it reads them where the processor has
// CLFLUSHOPT, and the benchmark after encode elsewhere, so that the next
// use of the buffer reads them from memory; with 0, nothing is evicted and
// the buffers are read from the caches.
//
//===----------------------------------------------------------------------===//

#include "EncoderOnlyLoop.h"
#include "saif/SAIFTraceEncoder.h"

#include <benchmark/benchmark.h>

namespace {

using namespace drovn::ozra::runtime::impl;
using namespace ozra_bench;

/// A SAIF encoder whose worker's hooks the benchmark calls itself, on one
/// thread and without a worker.
class BenchSAIFEncoder final : public SAIFTraceEncoder {
public:
  using SAIFTraceEncoder::encode;
  using SAIFTraceEncoder::evictsWhileReading;
  using SAIFTraceEncoder::evictWords;
  using SAIFTraceEncoder::initialize;
  using SAIFTraceEncoder::SAIFTraceEncoder;
  using SAIFTraceEncoder::startUpWorker;
};

void BM_SAIFEncoderOnly(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  LoadModel model(shape);
  FullBufferFiller filler(shape);
  BenchInstanceBlock instance(model.info(), filler);
  // The file is written once, at the end, into memory.
  SAIFOptions options;
  options.interval = std::chrono::nanoseconds(0);
  BenchSAIFEncoder encoder(model.info(), instance.state(),
                           "/dev/shm/ozra-bench-encoder.saif", false,
                           TraceChoice(""), options);
  if (!encoder.initialize(instance.state())) {
    state.SkipWithError("the SAIF encoder did not start");
    return;
  }
  encoder.startUpWorker();
  bool evict = state.range(1) != 0;
  encoder.evictWords = evict && encoder.evictsWhileReading();
  timeEncoderOnly(state, shape, model, filler, evict && !encoder.evictWords,
                  [&](TraceBuffer &buffer) { encoder.encode(buffer); });
}
BENCHMARK(BM_SAIFEncoderOnly)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
