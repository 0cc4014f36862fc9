//===- ChoiceBench.cpp - The worker's cost of records left out ------------===//
//
// The worker's part of a trace that holds less than the run: the encoder's
// `encode`, the function the worker calls on every handed-over buffer, for
// VCD and FST, into /dev/null, on full trace buffers of 65536 words filled
// as the load generator fills them (FullBuffers.h). One run is 20 buffers
// given to a fresh encoder (set up outside the timing), with one of three
// choices: everything; the 10% of the taps that traceScope=g*0 selects (the
// load generator names tap i "g<i/10>/t<i>", so that is every tenth group);
// and a window that opens at the first step at 90% of the run's steps. In
// both choices 10% of the records are written, so that the cost of a
// record left out is (ns per record - 10% of that of everything) / 90%.
// The window's runs also time the buffers wholly before it apart: all their
// records are left out, and the window's opening (the kept values written,
// and for FST the first touch of the memory of every signal's values,
// which a trace without a window does at initialisation, outside the
// timing) is not in them.
//
// The floor of a record left out is reading its words: ReadFloor reads the
// same buffers' tap words alone, evicting each line once read as VCD's
// `encode` does (its words then come from memory the next time), or not, as
// FST's `encode`, whose words the worker evicts after it.
//
//===----------------------------------------------------------------------===//

#include "BenchCommon.h"
#include "FullBuffers.h"
#include "LoadGenerator.h"
#include "trace/CacheEviction.h"
#include "trace/TraceBuffer.h"
#include "trace/TraceChoice.h"
#include "vcd/VCDTraceEncoder.h"
#if OZRA_HAVE_FST
#include "fst/FSTTraceEncoder.h"
#endif

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace drovn::ozra::runtime::impl;
using namespace ozra_bench;

namespace {

/// An encoder whose worker's hooks the benchmark calls itself, on one
/// thread and without a worker.
template <class Encoder> class BenchEncoder final : public Encoder {
public:
  using Encoder::encode;
  using Encoder::Encoder;
  using Encoder::initialize;
  using Encoder::startUpWorker;
};

/// What a run traces: the range's second argument.
enum Choice { Everything = 0, TenthOfTheTaps = 1, LateWindow = 2 };

/// Buffers given to one encoder.
constexpr int BuffersPerRun = 20;

template <class Encoder> void runChoice(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  Choice which = Choice(state.range(1));
  LoadModel model(shape);
  const OzraRuntimeModelInfo *info = model.info();
  FullBufferFiller filler(shape);
  BenchInstanceBlock block(info, filler);
  OzraState *instance = block.state();
  std::vector<TraceBuffer> buffers;
  for (int i = 0; i < 4; ++i)
    buffers.push_back(filler.next(uint32_t(StandardCapacity)));
  const uint32_t recordWords = 1 + model.valueWords();

  // The steps of a run: those of its buffers, each opening one more.
  uint64_t runSteps = 0;
  for (int b = 0; b < BuffersPerRun; ++b)
    runSteps += buffers[b % buffers.size()].stepMarkers.size() + 1;
  TraceChoice choice(info->modelName);
  if (which == TenthOfTheTaps)
    choice.signals.setScopePatterns(*parseTracePathPatterns("g*0"));
  if (which == LateWindow)
    choice.windowStart = runSteps * 9 / 10 * 1000;

  uint64_t totalRecords = 0, beforeRecords = 0;
  double totalNs = 0, beforeNs = 0;
  for (auto _ : state) {
    BenchEncoder<Encoder> encoder(info, instance, "/dev/null", false, choice);
    if (!encoder.initialize(instance)) {
      state.SkipWithError("the encoder did not start");
      return;
    }
    encoder.startUpWorker();
    int64_t nextStep = 0;
    double ns = 0;
    for (int b = 0; b < BuffersPerRun; ++b) {
      TraceBuffer &buffer = buffers[b % buffers.size()];
      moveStepsOn(buffer, nextStep);
      double begin = clockNs(CLOCK_MONOTONIC);
      encoder.encode(buffer);
      double bufferNs = clockNs(CLOCK_MONOTONIC) - begin;
      ns += bufferNs;
      totalRecords += buffer.size / recordWords;
      // The last time of a buffer is its last marker's.
      if (choice.windowStart && !buffer.stepMarkers.empty() &&
          buffer.stepMarkers.back().time < *choice.windowStart) {
        beforeNs += bufferNs;
        beforeRecords += buffer.size / recordWords;
      }
    }
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
  }
  state.counters["ns_per_record"] = totalNs / double(totalRecords);
  if (beforeRecords)
    state.counters["before_window_ns_per_record"] =
        beforeNs / double(beforeRecords);
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits));
}

void BM_VCDChoice(benchmark::State &state) {
  runChoice<VCDTraceEncoder>(state);
}
// The shapes of 1000 taps of 1, 8 and 64 bits.
BENCHMARK(BM_VCDChoice)
    ->ArgsProduct({{0, 1, 2}, {Everything, TenthOfTheTaps, LateWindow}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// Reads the tap word of every record of \p buffer, evicting each line
/// once read if \p Evict; returns their sum.
template <bool Evict>
uint64_t readTapWords(const TraceBuffer &buffer, uint32_t recordWords) {
  const uint64_t *words = buffer.words.get();
  LineEvictor<Evict> evictor(words);
  uint64_t sum = 0;
  for (uint64_t pos = 0; pos < buffer.size; pos += recordWords) {
    sum += words[pos];
    evictor.evictBefore(words + pos);
  }
  evictor.evictThrough(words + buffer.size);
  return sum;
}

/// Arguments: the shape, whether the lines are evicted (1) or not (0).
void BM_ReadFloor(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  bool evict = state.range(1) != 0 &&
               lineEvictionOfProcessor() == LineEviction::FlushOpt;
  FullBufferFiller filler(shape);
  std::vector<TraceBuffer> buffers;
  for (int i = 0; i < 4; ++i)
    buffers.push_back(filler.next(uint32_t(StandardCapacity)));
  const uint32_t recordWords = 1 + (shape.bits + 63) / 64;
  uint64_t totalRecords = 0;
  double totalNs = 0;
  for (auto _ : state) {
    double begin = clockNs(CLOCK_MONOTONIC);
    for (int b = 0; b < BuffersPerRun; ++b) {
      const TraceBuffer &buffer = buffers[b % buffers.size()];
      benchmark::DoNotOptimize(evict
                                   ? readTapWords<true>(buffer, recordWords)
                                   : readTapWords<false>(buffer, recordWords));
      totalRecords += buffer.size / recordWords;
    }
    double ns = clockNs(CLOCK_MONOTONIC) - begin;
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
  }
  state.counters["ns_per_record"] = totalNs / double(totalRecords);
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits) + (evict ? " evicting" : ""));
}
BENCHMARK(BM_ReadFloor)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#if OZRA_HAVE_FST
void BM_FSTChoice(benchmark::State &state) {
  runChoice<FSTTraceEncoder>(state);
}
BENCHMARK(BM_FSTChoice)
    ->ArgsProduct({{0, 1, 2}, {Everything, TenthOfTheTaps, LateWindow}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

} // namespace
