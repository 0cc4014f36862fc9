//===- ChoiceBench.cpp - The worker's cost of records left out ------------===//
//
// The worker's part of a trace that holds less than the run: the encoder's
// `encode`, the function the worker calls on every handed-over buffer, for
// VCD and FST, into /dev/null, on full trace buffers of 65536 words filled
// as the load generator fills them (FullBuffers.h), in rounds of 20 buffers,
// with one of three choices: everything; the 10% of the taps that
// traceScope=g*0 selects (the load generator names tap i "g<i/10>/t<i>",
// so that is every tenth group); and a window that opens at the first step
// at 90% of a round's steps.
//
// What a long run pays per record is the steady state. A new trace first
// touches the memory of its signals' values and chains (the FST chains come
// from storage taken on demand, so the first block of a trace faults its
// pages in), once per trace: in the rows of everything and of the
// selection, one encoder takes every round, and its first round, which does
// that, is timed apart (first_round_ns_per_record). The cost of a record
// left out is then (ns per record - f x that of everything) / (1 - f), f the
// fraction of the records written (written_fraction, near 10%).
//
// A window opens once per trace, so each round of its rows is a new
// encoder. The buffers wholly before the window are timed apart: all their
// records are left out, so their ns per record (left_out_ns_per_record) is
// that cost itself; the window's opening (the kept values written, and the
// first touch of a new trace's storage) lies in the buffers after.
//
// AfterWindow is a buffer after the window has ended, through the worker's
// whole work on it but the hand-back (encode, the eviction of what it read,
// the recycling): nothing of it is read, so nothing of it is evicted, and
// what is left is a few calls.
//
// The floor of a record left out is reading its words. ReadFloor reads the
// tap words of the same buffers alone, from the caches or, evicting each
// line once read, from memory; ModelReadFloor reads them as a real run
// does: another thread, on another core as both spin, writes each buffer
// (the model), hands it over through a ring of four, and the reader reads
// it with the eviction of either format: VCD evicts each line as it is
// read, FST evicts the buffer's words after `encode` (timed apart, as
// evict_after_ns_per_record).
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

#include <atomic>
#include <memory>
#include <thread>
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
  using Encoder::isWritten;
  using Encoder::startUpWorker;
  using Encoder::workOnBuffer;
};

/// What a run traces: the range's second argument.
enum Choice { Everything = 0, TenthOfTheTaps = 1, LateWindow = 2 };

/// Buffers of one round.
constexpr int BuffersPerRound = 20;

/// The buffers and the model of one shape, and the choice of a row.
struct ChoiceSetup {
  explicit ChoiceSetup(TraceShape shape, Choice which)
      : model(shape), filler(shape), block(model.info(), filler),
        recordWords(1 + model.valueWords()), choice(model.info()->modelName) {
    for (int i = 0; i < 4; ++i)
      buffers.push_back(filler.next(uint32_t(StandardCapacity)));
    // The steps of a round: those of its buffers, each opening one more.
    for (int b = 0; b < BuffersPerRound; ++b)
      roundSteps += buffer(b).stepMarkers.size() + 1;
    if (which == TenthOfTheTaps)
      choice.signals.setScopePatterns(*parseTracePathPatterns("g*0"));
    if (which == LateWindow)
      choice.windowStart = roundSteps * 9 / 10 * 1000;
  }

  TraceBuffer &buffer(int b) { return buffers[size_t(b) % buffers.size()]; }
  uint64_t records(int b) { return buffer(b).size / recordWords; }

  /// The fraction of the records of a round whose tap \p encoder writes.
  template <class Encoder> double writtenFraction(const Encoder &encoder) {
    uint64_t written = 0, all = 0;
    for (int b = 0; b < BuffersPerRound; ++b) {
      const TraceBuffer &in = buffer(b);
      for (uint64_t pos = 0; pos < in.size; pos += recordWords)
        written += encoder.isWritten(in.words[pos]);
      all += records(b);
    }
    return double(written) / double(all);
  }

  LoadModel model;
  FullBufferFiller filler;
  BenchInstanceBlock block;
  const uint32_t recordWords;
  TraceChoice choice;
  std::vector<TraceBuffer> buffers;
  uint64_t roundSteps = 0;
};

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

uint64_t readTapWords(bool evict, const TraceBuffer &buffer,
                      uint32_t recordWords) {
  return evict ? readTapWords<true>(buffer, recordWords)
               : readTapWords<false>(buffer, recordWords);
}

/// A new encoder of \p setup's choice, started as the worker starts it;
/// null, with the benchmark failed, if it does not start.
template <class Encoder>
std::unique_ptr<BenchEncoder<Encoder>> startEncoder(ChoiceSetup &setup,
                                                    benchmark::State &state) {
  OzraState *instance = setup.block.state();
  auto encoder = std::make_unique<BenchEncoder<Encoder>>(
      setup.model.info(), instance, "/dev/null", false, setup.choice);
  if (!encoder->initialize(instance)) {
    state.SkipWithError("the encoder did not start");
    return nullptr;
  }
  encoder->startUpWorker();
  return encoder;
}

/// Gives the buffers of a round to \p encoder, from step \p nextStep on,
/// and returns the ns of each.
template <class Encoder>
std::vector<double> encodeRound(ChoiceSetup &setup, Encoder &encoder,
                                int64_t &nextStep) {
  std::vector<double> ns(BuffersPerRound);
  for (int b = 0; b < BuffersPerRound; ++b) {
    TraceBuffer &buffer = setup.buffer(b);
    moveStepsOn(buffer, nextStep);
    double begin = clockNs(CLOCK_MONOTONIC);
    encoder.encode(buffer);
    ns[size_t(b)] = clockNs(CLOCK_MONOTONIC) - begin;
  }
  return ns;
}

double sum(const std::vector<double> &ns) {
  double total = 0;
  for (double n : ns)
    total += n;
  return total;
}

/// Everything or the selection: one encoder over all rounds, its first
/// round apart.
template <class Encoder>
void runSteadyChoice(benchmark::State &state, ChoiceSetup &setup) {
  auto encoder = startEncoder<Encoder>(setup, state);
  if (!encoder)
    return;
  uint64_t roundRecords = 0;
  for (int b = 0; b < BuffersPerRound; ++b)
    roundRecords += setup.records(b);
  int64_t nextStep = 0;
  double firstNs = sum(encodeRound(setup, *encoder, nextStep));
  double totalNs = 0;
  uint64_t rounds = 0;
  for (auto _ : state) {
    double ns = sum(encodeRound(setup, *encoder, nextStep));
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
    ++rounds;
  }
  state.counters["ns_per_record"] = totalNs / double(rounds * roundRecords);
  state.counters["first_round_ns_per_record"] = firstNs / double(roundRecords);
  state.counters["written_fraction"] = setup.writtenFraction(*encoder);
}

/// The window: a new encoder per round, the buffers before the window
/// apart from those from its opening on.
template <class Encoder>
void runWindowChoice(benchmark::State &state, ChoiceSetup &setup) {
  uint64_t beforeRecords = 0, fromRecords = 0;
  double beforeNs = 0, fromNs = 0;
  for (auto _ : state) {
    auto encoder = startEncoder<Encoder>(setup, state);
    if (!encoder)
      return;
    // The new encoder's first touch of its storage (pages zeroed) pushed
    // the buffers out of the caches, which a long run does once: they are
    // read again, to lie where the last round of the other rows leaves
    // them.
    for (const TraceBuffer &buffer : setup.buffers)
      benchmark::DoNotOptimize(readTapWords(false, buffer, setup.recordWords));
    int64_t nextStep = 0;
    std::vector<double> ns = encodeRound(setup, *encoder, nextStep);
    for (int b = 0; b < BuffersPerRound; ++b) {
      // The last time of a buffer is its last marker's.
      const TraceBuffer &buffer = setup.buffer(b);
      bool before = !buffer.stepMarkers.empty() &&
                    buffer.stepMarkers.back().time < *setup.choice.windowStart;
      (before ? beforeNs : fromNs) += ns[size_t(b)];
      (before ? beforeRecords : fromRecords) += setup.records(b);
    }
    state.SetIterationTime(sum(ns) * 1e-9);
  }
  state.counters["ns_per_record"] =
      (beforeNs + fromNs) / double(beforeRecords + fromRecords);
  state.counters["left_out_ns_per_record"] = beforeNs / double(beforeRecords);
  state.counters["from_opening_ns_per_record"] = fromNs / double(fromRecords);
}

template <class Encoder> void runChoice(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  Choice which = Choice(state.range(1));
  ChoiceSetup setup(shape, which);
  if (which == LateWindow)
    runWindowChoice<Encoder>(state, setup);
  else
    runSteadyChoice<Encoder>(state, setup);
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits));
}

/// After the window: the worker's whole work on a buffer of the shape of
/// 1000 one-bit taps.
template <class Encoder> void runAfterWindow(benchmark::State &state) {
  ChoiceSetup setup(StandardShapes[0], Everything);
  // The first step after the initial time passes the window's end.
  setup.choice.windowEnd = 0;
  auto encoder = startEncoder<Encoder>(setup, state);
  if (!encoder)
    return;
  TraceBuffer &buffer = setup.buffer(0);
  const std::vector<TraceStepMarker> markers = buffer.stepMarkers;
  const uint32_t size = buffer.size;
  int64_t nextStep = 0;
  for (auto _ : state) {
    buffer.size = size;
    buffer.stepMarkers = markers;
    moveStepsOn(buffer, nextStep);
    double begin = clockNs(CLOCK_MONOTONIC);
    encoder->workOnBuffer(buffer);
    state.SetIterationTime((clockNs(CLOCK_MONOTONIC) - begin) * 1e-9);
  }
}

void BM_VCDChoice(benchmark::State &state) {
  runChoice<VCDTraceEncoder>(state);
}
// The shapes of 1000 taps of 1, 8 and 64 bits.
BENCHMARK(BM_VCDChoice)
    ->ArgsProduct({{0, 1, 2}, {Everything, TenthOfTheTaps, LateWindow}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_VCDAfterWindow(benchmark::State &state) {
  runAfterWindow<VCDTraceEncoder>(state);
}
BENCHMARK(BM_VCDAfterWindow)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// Whether the lines are evicted as they are read, as the range's second
/// argument asks, where the processor can do it.
bool evictsAsRead(benchmark::State &state) {
  return state.range(1) != 0 &&
         lineEvictionOfProcessor() == LineEviction::FlushOpt;
}

/// Arguments: the shape, whether the lines are evicted (1) or not (0).
void BM_ReadFloor(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  bool evict = evictsAsRead(state);
  FullBufferFiller filler(shape);
  std::vector<TraceBuffer> buffers;
  for (int i = 0; i < 4; ++i)
    buffers.push_back(filler.next(uint32_t(StandardCapacity)));
  const uint32_t recordWords = 1 + (shape.bits + 63) / 64;
  uint64_t totalRecords = 0;
  double totalNs = 0;
  for (auto _ : state) {
    double begin = clockNs(CLOCK_MONOTONIC);
    for (int b = 0; b < BuffersPerRound; ++b) {
      const TraceBuffer &buffer = buffers[b % buffers.size()];
      benchmark::DoNotOptimize(readTapWords(evict, buffer, recordWords));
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

/// Buffers handed from a writing thread to a reading one, in order: the
/// writer fills slot n % Slots once the reader has handed it back.
class HandOverRing {
public:
  static constexpr uint64_t Slots = 4;

  /// Writer: waits until buffer \p n may be written; false once stopped.
  bool waitFree(uint64_t n) const {
    while (n >= freed.load(std::memory_order_acquire) + Slots)
      if (stopped.load(std::memory_order_relaxed))
        return false;
    return true;
  }
  /// Writer: buffer \p n is written.
  void handOver(uint64_t n) { filled.store(n + 1, std::memory_order_release); }
  /// Reader: waits until buffer \p n is written.
  void waitFilled(uint64_t n) const {
    while (filled.load(std::memory_order_acquire) <= n) {
    }
  }
  /// Reader: buffer \p n is read.
  void handBack(uint64_t n) { freed.store(n + 1, std::memory_order_release); }
  void stop() { stopped.store(true, std::memory_order_relaxed); }

private:
  alignas(64) std::atomic<uint64_t> filled{0};
  alignas(64) std::atomic<uint64_t> freed{0};
  alignas(64) std::atomic<bool> stopped{false};
};

/// Writes the records of \p from into \p into as the model does, a word at
/// a time, each value changed so that no copy of the buffer is made.
void writeRecords(TraceBuffer &into, const TraceBuffer &from,
                  uint32_t recordWords, uint64_t round) {
  const uint64_t *in = from.words.get();
  uint64_t *out = into.words.get();
  for (uint64_t pos = 0; pos < from.size; pos += recordWords) {
    out[pos] = in[pos];
    for (uint32_t w = 1; w < recordWords; ++w)
      out[pos + w] = in[pos + w] + round;
    // Keeps the compiler from making the loop a copy.
    asm volatile("" ::: "memory");
  }
  into.size = from.size;
}

/// Arguments: the shape, and the eviction of FST (0: the words after
/// reading them) or of VCD (1: each line as it is read).
void BM_ModelReadFloor(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  bool evict = evictsAsRead(state);
  FullBufferFiller filler(shape);
  std::vector<TraceBuffer> sources, ring;
  for (uint64_t i = 0; i < HandOverRing::Slots; ++i) {
    sources.push_back(filler.next(uint32_t(StandardCapacity)));
    ring.emplace_back(uint32_t(StandardCapacity));
  }
  const uint32_t recordWords = 1 + (shape.bits + 63) / 64;
  HandOverRing hand;
  std::thread model([&] {
    for (uint64_t n = 0; hand.waitFree(n); ++n) {
      writeRecords(ring[n % HandOverRing::Slots],
                   sources[n % HandOverRing::Slots], recordWords, n);
      hand.handOver(n);
    }
  });
  uint64_t totalRecords = 0, n = 0;
  double totalNs = 0, evictNs = 0;
  for (auto _ : state) {
    double ns = 0;
    for (int b = 0; b < BuffersPerRound; ++b, ++n) {
      hand.waitFilled(n);
      const TraceBuffer &buffer = ring[n % HandOverRing::Slots];
      double begin = clockNs(CLOCK_MONOTONIC);
      benchmark::DoNotOptimize(readTapWords(evict, buffer, recordWords));
      double read = clockNs(CLOCK_MONOTONIC);
      if (!evict)
        evictFromCaches(buffer.words.get(), buffer.size * sizeof(uint64_t));
      evictNs += clockNs(CLOCK_MONOTONIC) - read;
      ns += read - begin;
      totalRecords += buffer.size / recordWords;
      hand.handBack(n);
    }
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
  }
  hand.stop();
  model.join();
  state.counters["ns_per_record"] = totalNs / double(totalRecords);
  if (!evict)
    state.counters["evict_after_ns_per_record"] =
        evictNs / double(totalRecords);
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits) +
                 (evict ? " evicting as read" : " evicting after"));
}
BENCHMARK(BM_ModelReadFloor)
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

void BM_FSTAfterWindow(benchmark::State &state) {
  runAfterWindow<FSTTraceEncoder>(state);
}
BENCHMARK(BM_FSTAfterWindow)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

} // namespace
