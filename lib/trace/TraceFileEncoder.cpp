//===- TraceFileEncoder.cpp - The base of encoders writing a file ---------===//

#include "TraceFileEncoder.h"
#include "TraceRecords.h"
#include "TraceScopeTree.h"
#include "TraceTapValue.h"
#include "support/Messages.h"

#include <vector>

namespace drovn::ozra::runtime::impl {

// Carries the state that encoders of one-file trace formats share, from opening the file to its
// last time. A format calls openFile first, then buildWrittenDeclarations, which settles which
// taps are written, and then writesInitialValues, which relies on that choice when it sets up the
// shadow. The walk over the buffers then uses the same window, shadow and step count. The report
// methods set flags that keep each warning to one per trace, and a successful openFile clears
// them.
TraceFileEncoder::TraceFileEncoder(const OzraRuntimeModelInfo *modelInfo,
                                   OzraState *state,
                                   const std::filesystem::path &filePath,
                                   bool debug, llvm::StringRef formatName,
                                   const TraceChoice &choice,
                                   WordEviction eviction)
    : TraceEncoder(modelInfo, state, NumTraceBuffers, debug, eviction),
      path(filePath), traceFile(formatName), choice(choice),
      traceWindow(choice.windowStart, choice.windowEnd) {}

TraceFileEncoder::~TraceFileEncoder() = default;

bool TraceFileEncoder::openFile() {
  if (!traceFile.openForTrace(path.native(), debugEnabled()))
    return false;
  // Reset only after a successful open, so that a new trace can warn again and is not taken as
  // already stopped at its limit.
  malformedDataReported = false;
  limitReached = false;
  return true;
}

std::string TraceFileEncoder::quotedPath() const {
  return impl::quotedPath(path.native());
}

// The result refers to the model info's own characters rather than a copy, so it must not outlive
// them.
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
    // One vector serves all taps and is resized for each, so the pointer given to onValue holds
    // this tap's value only during the call; a callback that needs it later must copy it.
    value.resize(size_t(traceValueWords(traceTap.typeBits)));
    readTapValue(state->modelState, modelInfo()->numStateBytes, traceTap,
                 value.data());
    onValue(tap, value.data());
  }
}

// Leaves limitReached alone, so unlike the size limit reports it does not end the trace.
void TraceFileEncoder::reportMalformedData() {
  if (malformedDataReported)
    return;
  malformedDataReported = true;
  printMessage(MessageLevel::Warning,
               "Malformed trace data for " + traceFile.getFormatName() +
                   " trace file " + quotedPath() + " was dropped.");
}

// Needs a size limit to be set, since the message dereferences choice.maxFileSize.
void TraceFileEncoder::reportSizeLimit(uint64_t time, uint64_t bytes) {
  if (limitReached)
    return;
  limitReached = true;
  printMessage(MessageLevel::Warning,
               traceFile.getFormatName() + " trace file " + quotedPath() +
                   " reached its size limit of " +
                   llvm::Twine(*choice.maxFileSize) + " bytes at time " +
                   llvm::Twine(time) + " fs (" + llvm::Twine(bytes) +
                   " bytes written). Tracing stops here.");
}

void TraceFileEncoder::reportSizeLimitTooSmall() {
  if (limitReached)
    return;
  limitReached = true;
  if (traceFile.isOpen()) {
    bool regular = traceFile.isRegular();
    traceFile.close();
    std::error_code ignored;
    // Only a regular file is removed: a FIFO or device at this path must stay. A failed removal is
    // ignored.
    if (regular)
      std::filesystem::remove(path, ignored);
  }
  printMessage(MessageLevel::Warning,
               traceFile.getFormatName() + " trace file " + quotedPath() +
                   " cannot hold its declarations and first time within its "
                   "size limit of " +
                   llvm::Twine(*choice.maxFileSize) +
                   " bytes. No trace will be produced.");
}

void TraceFileEncoder::startUpWorker() { workerStep = -1; }

std::vector<TraceDeclaration> TraceFileEncoder::buildWrittenDeclarations() {
  const OzraModelTraceInfo &traceInfo = *modelInfo()->traceInfo;
  const TraceSignalSelection &signals = choice.signals;
  std::vector<TraceDeclaration> declarations = buildTraceDeclarations(
      traceInfo, signals.selectsEverything() ? nullptr : &signals);
  // Starts from all false, then marks taps that have a variable. With three taps and a selection
  // that declares only tap 1, this gives false, true, false.
  written.assign(traceInfo.numTraceTaps, false);
  for (const TraceDeclaration &d : declarations)
    if (d.kind == TraceDeclaration::Variable)
      written[d.tap] = true;
  return declarations;
}

bool TraceFileEncoder::writesInitialValues(const OzraState *state) {
  traceWindow = TraceWindow(choice.windowStart, choice.windowEnd);
  shadow = TraceValueShadow();
  windowed = choice.windowStart || choice.windowEnd;
  // A window that is open at the initial time writes the values there, as
  // a trace without one does; its end still applies.
  if (!windowed || traceWindow.reach(readTimeWord()))
    return true;
  // Tested after reach has taken the window to the initial time. The shadow stays empty here, as
  // no later record will need it.
  if (windowEnded())
    return false;
  const OzraModelTraceInfo &traceInfo = *modelInfo()->traceInfo;
  std::vector<uint32_t> widths(traceInfo.numTraceTaps);
  for (uint64_t tap = 0; tap < traceInfo.numTraceTaps; ++tap)
    widths[tap] = traceInfo.traceTaps[tap].typeBits;
  shadow =
      TraceValueShadow(widths, [this](uint64_t tap) { return isWritten(tap); });
  // Seeds the shadow, so that a tap that does not change before the window opens still has a value
  // to write then.
  forEachInitialValue(state, [&](uint64_t tap, const uint64_t *value) {
    shadow.set(tap, value);
  });
  return false;
}

// If the window ended with 500 as its last time inside and now is 900, the result is 500. Without
// such a time it is 900.
uint64_t TraceFileEncoder::endTime(uint64_t now) const {
  if (windowEnded() && traceWindow.lastTimeInside())
    return *traceWindow.lastTimeInside();
  return now;
}

} // namespace drovn::ozra::runtime::impl
