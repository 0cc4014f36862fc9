//===- EncoderBench.cpp - VCD text of trace buffers, without a file -------===//
//
// The worker's text generation alone: writeBufferText, the loop that the
// VCD encoder runs on every handed-over buffer, applied to full trace
// buffers of 65536 words filled as the load generator fills them (see
// FullBuffers.h), with the text going to a buffer that is never written
// anywhere. Four such buffers are
// used in turn, as the encoder's four buffers are. The second argument
// says whether the words are evicted from the caches as they are read, as
// the worker does: without, the buffers are read from the caches; with,
// from memory, which is the slower extreme (the worker reads them from the
// cache of the model thread's core).
//
//===----------------------------------------------------------------------===//

#include "BenchCommon.h"
#include "FullBuffers.h"
#include "support/ByteBuffer.h"
#include "trace/CacheEviction.h"
#include "trace/TraceBuffer.h"
#include "vcd/VCDBufferText.h"
#include "vcd/VCDText.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace drovn::ozra::runtime::impl;
using namespace ozra_bench;

namespace {

void BM_EncoderOnly(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  // With 1, the words are evicted from the caches as they are read, as the
  // worker does; each buffer then comes from memory again.
  bool evictAsRead = state.range(1) != 0 &&
                     lineEvictionOfProcessor() == LineEviction::FlushOpt;
  std::vector<VCDSignalTableEntry> table;
  for (unsigned i = 0; i < shape.numTaps; ++i) {
    OzraTraceTap tap{};
    tap.stateOffset = 8 + uint64_t(i) * ((shape.bits + 63) / 64) * 8;
    tap.typeBits = shape.bits;
    table.emplace_back(i, tap);
  }
  FullBufferFiller filler(shape);
  std::vector<TraceBuffer> buffers;
  for (int i = 0; i < 4; ++i)
    buffers.push_back(filler.next(uint32_t(StandardCapacity)));
  VCDRecordFormatTable formats(table);
  TextBuffer text;
  text.reserve(maxBufferTextSize(table, uint32_t(StandardCapacity)));

  uint64_t totalBytes = 0, totalRecords = 0;
  double totalNs = 0;
  size_t next = 0;
  for (auto _ : state) {
    const TraceBuffer &buffer = buffers[next++ % buffers.size()];
    int64_t workerStep = buffer.firstStep;
    bool malformed = false;
    double start = clockNs(CLOCK_MONOTONIC);
    char *end = writeBufferText(text.data(), buffer, formats, workerStep,
                                malformed, evictAsRead);
    // The text goes to memory the benchmark keeps, through a call into
    // the library, so nothing can be optimised away.
    benchmark::ClobberMemory();
    double ns = clockNs(CLOCK_MONOTONIC) - start;
    if (malformed) {
      state.SkipWithError("the prepared buffer was taken as malformed");
      break;
    }
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
    totalBytes += uint64_t(end - text.data());
    totalRecords += buffer.size / (1 + (shape.bits + 63) / 64);
  }
  state.counters["GBps"] = double(totalBytes) / totalNs;
  state.counters["ns_per_record"] = totalNs / double(totalRecords);
  state.counters["records_per_s"] = double(totalRecords) / totalNs * 1e9;
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits));
}
BENCHMARK(BM_EncoderOnly)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
