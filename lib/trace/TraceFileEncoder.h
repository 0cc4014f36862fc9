//===- TraceFileEncoder.h - The base of encoders writing a file -*- C++ -*-===//
//
// What every trace format that writes one file per instance shares: the
// path and its trace file, the pool of trace buffers, the worker's step
// count across buffers, the warning about malformed trace data, the
// version text and time unit of our files, the names that stand in for
// missing ones, and the loop over the taps' values at time 0. A format
// derives from it and writes only its own encoding: it opens the file with
// `openFile` in `initialize`, walks each buffer with `workerStep` in
// `encode` (see TraceRecords.h), and closes the file in `finalize`.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEFILEENCODER_H
#define DROVN_OZRA_TRACE_TRACEFILEENCODER_H

#include "trace/TraceChoice.h"
#include "trace/TraceEncoder.h"
#include "trace/TraceFile.h"
#include "trace/TraceRecords.h"
#include "trace/TraceScopeTree.h"
#include "trace/TraceValueShadow.h"
#include "trace/TraceWindow.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// The base of the trace encoders that write one file.
class TraceFileEncoder : public TraceEncoder {
public:
  /// Trace buffers of a file encoder: one being filled, the others queued
  /// for the worker or being encoded.
  static constexpr uint32_t NumTraceBuffers = 4;
  /// The version text of our trace files.
  static constexpr llvm::StringRef VersionText =
      "Some cryptic OzraRuntime magic";
  /// One unit of the time word is a femtosecond: 10^-15 s. As an exponent
  /// of ten and as VCD spells it.
  static constexpr int8_t TimeUnitExponent = -15;
  static constexpr llvm::StringRef TimeUnitText = "1fs";

  ~TraceFileEncoder() override;

protected:
  /// An encoder of `NumTraceBuffers` buffers writing to \p filePath in the
  /// format that messages call \p formatName ("VCD", "FST") what \p choice
  /// says. Does not touch the file system: the format's `initialize` opens
  /// the file.
  TraceFileEncoder(const OzraRuntimeModelInfo *modelInfo, OzraState *state,
                   const std::filesystem::path &filePath, bool debug,
                   llvm::StringRef formatName, const TraceChoice &choice,
                   WordEviction eviction = WordEviction::AfterEncode);

  /// Opens the file for a new trace (a file still open from an earlier call
  /// whose worker could not start is started afresh), with the messages of
  /// TraceFile::openForTrace. False, with a warning, when it cannot be
  /// opened.
  [[nodiscard]] bool openFile();
  /// The trace file; open from a successful `openFile` on.
  TraceFile &file() { return traceFile; }
  const TraceFile &file() const { return traceFile; }
  /// Where the file goes; fixed at construction.
  const std::filesystem::path &filePath() const { return path; }
  /// The path as messages show it: in quotes, with escapes.
  std::string quotedPath() const;

  /// The model's name as messages show it: as it is, or `NullNameText`.
  llvm::StringRef modelNameInMessages() const;
  /// Calls \p onValue(tap, value) for every tap in order, with the tap's
  /// value as the storage of \p state holds it now, in the words of a trace
  /// record.
  void forEachInitialValue(
      const OzraState *state,
      llvm::function_ref<void(uint64_t tap, const uint64_t *value)> onValue)
      const;
  /// Prints the warning that malformed trace data was dropped, once per
  /// trace.
  void reportMalformedData();

  /// What the user chose to trace.
  const TraceChoice &traceChoice() const { return choice; }
  /// The declarations of the names that the trace writes (every name
  /// without a selection); from then on `isWritten` tells the taps that
  /// have one.
  std::vector<TraceDeclaration> buildWrittenDeclarations();
  /// Whether the records of tap \p tap are written: true for every tap
  /// until `buildWrittenDeclarations` ran.
  bool isWritten(uint64_t tap) const { return written.empty() || written[tap]; }

  /// At initialisation, after the declarations, with the model's initial
  /// state \p state: true when the values at this time are written now, as
  /// the first values of the trace, as in a trace without a window. When
  /// the window starts later they are kept instead, and the format's
  /// `openWindow` writes them once it opens (see TraceWindow.h); when it
  /// ended already, nothing is ever written.
  bool writesInitialValues(const OzraState *state);
  /// Whether the trace has a window in front of its records.
  bool hasWindow() const { return windowed; }
  /// The window and the values kept before it.
  TraceWindow &window() { return traceWindow; }
  TraceValueShadow &keptValues() { return shadow; }
  /// True once the window has ended: nothing more is written.
  bool windowEnded() const { return traceWindow.phase() == TraceWindow::After; }
  /// The time a file ends with when the model's time is \p now: the last
  /// time written when the window has ended, else \p now.
  uint64_t endTime(uint64_t now) const;

  /// The most bytes the file may take, if there is a limit.
  std::optional<uint64_t> sizeLimit() const { return choice.maxFileSize; }
  /// True once the file has ended at its size limit: nothing more is
  /// written, and the worker only hands buffers back.
  bool sizeLimitReached() const { return limitReached; }
  /// The file has ended at its size limit with the time \p time, holding
  /// \p bytes bytes: warns once, and `sizeLimitReached` from then on.
  void reportSizeLimit(uint64_t time, uint64_t bytes);
  /// Not even the declarations and the first time fit within the size
  /// limit: warns that there is no trace, and `sizeLimitReached` from then
  /// on. A regular file that is open is closed and removed.
  void reportSizeLimitTooSmall();

  /// Walks \p buffer through \p format (see TraceRecords.h), with the
  /// window in front of it when the trace has one (see TraceWindow.h).
  template <class Format>
  TraceWalkEnd walkBuffer(const TraceBuffer &buffer, Format &format) {
    if (!windowed)
      return walkTraceBuffer(buffer, workerStep, format);
    WindowedRecords<Format> records(format, traceWindow, shadow);
    return walkTraceBuffer(buffer, workerStep, records);
  }

  /// Forgets the step of the last time, so that the first buffer opens one.
  void startUpWorker() override;

  /// The step count of the last time the worker opened; the `workerStep`
  /// of walkTraceBuffer.
  int64_t workerStep = -1;

private:
  std::filesystem::path path;
  TraceFile traceFile;
  TraceChoice choice;
  /// Per tap, whether it has a written name; empty until the declarations
  /// are built.
  std::vector<bool> written;
  bool windowed = false;
  TraceWindow traceWindow;
  /// The values kept before the window opens; none when it opens at the
  /// initial time.
  TraceValueShadow shadow;
  /// Set once the malformed-data warning has been printed.
  bool malformedDataReported = false;
  /// Set once the file has ended at its size limit.
  bool limitReached = false;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEFILEENCODER_H
