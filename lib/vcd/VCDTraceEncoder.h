//===- VCDTraceEncoder.h - Trace encoder writing VCD files ------*- C++ -*-===//
//
// The trace encoder that writes the signals of a model's trace taps into a
// Value Change Dump file. The model thread writes the header, the scope tree
// and the values at time 0; the worker thread turns every handed-over trace
// buffer into time lines and value lines; the model thread ends the file.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_VCD_VCDTRACEENCODER_H
#define DROVN_OZRA_VCD_VCDTRACEENCODER_H

#include "support/ByteBuffer.h"
#include "trace/TraceFileEncoder.h"
#include "vcd/VCDBufferText.h"
#include "vcd/VCDText.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// Writes the signals of a model's trace taps into a Value Change Dump file.
///
/// The worker's hooks are protected, for the pipeline and for a benchmark
/// that derives from the encoder to time the worker's part alone.
class VCDTraceEncoder : public TraceFileEncoder {
public:
  /// Creates the encoder with four trace buffers. Does not touch the file
  /// system: the file is opened by `initialize`.
  VCDTraceEncoder(const OzraRuntimeModelInfo *modelInfo, OzraState *state,
                  const std::filesystem::path &outFilePath, bool debug,
                  const TraceChoice &choice);
  ~VCDTraceEncoder() override;

protected:
  /// Opens the file, builds the signal table and writes the header, the
  /// declarations and the values at time 0. False when the file cannot be
  /// opened.
  bool initialize(const OzraState *state) override;
  /// Turns one trace buffer into VCD text and writes it with one call;
  /// does nothing once a write to the file failed.
  void encode(TraceBuffer &buffer) override;
  /// True after a failed write, after the window and at the size limit:
  /// `encode` makes no text then.
  bool skipsBuffers() const override {
    return file().failed() || windowEnded() || sizeLimitReached();
  }
  /// Writes the closing time line and closes the file. A failed close is
  /// reported there; a failed write was reported when it happened.
  void finalize(const OzraState *state) override;

private:
  /// Fills `signalTable` with one entry per trace tap, in tap order.
  void initSignalTable();
  /// Appends the scope tree with one declaration per tap name to
  /// `declarationText`.
  void createHierarchy();
  /// Writes the value line of every written tap as the storage holds it
  /// now.
  void writeInitialValues(const OzraState *state);
  /// Writes at \p out the value line of every tap that \p kept holds and
  /// returns their end.
  char *writeKeptValues(char *out, const TraceValueShadow &kept) const;

  /// Whether \p size more bytes would take the file past its size limit.
  bool passesSizeLimit(uint64_t size) const;
  /// Ends the file at its last time line within the size limit, or, when
  /// none fits, gives no file; warns either way.
  void stopAtSizeLimit();

  /// With a size limit: the file's size up to the end of its last time line
  /// within the limit, if one was written, and that line's time.
  std::optional<uint64_t> lastTimeLineEnd;
  uint64_t lastTimeLineTime = 0;
  /// The time of the last time line written, if there was one.
  std::optional<uint64_t> lastTimeLineSeen;
  /// Entry i belongs to tap i; filled by `initialize`, then only read.
  std::vector<VCDSignalTableEntry> signalTable;
  /// How the worker writes the records of each tap; made from `signalTable`
  /// along with it.
  VCDRecordFormatTable recordFormats;
  /// `initialize` assembles the header and the declarations here and
  /// writes them with one call.
  std::string declarationText;
  /// The worker assembles the text of one trace buffer here. Sized once for
  /// the largest text a trace buffer can produce, and kept.
  TextBuffer workerOutBuffer;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_VCD_VCDTRACEENCODER_H
