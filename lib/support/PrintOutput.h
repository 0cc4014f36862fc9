//===- PrintOutput.h - The one way onto the print output stream -*- C++ -*-===//
//
// Print statements and the runtime's own message lines share the process's
// standard output: the design's text goes through llvm::outs() and its
// buffer, the runtime's lines through stdio. One process-wide lock orders
// the two. A print call makes its whole text first, with no lock held, and
// then hands it to llvm::outs() under the lock with one write; a runtime
// line empties llvm::outs() and is written under the same lock, so that it
// lands after the print output before it and never inside a call's text.
//
// The lock is held for one write or flush at a time and no other lock is
// taken while it is held.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SUPPORT_PRINTOUTPUT_H
#define DROVN_OZRA_SUPPORT_PRINTOUTPUT_H

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace drovn::ozra::runtime::impl {

/// Holds the print output lock while it lives. A thread that holds it
/// already (an internal error while it writes) does not take it again.
class PrintOutputLock {
public:
  PrintOutputLock();
  ~PrintOutputLock();
  PrintOutputLock(const PrintOutputLock &) = delete;
  PrintOutputLock &operator=(const PrintOutputLock &) = delete;

  /// True when the calling thread holds the lock.
  static bool isHeldByThisThread();

private:
  /// False when the thread held the lock before: this object then leaves
  /// it alone.
  bool acquired;
};

/// Writes one print call's text to llvm::outs() under the lock, with one
/// write into its buffer. Not flushed.
void writePrintText(llvm::StringRef text);

/// Writes one of the runtime's own lines to \p stream with one write and
/// flushes it, under the lock and after emptying llvm::outs().
void writeLineAfterPrintOutput(std::FILE *stream, llvm::StringRef line);

/// For a process about to abort: empties llvm::outs() and keeps the lock
/// until the process ends, so that the last message comes after the print
/// output. A thread that holds the lock already flushes at once; any other
/// waits for the lock at most `AbortLockWaitMilliseconds` and leaves the
/// stream alone when it does not get it (its holder may be stuck on a full
/// pipe). Returns whether the stream was flushed.
bool flushPrintOutputBeforeAbort();

/// The longest wait of `flushPrintOutputBeforeAbort` for another thread's
/// write.
inline constexpr unsigned AbortLockWaitMilliseconds = 2000;

/// The text of one print call, collected before it goes to llvm::outs().
/// Text up to `InlineSize` bytes stays in a buffer inside the object (on
/// the caller's stack); longer text moves on into storage of the calling
/// thread that is kept from call to call, so that neither allocates once a
/// thread has printed its longest text.
class PrintText final : public llvm::raw_ostream {
public:
  static constexpr size_t InlineSize = 1024;

  PrintText();
  ~PrintText() override;

  /// Writes the text collected so far to llvm::outs() with one write under
  /// the lock; the object is empty afterwards.
  void emit();

private:
  void write_impl(const char *ptr, size_t size) override;
  uint64_t current_pos() const override;

  char inlineBuffer[InlineSize];
  /// The thread's spill storage once text has outgrown `inlineBuffer`;
  /// null before.
  llvm::SmallVectorImpl<char> *spill = nullptr;
  /// Set by `emit`: text that reaches `write_impl` in one piece goes to
  /// the output directly.
  bool emitting = false;
  /// Set by the destructor: what is still buffered is dropped.
  bool discarding = false;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SUPPORT_PRINTOUTPUT_H
