//===- TraceFileEncoder.cpp - The base of encoders writing a file ---------===//

#include "TraceFileEncoder.h"
#include "TraceRecords.h"
#include "TraceScopeTree.h"
#include "TraceTapValue.h"
#include "support/Messages.h"

#include <vector>

namespace drovn::ozra::runtime::impl {

TraceFileEncoder::TraceFileEncoder(const OzraRuntimeModelInfo *modelInfo,
                                   OzraState *state,
                                   const std::filesystem::path &filePath,
                                   bool debug, llvm::StringRef formatName,
                                   WordEviction eviction)
    : TraceEncoder(modelInfo, state, NumTraceBuffers, debug, eviction),
      path(filePath), traceFile(formatName) {}

TraceFileEncoder::~TraceFileEncoder() = default;

bool TraceFileEncoder::openFile() {
  if (!traceFile.openForTrace(path.native(), debugEnabled()))
    return false;
  malformedDataReported = false;
  return true;
}

std::string TraceFileEncoder::quotedPath() const {
  return impl::quotedPath(path.native());
}

llvm::StringRef TraceFileEncoder::modelNameInMessages() const {
  const char *name = modelInfo()->modelName;
  return name ? llvm::StringRef(name) : NullNameText;
}

void TraceFileEncoder::forEachInitialValue(
    const OzraState *state,
    llvm::function_ref<void(uint64_t tap, const uint64_t *value)> onValue)
    const {
  const OzraModelTraceInfo &traceInfo = *modelInfo()->traceInfo;
  std::vector<uint64_t> value;
  for (uint64_t tap = 0; tap < traceInfo.numTraceTaps; ++tap) {
    const OzraTraceTap &traceTap = traceInfo.traceTaps[tap];
    value.resize(size_t(traceValueWords(traceTap.typeBits)));
    readTapValue(state->modelState, modelInfo()->numStateBytes, traceTap,
                 value.data());
    onValue(tap, value.data());
  }
}

void TraceFileEncoder::reportMalformedData() {
  if (malformedDataReported)
    return;
  malformedDataReported = true;
  printMessage(MessageLevel::Warning,
               "Malformed trace data for " + traceFile.getFormatName() +
                   " trace file " + quotedPath() + " was dropped.");
}

void TraceFileEncoder::startUpWorker() { workerStep = -1; }

} // namespace drovn::ozra::runtime::impl
