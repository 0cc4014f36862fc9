//===- FSTTraceEncoder.cpp - Trace encoder writing FST files --------------===//

#include "FSTTraceEncoder.h"
#include "FSTTraceRecords.h"
#include "support/Messages.h"
#include "trace/TraceRecords.h"
#include "trace/TraceScopeTree.h"
#include "trace/TraceTapValue.h"

#include <algorithm>
#include <cassert>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace drovn::ozra::runtime::impl {

namespace {
/// The version text of our FST files: the library and its version (that of
/// the VCD files is prescribed).
constexpr llvm::StringRef FSTVersionText =
    "DROVNOzraRuntime " OZRA_LIBRARY_VERSION;

/// The date of a file created now, as GTKWave's writer gives it: asctime()
/// text with its newline, in local time. (The runtime reads no environment
/// variable, so nothing pins it: tests that compare whole files leave the
/// header's date field out.)
std::string fileDate() {
  std::time_t when = std::time(nullptr);
  std::tm parts;
  if (!localtime_r(&when, &parts))
    return "";
  char text[64];
  if (!asctime_r(&parts, text))
    return "";
  return text;
}

/// The time now on a clock that never goes back, read as cheaply as the
/// system allows: the flush interval is seconds, so the coarse clock's
/// milliseconds do.
std::chrono::nanoseconds coarseNow() {
#ifdef CLOCK_MONOTONIC_COARSE
  constexpr clockid_t Clock = CLOCK_MONOTONIC_COARSE;
#else
  constexpr clockid_t Clock = CLOCK_MONOTONIC;
#endif
  timespec now;
  clock_gettime(Clock, &now);
  return std::chrono::seconds(now.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec);
}

/// With a size limit, a block closes only where a later time opens, so
/// that the last block that fits ends with every step of its last time;
/// past the limit the rest of the buffer is passed over. \p Runs is the
/// FST loop (FSTTraceRuns); \p due says that the flush interval has passed.
template <class Runs> struct StepBlocks {
  Runs &runs;
  FSTWriter &writer;
  bool &due;

  void flushIfFull(uint64_t time) {
    if (LLVM_UNLIKELY(writer.blockFull() || due) &&
        time > writer.currentTime()) {
      (void)writer.flushBlock();
      due = false;
    }
  }
  void openTime(uint64_t time) {
    flushIfFull(time);
    if (!writer.sizeLimitReached())
      runs.openTime(time);
  }
  bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    if (writer.sizeLimitReached()) {
      pos = size;
      return true;
    }
    return runs.recordRun(words, pos, runEnd, size);
  }
  void afterRecords() {}
  void openWindow(uint64_t time, const TraceValueShadow &kept) {
    flushIfFull(time);
    if (!writer.sizeLimitReached())
      runs.openWindow(time, kept);
  }
};

/// The block threshold of a file of at most \p limit bytes: a sixteenth of
/// it, so that the blocks that fit fill most of it, and no more than
/// \p threshold.
uint64_t limitedThreshold(uint64_t threshold, uint64_t limit) {
  return std::min(threshold, std::max<uint64_t>(limit / 16, 1));
}

/// The block threshold for \p threshold asked for and a frame of
/// \p frameLength bytes: at least FramesPerBlock frames, unless that is
/// more than the default block size.
uint64_t framedThreshold(uint64_t threshold, uint64_t frameLength) {
  uint64_t frames = std::min(frameLength * FSTTraceOptions::FramesPerBlock,
                             FSTWriterOptions().blockThreshold);
  return std::max(threshold, frames);
}
} // namespace

FSTTraceEncoder::FSTTraceEncoder(const OzraRuntimeModelInfo *modelInfo,
                                 OzraState *state,
                                 const std::filesystem::path &outFilePath,
                                 bool debug, const TraceChoice &choice,
                                 const FSTTraceOptions &options)
    : TraceFileEncoder(modelInfo, state, outFilePath, debug, "FST", choice,
                       WordEviction::WhileReading),
      evictWords(evictsWhileReading()), options(options), output(file()) {}

FSTTraceEncoder::~FSTTraceEncoder() = default;

bool FSTTraceEncoder::initialize(const OzraState *state) {
  // A file left open by an earlier call whose worker could not start is
  // started afresh.
  records.reset();
  writer.reset();
  const OzraModelTraceInfo &traceInfo = *modelInfo()->traceInfo;
  // The taps' widths are read from the model's description, which outlives
  // the encoder: the records keep no copy of them.
  const FSTTapWidths tapWidths(traceInfo.traceTaps,
                               size_t(traceInfo.numTraceTaps));
  tapHandles.assign(size_t(traceInfo.numTraceTaps), 0);
  std::vector<TraceDeclaration> declarations = buildWrittenDeclarations();
  bool anySignal = false;
  for (uint64_t tap = 0; tap < traceInfo.numTraceTaps; ++tap)
    anySignal |= isWritten(tap) && tapWidths[tap] != 0;
  if (!anySignal) {
    // GTKWave cannot open an FST file without signals.
    printMessage(MessageLevel::Warning,
                 "Model \"" + modelNameInMessages() +
                     "\" has no signals to trace. No FST trace file will be "
                     "produced.");
    return false;
  }

  // GTKWave's readers take a file named like the trace plus ".hier" for
  // its hierarchy; one left over from an earlier trace would replace ours.
  std::error_code ignored;
  std::filesystem::remove(filePath().native() + ".hier", ignored);
  if (!openFile())
    return false;
  // Blocks are marked while they are written and the header is completed at
  // the end, both by writing at earlier offsets: a pipe, socket or device
  // would receive a stream that no reader can open.
  if (!file().isRegular() && !file().isNull()) {
    file().close();
    printMessage(MessageLevel::Warning,
                 "FST trace file " + quotedPath() +
                     " is not a regular file: FST needs a file it can seek "
                     "in. No trace will be produced.");
    return false;
  }

  writer = std::make_unique<FSTWriter>();
  writer->pushScope(topScopeName(modelInfo()->modelName));
  uint64_t frameLength = 0;
  for (const TraceDeclaration &declaration : declarations) {
    switch (declaration.kind) {
    case TraceDeclaration::OpenScope:
      writer->pushScope(declaration.name);
      break;
    case TraceDeclaration::CloseScope:
      writer->popScope();
      break;
    case TraceDeclaration::Variable: {
      uint32_t width = tapWidths[declaration.tap];
      if (width == 0)
        break;
      uint32_t &handle = tapHandles[declaration.tap];
      if (declaration.isAlias) {
        writer->addAlias(declaration.name, handle);
        break;
      }
      handle = writer->addSignal(declaration.name, width);
      frameLength += width;
      break;
    }
    }
  }
  writer->popScope();
  // The writer holds the hierarchy now: the declarations give their memory
  // back before it takes that of the signals' states.
  declarations = std::vector<TraceDeclaration>();
  const std::string date = fileDate();
  FSTWriterOptions fileOptions = options.writer;
  fileOptions.date = date;
  fileOptions.blockThreshold =
      framedThreshold(fileOptions.blockThreshold, frameLength);
  // The worker fills the next block while a thread of the writer's own
  // compresses and writes the last one.
  fileOptions.blockThread = FSTBlockThread::Beside;
  if (std::optional<uint64_t> limit = sizeLimit()) {
    writer->setSizeLimit(*limit);
    fileOptions.blockThreshold =
        limitedThreshold(fileOptions.blockThreshold, *limit);
  }
  // When the header cannot be written, the file has reported it and the
  // writer has failed: it drops whatever it is given from then on, and the
  // worker runs on as it does after any later failure of the file.
  // A window that opens later gives the values of that time instead.
  bool valuesNow = writesInitialValues(state);
  if (writer->begin(output, FSTVersionText, TimeUnitExponent, fileOptions) &&
      valuesNow)
    forEachInitialValue(state, [&](uint64_t tap, const uint64_t *value) {
      if (tapHandles[tap])
        writer->setValue(tapHandles[tap], value);
    });
  if (writer->sizeLimitReached()) {
    reportSizeLimitTooSmall();
    return false;
  }
  if (debugEnabled())
    printMessage(MessageLevel::Progress,
                 "FST trace file " + quotedPath() + ": chains " +
                     FSTCompressor::describe(options.writer.compression));
  records.emplace(*writer, tapHandles, tapWidths);
  // The records find a tap's signal by its slot from here on.
  tapHandles = std::vector<uint32_t>();
  timeWentBackReported = false;
  lastClose = coarseNow();
  blocksSeen = 0;
  pendingAtClose = writer->pendingBytes();
  flushDue = false;
  return true;
}

void FSTTraceEncoder::moveToTime(uint64_t time) {
  uint64_t now = writer->currentTime();
  if (time >= now) {
    writer->advanceTime(time);
    return;
  }
  if (timeWentBackReported)
    return;
  timeWentBackReported = true;
  printMessage(MessageLevel::Warning,
               "The simulation time went back from " + llvm::Twine(now) +
                   " to " + llvm::Twine(time) + " in FST trace file " +
                   quotedPath() +
                   ". Later records are written at the latest time reached.");
}

void FSTTraceEncoder::encode(TraceBuffer &buffer) {
  // After the window or the size limit nothing is written: the buffer only
  // goes back.
  if (skipsBuffers())
    return;
  records->beginBuffer(buffer.words.get(), evictWords);
  auto onTime = [this](uint64_t time) { moveToTime(time); };
  FSTTraceRuns<decltype(onTime)> runs{*writer, *records, onTime};
  bool wellFormed;
  if (sizeLimit()) {
    StepBlocks<decltype(runs)> limited{runs, *writer, flushDue};
    wellFormed = walkBuffer(buffer, limited).wellFormed;
    noteSizeLimit();
  } else {
    wellFormed = walkBuffer(buffer, runs).wellFormed;
  }
  records->endBuffer(buffer.size);
  if (!wellFormed)
    reportMalformedData();
  if (options.flushInterval.count() != 0)
    flushIfDue();
}

void FSTTraceEncoder::flushIfDue() {
  // One look at the clock per buffer.
  std::chrono::nanoseconds now = coarseNow();
  if (writer->blocksWritten() != blocksSeen) {
    // The threshold (or a due flush at a time) closed a block in this
    // buffer.
    blocksSeen = writer->blocksWritten();
    lastClose = now;
    pendingAtClose.reset();
    return;
  }
  if (now - lastClose < options.flushInterval || flushDue ||
      writer->sizeLimitReached())
    return;
  // A block with nothing since it began would add only its frame.
  if (pendingAtClose == writer->pendingBytes())
    return;
  if (sizeLimit()) {
    flushDue = true;
    return;
  }
  // A failed flush fails the writer, which has reported it.
  (void)writer->flushBlock();
  blocksSeen = writer->blocksWritten();
  lastClose = now;
  pendingAtClose = writer->pendingBytes();
}

void FSTTraceEncoder::noteSizeLimit() {
  if (!writer->sizeLimitReached() || sizeLimitReached())
    return;
  if (writer->blocksWritten() == 0)
    reportSizeLimitTooSmall();
  else
    reportSizeLimit(writer->lastBlockEndTime(), writer->bytesWritten());
}

void FSTTraceEncoder::finalize(const OzraState *) {
  if (!writer)
    return;
  if (!writer->sizeLimitReached()) {
    uint64_t end = endTime(readTimeWord());
    moveToTime(end);
    // A failure of the last block or of the header has been reported by
    // the file, like every failure of the output; the file is closed
    // either way.
    if (!writer->finish(writer->currentTime()))
      assert((writer->failed() || writer->sizeLimitReached()) &&
             "a writer that did not finish has failed or is full");
    noteSizeLimit();
  }
  records.reset();
  writer.reset();
  file().close();
}

} // namespace drovn::ozra::runtime::impl
