//===- FSTByteBuffer.h - Growable byte buffer of the FST writer -*- C++ -*-===//
//
// The buffers in which the FST writer assembles its blocks: plain growable
// byte arrays whose storage is kept when they are emptied and is not
// initialised. Writers reserve room first and then put bytes without
// checks. Running out of memory ends the process, as everywhere in the
// runtime.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTBYTEBUFFER_H
#define DROVN_OZRA_FST_FSTBYTEBUFFER_H

#include "fst/FSTEncoding.h"

#include "llvm/Support/Compiler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace drovn::ozra::runtime::impl {

/// Frees storage that came from the C allocator.
struct FSTFreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

/// Ends the process with an "Out of memory" message: \p size bytes for
/// \p what could not be had.
[[noreturn]] void fstOutOfMemory(size_t size, const char *what);
/// \p size bytes from malloc, or the end of the process with an
/// "Out of memory" message naming \p what.
void *fstAllocate(size_t size, const char *what);
/// \p p resized to \p size bytes by realloc, or the end of the process with
/// an "Out of memory" message naming \p what.
void *fstReallocate(void *p, size_t size, const char *what);

/// A growable byte array that keeps its storage when emptied; the storage
/// is not initialised.
class FSTByteBuffer {
public:
  /// Makes room for \p extra more bytes after the content.
  void reserveExtra(size_t extra) {
    if (LLVM_UNLIKELY(allocated - length < extra))
      grow(length + extra);
  }
  uint8_t *data() { return storage.get(); }
  const uint8_t *data() const { return storage.get(); }
  size_t size() const { return length; }
  size_t capacity() const { return allocated; }
  /// The first byte after the content.
  uint8_t *end() { return storage.get() + length; }
  /// Takes \p n more bytes, already written after the content, into it.
  void commit(size_t n) { length += n; }
  void clear() { length = 0; }
  /// Appends \p n bytes.
  void append(const void *bytes, size_t n);
  /// Appends one byte, a uvarint or a big-endian u64 after `reserveExtra`.
  void putByte(uint8_t b) { storage.get()[length++] = b; }
  void putUVarint(uint64_t v) { length += fst::putUVarint(end(), v); }
  void putSVarint(int64_t v) { length += fst::putSVarint(end(), v); }
  void putBigEndian64(uint64_t v) {
    fst::putBigEndian64(end(), v);
    length += 8;
  }

private:
  void grow(size_t minCapacity);

  std::unique_ptr<uint8_t, FSTFreeDeleter> storage;
  size_t length = 0;
  size_t allocated = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTBYTEBUFFER_H
