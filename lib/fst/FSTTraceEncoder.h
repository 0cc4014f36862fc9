//===- FSTTraceEncoder.h - Trace encoder writing FST files ------*- C++ -*-===//
//
// The trace encoder that writes the signals of a model's trace taps into an
// FST file, GTKWave's compact waveform format. The model thread writes the
// header, the hierarchy and the signal widths, and starts the first block
// with the values at time 0; the worker thread turns the records of every
// handed-over buffer straight into value changes, with no text in between,
// and appends a value-change block whenever enough has gathered; the model
// thread writes the last block and completes the header.
//
// The scopes, names and aliases are those of our VCD files. Taps of width 0
// hold nothing and are left out. FST times never decrease: records of a
// time word that went back are written at the last time reached.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTTRACEENCODER_H
#define DROVN_OZRA_FST_FSTTRACEENCODER_H

#include "fst/FSTOutput.h"
#include "fst/FSTTraceRecords.h"
#include "fst/FSTWriter.h"
#include "trace/TraceFileEncoder.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// Writes the signals of a model's trace taps into an FST file.
///
/// The worker's hooks are protected, for the pipeline and for a benchmark
/// that derives from the encoder to time the worker's part alone.
class FSTTraceEncoder : public TraceFileEncoder {
public:
  /// Creates the encoder. Does not touch the file system: the file is
  /// opened by `initialize`.
  FSTTraceEncoder(const OzraRuntimeModelInfo *modelInfo, OzraState *state,
                  const std::filesystem::path &outFilePath, bool debug,
                  const TraceChoice &choice,
                  const FSTWriterOptions &options = FSTWriterOptions());
  ~FSTTraceEncoder() override;

protected:
  /// Opens the file and writes the header, hierarchy and geometry, then the
  /// values at time 0 into the first block. False, with a warning, when
  /// the model has no tap to trace or the file cannot be opened.
  bool initialize(const OzraState *state) override;
  /// Turns the records of one trace buffer into value changes, writing a
  /// block whenever the writer's threshold is reached.
  void encode(TraceBuffer &buffer) override;
  /// Writes the last block at the closing time, completes the header and
  /// closes the file.
  void finalize(const OzraState *state) override;

private:
  /// Moves the writer to \p time, or warns once when the time went back.
  void moveToTime(uint64_t time);
  /// Warns once the writer has ended the file at its size limit.
  void noteSizeLimit();

  FSTWriterOptions options;
  /// The FST writer's output into the trace file.
  FSTFileOutput output;
  std::unique_ptr<FSTWriter> writer;
  /// The width of every tap, as the record reader needs them.
  std::vector<uint32_t> tapWidths;
  /// The FST handle of every tap; 0 for taps of width 0, which have none.
  std::vector<uint32_t> tapHandles;
  /// The worker's loop over the records of the taps, into the writer.
  std::optional<FSTTraceRecords> records;
  bool timeWentBackReported = false;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTTRACEENCODER_H
