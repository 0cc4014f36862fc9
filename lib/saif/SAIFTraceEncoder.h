//===- SAIFTraceEncoder.h - Trace encoder writing SAIF files ----*- C++ -*-===//
//
// The trace encoder that writes the switching activity of a model's trace
// taps into a SAIF file ("backward" SAIF 2.0): per bit, the time at 0 and at
// 1 and the toggle count over the traced time. The worker keeps the activity
// in memory; every `SAIFOptions::interval` of wall-clock time, and once more
// when the instance is deleted, the whole file is written anew and renamed
// into place, so that it always holds the activity of a prefix of the run.
//
// The trace choice applies as to the other formats: only the selected
// signals are listed, and with a window the figures are those of the window
// alone, from the first time written in it to its end (or the last step).
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFTRACEENCODER_H
#define DROVN_OZRA_SAIF_SAIFTRACEENCODER_H

#include "saif/SAIFActivity.h"
#include "saif/SAIFFileReplacer.h"
#include "saif/SAIFText.h"
#include "trace/TraceFileEncoder.h"
#include "trace/TraceWindow.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace drovn::ozra::runtime::impl {

/// The settings of the SAIF writer.
struct SAIFOptions {
  /// Wall-clock time between two writes of the file while the model runs;
  /// zero writes it only at the end.
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
};

/// Writes the switching activity of a model's trace taps into a SAIF file.
class SAIFTraceEncoder : public TraceFileEncoder {
public:
  /// Does not touch the file system: `initialize` checks that the file can
  /// be written.
  SAIFTraceEncoder(const OzraRuntimeModelInfo *modelInfo, OzraState *state,
                   const std::filesystem::path &outFilePath, bool debug,
                   const TraceChoice &choice, const SAIFOptions &options);
  ~SAIFTraceEncoder() override;

protected:
  /// Checks that the file can be written (a warning when not), lays out its
  /// text and takes the values at time 0. Writes no file yet.
  bool initialize(const OzraState *state) override;
  /// Counts the changes of one trace buffer; writes the file when the
  /// interval has passed.
  void encode(TraceBuffer &buffer) override;
  /// Writes the file with the activity up to the time of the deletion.
  void finalize(const OzraState *state) override;

  /// Whether `encode` evicts the words of the buffer as it reads them: as
  /// `evictsWhileReading` says, which tells the pipeline to leave them. A
  /// benchmark that reads the buffers from the caches turns it off.
  bool evictWords;

private:
  /// The walk's view of the records through the window.
  class WindowedActivity;

  /// Writes the file with the activity up to \p end.
  void writeFile(uint64_t end);
  /// The end of the traced time when the latest time is \p time.
  uint64_t traceEnd(uint64_t time) const;

  SAIFOptions options;
  /// Where the trace stands with respect to its window. SAIF keeps the
  /// value of every bit anyway, so it needs none of the base's kept values.
  TraceWindow activityWindow{std::nullopt, std::nullopt};
  /// The first time of the trace: 0, or the time that opened the window.
  uint64_t traceStart = 0;
  SAIFActivity activity;
  SAIFText text;
  SAIFFileReplacer replacer;
  /// True from a successful `initialize`.
  bool initialized = false;
  /// The file's text is assembled here; kept between writes.
  std::string fileText;
  /// When the worker writes the file next.
  std::chrono::steady_clock::time_point nextWrite;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFTRACEENCODER_H
