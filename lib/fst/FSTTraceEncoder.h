//===- FSTTraceEncoder.h - Trace encoder writing FST files ------*- C++ -*-===//
//
// The trace encoder that writes the signals of a model's trace taps into an
// FST file, GTKWave's compact waveform format. The model thread writes the
// header, the hierarchy and the signal widths, and starts the first block
// with the values at time 0; the worker thread turns the records of every
// handed-over buffer straight into value changes, with no text in between,
// and appends a value-change block whenever enough has gathered, or when
// the flush interval of wall-clock time has passed since the last block
// closed (so that a kill loses at most that much of a slow run); the model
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

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// Settings of an FST trace: those of its writer, and when the worker closes
/// a block that is not full.
struct FSTTraceOptions {
  /// The least and the most bytes of value changes a block may gather, for
  /// the block size asked for: below a few KiB every block is mostly its
  /// frame and chain index; above 1 GiB a block's memory is not worth what
  /// a kill loses (and the reader's 32-bit offsets are near).
  static constexpr uint64_t MinBlockThreshold = uint64_t(4) << 10;
  static constexpr uint64_t MaxBlockThreshold = uint64_t(1) << 30;
  /// A block gathers at least this many frames' worth of bytes (a frame is a
  /// byte per traced bit, the values every block starts with), up to the
  /// default block size: smaller blocks of many signals are mostly frames
  /// and chain indexes, and slow to write. Twelve rather than sixteen: a
  /// quarter less memory for the block and the closed one (8 MB at 10^6
  /// one-bit signals), for files up to a third larger and up to a third
  /// slower with the smallest blocks; from eight on a sparse design's
  /// blocks take twice the time.
  static constexpr uint64_t FramesPerBlock = 12;
  /// The default flush interval: a model that fills a block of the default
  /// size sooner (the sample model, and every benchmark shape at full
  /// speed) writes the same file as without it; a model a hundred times
  /// slower than the sample pays about half a percent in file size.
  static constexpr std::chrono::seconds DefaultFlushInterval{2};

  FSTWriterOptions writer;
  /// Wall-clock time after which the worker closes the block at the end of
  /// a buffer, though not full; 0: only when full.
  std::chrono::nanoseconds flushInterval = DefaultFlushInterval;
};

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
                  const FSTTraceOptions &options = FSTTraceOptions());
  ~FSTTraceEncoder() override;

protected:
  /// Opens the file and writes the header, hierarchy and geometry, then the
  /// values at time 0 into the first block. False, with a warning, when
  /// the model has no tap to trace or the file cannot be opened.
  bool initialize(const OzraState *state) override;
  /// Turns the records of one trace buffer into value changes, writing a
  /// block whenever the writer's threshold is reached, and once the flush
  /// interval has passed.
  void encode(TraceBuffer &buffer) override;
  /// True after the window and at the size limit: nothing more is written.
  bool skipsBuffers() const override {
    return windowEnded() || sizeLimitReached();
  }
  /// Writes the last block at the closing time, completes the header and
  /// closes the file.
  void finalize(const OzraState *state) override;

  /// Whether `encode` evicts the words of the buffer as it reads them: as
  /// `evictsWhileReading` says, which tells the pipeline to leave them. A
  /// benchmark that reads the buffers from the caches turns it off.
  bool evictWords;

private:
  /// Moves the writer to \p time, or warns once when the time went back.
  void moveToTime(uint64_t time);
  /// Warns once the writer has ended the file at its size limit.
  void noteSizeLimit();
  /// After a buffer: closes the block when the flush interval has passed
  /// since the last one closed and it holds something new; under a size
  /// limit, marks it due, to close where the next time opens.
  void flushIfDue();

  FSTTraceOptions options;
  /// The FST writer's output into the trace file.
  FSTFileOutput output;
  std::unique_ptr<FSTWriter> writer;
  /// The FST handle of every tap; 0 for taps of width 0, which have none.
  /// Needed until the records have arranged the writer's slots as the
  /// taps, and given back then.
  std::vector<uint32_t> tapHandles;
  /// The worker's loop over the records of the taps, into the writer.
  std::optional<FSTTraceRecords> records;
  bool timeWentBackReported = false;

  /// \name The flush interval's state.
  /// @{
  /// When the last block closed (or the file began), as the worker saw it:
  /// at the end of the buffer in which it closed.
  std::chrono::nanoseconds lastClose{0};
  /// The writer's block count when last seen.
  uint64_t blocksSeen = 0;
  /// The writer's pending bytes when the block was last closed here; none
  /// when the threshold closed it, so that what followed in the same
  /// buffer is not taken for an empty block.
  std::optional<uint64_t> pendingAtClose;
  /// Under a size limit: the interval has passed, and the block closes
  /// where the next time opens.
  bool flushDue = false;
  /// @}
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTTRACEENCODER_H
