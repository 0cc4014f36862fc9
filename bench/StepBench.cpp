//===- StepBench.cpp - The trace encoder's per-step bookkeeping -----------===//
//
// TraceEncoder::step alone, without the exported entry point and the
// instance in front of it: the share of ozraRuntimeIR_onEval that belongs
// to the trace pipeline. The instance is a real one with a running worker,
// set up through the C interface; nothing is recorded between the steps, so
// that every step merges into the buffer's last marker.
//
//===----------------------------------------------------------------------===//

#include "BenchCommon.h"
#include "drovn/OzraRuntime.h"
#include "runtime/ModelInstance.h"
#include "trace/TraceEncoder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unistd.h>

using namespace drovn::ozra::runtime::impl;

namespace {

void BM_TraceEncoderStep(benchmark::State &state) {
  OzraTraceTap tap{};
  tap.stateOffset = 8;
  tap.typeBits = 1;
  static const char Names[] = "x\0";
  OzraModelTraceInfo traceInfo{1, &tap, Names, ozra_bench::StandardCapacity};
  OzraRuntimeModelInfo info{OZRA_RUNTIME_API_VERSION, 16, "step", &traceInfo};
  std::string path = "/dev/shm/ozra-bench-step-" + std::to_string(getpid());
  std::string args = "vcd;traceFile=" + path;
  uint8_t *modelState = ozraRuntimeIR_allocInstance(&info, args.c_str());
  ozraRuntimeIR_onInitialized(modelState);
  OzraState *header = reinterpret_cast<OzraState *>(
      modelState - OZRA_RUNTIME_STATE_HEADER_SIZE);
  header->traceBuffer[0] = 0;
  header->traceBuffer[1] = 1;
  header->traceBufferSize = 2;
  TraceEncoder *encoder =
      static_cast<ModelInstance *>(header->impl)->getTraceEncoder();
  uint64_t time = 0;
  for (auto _ : state) {
    ++time;
    std::memcpy(modelState, &time, sizeof(time));
    encoder->step(header);
  }
  ozraRuntimeIR_deleteInstance(modelState);
  ::unlink(path.c_str());
}
BENCHMARK(BM_TraceEncoderStep);

} // namespace
