//===- TraceFile.h - The file a trace encoder writes ------------*- C++ -*-===//
//
// A trace file owns its descriptor and writes whole blocks with write(2) and
// pwrite(2). Any trace format uses it the same way: the first write that
// fails is reported at once, with the format's name, and from then on the
// file takes no more data, so that what it holds stays a prefix of the
// trace made of whole writes. A broken pipe is such a failure and never
// ends the process.
//
// One thread at a time uses a trace file; handing it from the model thread
// to the worker and back goes through the start and the join of the worker,
// and an FST file's hand-over to its block thread through the lock of that
// hand-over.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEFILE_H
#define DROVN_OZRA_TRACE_TRACEFILE_H

#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>

namespace drovn::ozra::runtime::impl {

class TraceFile {
public:
  /// \p formatName names the format in messages ("VCD", "FST").
  explicit TraceFile(llvm::StringRef formatName) : formatName(formatName) {}
  /// Closes the file if it is still open, without a report.
  ~TraceFile();

  TraceFile(const TraceFile &) = delete;
  TraceFile &operator=(const TraceFile &) = delete;

  /// Creates \p path or truncates it, for writing only, closed on exec.
  /// A file that is still open is closed first, without a report, and the
  /// failure state starts afresh. False when the file cannot be opened;
  /// errno tells why. Never waits: a FIFO without a reader cannot be opened
  /// (ENXIO).
  [[nodiscard]] bool open(const std::string &path);
  /// `open`, with the messages of a trace: a warning that no trace will be
  /// produced when the file cannot be opened, and with \p debug a line
  /// that it was created.
  [[nodiscard]] bool openForTrace(const std::string &path, bool debug);
  bool isOpen() const { return fd >= 0; }
  /// Whether the open file is a regular file (one that can be sought in
  /// and cut back).
  bool isRegular() const { return isRegularFile; }
  /// Whether the open file is the null device, which takes any write,
  /// seek and patch and keeps nothing.
  bool isNull() const { return isNullDevice; }

  /// Appends \p size bytes at the file offset, all of them: interrupted and
  /// partial writes are continued. On a failure (a full disk, a pipe without
  /// a reader, any other error) the warning is printed once and every later
  /// write is dropped; a regular file is cut back to where this write
  /// started, so that it ends with the last whole write.
  void write(const void *data, size_t size);
  /// Appends the bytes of the \p count pieces, one after the other, as one
  /// `write` of them joined would, but from where they are (writev).
  void writeGathered(const iovec *pieces, size_t count);
  /// Writes \p size bytes at byte \p offset, without moving the file offset
  /// (for fields patched once the data after them is known). Fails and
  /// drops as `write` does, but leaves the file's length alone.
  void writeAt(uint64_t offset, const void *data, size_t size);
  /// Bytes appended since the file was opened.
  uint64_t size() const { return appendedSize; }
  /// Cuts a regular file back to its first \p size bytes, which must not
  /// be more than it holds, and moves the file offset there. False, with
  /// the file left as it is, for a file that is not regular (what went into
  /// a pipe stays there), a file that failed, or a failed cut.
  [[nodiscard]] bool cutBackTo(uint64_t size);
  /// Closes the file. A failed close is reported, unless a failure was
  /// reported already.
  void close();

  /// True once a write or the close failed.
  bool failed() const { return hasFailed; }
  /// The format's name, as messages give it.
  const std::string &getFormatName() const { return formatName; }
  /// The path given to the last `open`.
  const std::string &getPath() const { return path; }
  /// That path as messages show it: in quotes, with escapes.
  std::string quotedPath() const;

private:
  /// After a failed append of which \p done bytes made it: cuts a regular
  /// file back to its last whole write and reports the failure.
  void cutBackAndReport(size_t done);
  /// Marks the file failed and prints the warning, the first time only.
  void reportFailure();

  std::string formatName;
  std::string path;
  int fd = -1;
  /// Bytes appended by `write` since the file was opened (and truncated).
  uint64_t appendedSize = 0;
  /// Whether the open file is a regular file, which a failed write may cut.
  bool isRegularFile = false;
  bool isNullDevice = false;
  bool hasFailed = false;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEFILE_H
