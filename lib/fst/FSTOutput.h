//===- FSTOutput.h - Where the bytes of an FST file go ---------*- C++ -*-===//
//
// The FST writer appends whole blocks and patches a few bytes of what it
// wrote earlier (a block's tag once the block is complete, the header's
// times and counts at the end). It does both through this interface, so
// that it needs no file of its own: the trace encoder implements it over its
// file descriptor, tests over a file or memory.
//
// FSTFileOutput is the plain implementation over a trace file.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTOUTPUT_H
#define DROVN_OZRA_FST_FSTOUTPUT_H

#include "trace/TraceFile.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// Where an FST writer's bytes go: appended in order, and a few patched in
/// place.
class FSTOutput {
public:
  virtual ~FSTOutput() = default;
  /// Appends \p n bytes at the end; false when the bytes could not be
  /// written.
  [[nodiscard]] virtual bool append(const void *data, size_t n) = 0;
  /// Overwrites \p n bytes at \p offset (already appended); false on
  /// failure.
  [[nodiscard]] virtual bool patch(uint64_t offset, const void *data,
                                   size_t n) = 0;
  /// Appends the bytes of the \p count pieces, one after the other, as one
  /// append; false when they could not all be written. This one joins them
  /// and calls `append`; a file writes them where they are.
  [[nodiscard]] virtual bool appendPieces(const iovec *pieces, size_t count) {
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < count; ++i) {
      const auto *bytes = static_cast<const uint8_t *>(pieces[i].iov_base);
      joined.insert(joined.end(), bytes, bytes + pieces[i].iov_len);
    }
    return append(joined.data(), joined.size());
  }
};

/// An FSTOutput over a trace file, which its owner opens and closes: the
/// appends are its writes, the patches its writes at an offset, with the
/// trace file's reporting of the first failure.
class FSTFileOutput final : public FSTOutput {
public:
  explicit FSTFileOutput(TraceFile &file) : traceFile(file) {}

  bool append(const void *data, size_t n) override;
  bool patch(uint64_t offset, const void *data, size_t n) override;
  bool appendPieces(const iovec *pieces, size_t count) override;

private:
  TraceFile &traceFile;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTOUTPUT_H
