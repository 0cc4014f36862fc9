//===- LoadGenerator.cpp - A traced model driven as generated code --------===//

#include "LoadGenerator.h"

#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace ozra_bench {

namespace {

/// Characters of the identifier code of tap \p index: its base-94 digits.
unsigned codeLength(uint64_t index) {
  unsigned length = 1;
  while (index > 93) {
    index /= 94;
    ++length;
  }
  return length;
}

OzraState *headerOf(uint8_t *modelState) {
  return reinterpret_cast<OzraState *>(modelState -
                                       OZRA_RUNTIME_STATE_HEADER_SIZE);
}

uint64_t fileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

/// What the model does for one tap in a step, as generated code does it:
/// changes its value in the storage and appends its record, handing the
/// buffer over first when the record would not fit.
inline void changeAndRecord(uint8_t *modelState, OzraState *state,
                            uint64_t *values, unsigned tap, unsigned words,
                            uint64_t capacity, uint64_t &swaps) {
  const uint32_t recordWords = 1 + words;
  uint64_t *value = values + size_t(tap) * words;
  // A tap of width 0 has no value to change, and no storage.
  if (words)
    value[0] += ValueIncrement;
  if (state->traceBufferSize + recordWords > capacity) {
    state->traceBuffer = ozraRuntimeIR_swapTraceBuffer(modelState);
    state->traceBufferSize = 0;
    ++swaps;
  }
  uint64_t *record = state->traceBuffer + state->traceBufferSize;
  record[0] = tap;
  for (unsigned w = 0; w < words; ++w)
    record[1 + w] = value[w];
  state->traceBufferSize += recordWords;
}

/// The model loop. Generated code knows the record length of every tap at
/// compile time, so the common lengths are template arguments here; 0
/// stands for "taken from \p valueWords".
template <unsigned FixedWords>
void runSteps(uint8_t *modelState, unsigned numTaps, unsigned valueWords,
              uint64_t capacity, uint64_t steps, uint64_t &swaps) {
  const unsigned words = FixedWords ? FixedWords : valueWords;
  OzraState *state = headerOf(modelState);
  uint64_t *values = reinterpret_cast<uint64_t *>(modelState + 8);
  uint64_t time = 0;
  for (uint64_t s = 0; s < steps; ++s) {
    time += 1000;
    std::memcpy(modelState, &time, sizeof(time));
    for (unsigned tap = 0; tap < numTaps; ++tap) {
      changeAndRecord(modelState, state, values, tap, words, capacity, swaps);
    }
    ozraRuntimeIR_onEval(modelState);
  }
}

/// The model loop of a sparse shape: \p perStep records per step, of the
/// taps that the walk gives in turn.
template <unsigned FixedWords>
void runSparseSteps(uint8_t *modelState, unsigned numTaps, unsigned perStep,
                    unsigned valueWords, uint64_t capacity, uint64_t steps,
                    uint64_t &swaps) {
  const unsigned words = FixedWords ? FixedWords : valueWords;
  OzraState *state = headerOf(modelState);
  uint64_t *values = reinterpret_cast<uint64_t *>(modelState + 8);
  SparseTapWalk walk(numTaps);
  uint64_t time = 0;
  for (uint64_t s = 0; s < steps; ++s) {
    time += 1000;
    std::memcpy(modelState, &time, sizeof(time));
    for (unsigned i = 0; i < perStep; ++i) {
      unsigned tap = walk.next();
      changeAndRecord(modelState, state, values, tap, words, capacity, swaps);
    }
    ozraRuntimeIR_onEval(modelState);
  }
}

} // namespace

const char *formatKey(TraceFormat format) {
  switch (format) {
  case TraceFormat::FST:
    return "fst";
  case TraceFormat::SAIF:
    return "saif";
  case TraceFormat::VCD:
    break;
  }
  return "vcd";
}

namespace {
/// The taps of a synthetic model: the time word first, then each tap's value
/// in whole words, ten taps per scope so that the header has a tree to write.
std::vector<ozra_test::TapSpec> loadTaps(TraceShape shape) {
  unsigned words = (shape.bits + 63) / 64;
  std::vector<ozra_test::TapSpec> taps;
  for (unsigned i = 0; i < shape.numTaps; ++i)
    taps.push_back({8 + uint64_t(i) * words * 8,
                    shape.bits,
                    {"g" + std::to_string(i / 10) + "/t" + std::to_string(i)}});
  return taps;
}
} // namespace

LoadModel::LoadModel(TraceShape shape, uint64_t capacity)
    : traceShape(shape),
      model("bench", 8 + uint64_t(shape.numTaps) * ((shape.bits + 63) / 64) * 8,
            loadTaps(shape), capacity) {}

uint64_t LoadModel::lineLength(unsigned tap) const {
  unsigned bits = traceShape.bits;
  return bits + codeLength(tap) + (bits >= 2 ? 3 : 1);
}

double LoadModel::stepTextLength() const {
  uint64_t total = 0;
  for (unsigned tap = 0; tap < traceShape.numTaps; ++tap)
    total += lineLength(tap);
  // A round of the sparse walk records every tap once.
  return double(total) * traceShape.recordsPerStep() / traceShape.numTaps;
}

LoadResult runLoad(const LoadModel &model, const std::string &path,
                   uint64_t steps, TraceFormat format,
                   const std::string &extraArgs) {
  std::string args = std::string(formatKey(format)) + ";traceFile=" + path;
  if (!extraArgs.empty())
    args += ";" + extraArgs;
  uint8_t *modelState = ozraRuntimeIR_allocInstance(model.info(), args.c_str());
  fillStartingValues(reinterpret_cast<uint64_t *>(modelState + 8),
                     (model.info()->numStateBytes - 8) / 8);
  ozraRuntimeIR_onInitialized(modelState);
  uint64_t headerBytes = fileSize(path);

  LoadResult result;
  TraceShape shape = model.shape();
  uint64_t capacity = model.info()->traceInfo->traceBufferCapacity;
  double wallStart = clockNs(CLOCK_MONOTONIC);
  double cpuStart = clockNs(CLOCK_THREAD_CPUTIME_ID);
  if (shape.sparse() && model.valueWords() == 1)
    runSparseSteps<1>(modelState, shape.numTaps, shape.perStep, 1, capacity,
                      steps, result.swaps);
  else if (shape.sparse())
    runSparseSteps<0>(modelState, shape.numTaps, shape.perStep,
                      model.valueWords(), capacity, steps, result.swaps);
  else
    switch (model.valueWords()) {
    case 1:
      runSteps<1>(modelState, shape.numTaps, 1, capacity, steps, result.swaps);
      break;
    case 16:
      runSteps<16>(modelState, shape.numTaps, 16, capacity, steps,
                   result.swaps);
      break;
    default:
      runSteps<0>(modelState, shape.numTaps, model.valueWords(), capacity,
                  steps, result.swaps);
      break;
    }
  double cpuEnd = clockNs(CLOCK_THREAD_CPUTIME_ID);
  ozraRuntimeIR_deleteInstance(modelState);
  double wallEnd = clockNs(CLOCK_MONOTONIC);

  result.steps = steps;
  result.valueChanges = steps * shape.recordsPerStep();
  result.fileBytes = fileSize(path);
  result.textBytes = result.fileBytes - headerBytes;
  result.wallNs = wallEnd - wallStart;
  result.modelCpuNs = cpuEnd - cpuStart;
  return result;
}

} // namespace ozra_bench
