//===- FSTOutput.h - Where the bytes of an FST file go ---------*- C++ -*-===//
//
// The FST writer appends whole blocks and patches a few bytes of what it
// wrote earlier (a block's tag once the block is complete, the header's
// times and counts at the end). It does both through this interface, so
// that it needs no file of its own: the trace encoder implements it over its
// file descriptor, tests over a file or memory.
//
// FSTFileOutput is the plain implementation over a file it creates.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTOUTPUT_H
#define DROVN_OZRA_FST_FSTOUTPUT_H

#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// Where an FST writer's bytes go: appended in order, and a few patched in
/// place.
class FSTOutput {
public:
  virtual ~FSTOutput() = default;
  /// Appends \p n bytes at the end; false when the bytes could not be
  /// written.
  virtual bool append(const void *data, size_t n) = 0;
  /// Overwrites \p n bytes at \p offset (already appended); false on
  /// failure.
  virtual bool patch(uint64_t offset, const void *data, size_t n) = 0;
};

/// An FSTOutput over a file that it creates (or truncates) and closes: the
/// appends are write() calls, the patches pwrite() calls, both repeated
/// until every byte is written.
class FSTFileOutput : public FSTOutput {
public:
  FSTFileOutput() = default;
  ~FSTFileOutput() override;
  FSTFileOutput(const FSTFileOutput &) = delete;
  FSTFileOutput &operator=(const FSTFileOutput &) = delete;

  /// Creates or truncates \p path for writing; false when it cannot.
  bool open(llvm::StringRef path);
  /// Closes the file; false when closing reported an error. Also done by
  /// the destructor, which ignores errors.
  bool close();
  /// True between a successful `open` and `close`.
  bool isOpen() const { return fd >= 0; }

  bool append(const void *data, size_t n) override;
  bool patch(uint64_t offset, const void *data, size_t n) override;

private:
  int fd = -1;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTOUTPUT_H
