//===- ByteBuffer.h - A growable array of bytes -----------------*- C++ -*-===//
//
// The buffer into which a trace format assembles what it writes with one
// call: VCD the text of a trace buffer, FST the pieces of a block. The
// writers work on raw pointers into room reserved beforehand, for the worst
// case of what they write, and take what they wrote into the content after.
// The storage is not initialised and comes from `allocateLargePages`, so
// that room reserved but never written costs no memory and a large buffer
// is in huge pages. The storage is kept when the buffer is emptied; running
// out of memory ends the process.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SUPPORT_BYTEBUFFER_H
#define DROVN_OZRA_SUPPORT_BYTEBUFFER_H

#include "support/LargePages.h"

#include "llvm/Support/Compiler.h"
#include "llvm/Support/Endian.h"
#include "llvm/Support/LEB128.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace drovn::ozra::runtime::impl {

/// The storage of a byte buffer and its growth, the same for every type of
/// byte.
class ByteBufferStorage {
public:
  /// Number of bytes of content.
  size_t size() const { return length; }
  /// Number of bytes the storage holds.
  size_t capacity() const { return allocated; }
  /// Empties the buffer, keeping its storage.
  void clear() { length = 0; }
  /// Cuts the content to its first \p n bytes (at most `size()`).
  void truncate(size_t n) { length = n; }
  /// Takes \p n more bytes, already written after the content, into it.
  void commit(size_t n) { length += n; }

  /// Makes room for at least \p minCapacity bytes, keeping the content.
  void reserve(size_t minCapacity) {
    if (minCapacity > allocated)
      grow(minCapacity);
  }
  /// Makes room for \p extra more bytes after the content.
  void reserveExtra(size_t extra) {
    if (LLVM_UNLIKELY(allocated - length < extra))
      grow(length + extra);
  }

  /// The least storage that a growing buffer takes.
  static constexpr size_t MinCapacity = 256;

protected:
  uint8_t *bytes() const { return storage.get(); }

  /// Moves the content to storage of at least \p minCapacity bytes, and at
  /// least twice the current one.
  void grow(size_t minCapacity);

  LargePageStorage storage;
  size_t length = 0;
  size_t allocated = 0;
};

/// A growable array of \p Byte (char for text, uint8_t for binary data).
template <class Byte> class BasicByteBuffer : public ByteBufferStorage {
  static_assert(sizeof(Byte) == 1, "a buffer of bytes");

public:
  /// The first byte of the storage; null before it is first reserved.
  Byte *data() { return reinterpret_cast<Byte *>(bytes()); }
  const Byte *data() const { return reinterpret_cast<const Byte *>(bytes()); }
  /// The first byte after the content.
  Byte *end() { return data() + length; }
  /// Takes everything up to \p newEnd, which lies inside the storage, as the
  /// content.
  void setEnd(const Byte *newEnd) { length = size_t(newEnd - data()); }

  /// Appends \p n bytes.
  void append(const void *from, size_t n) {
    reserveExtra(n);
    if (n)
      std::memcpy(end(), from, n);
    length += n;
  }

  /// \name Appending into room reserved with `reserveExtra`.
  /// @{
  void putByte(uint8_t byte) { bytes()[length++] = byte; }
  /// An unsigned LEB128 number: up to ten bytes.
  void putULEB128(uint64_t value) {
    length += llvm::encodeULEB128(value, bytes() + length);
  }
  /// A signed LEB128 number: up to ten bytes.
  void putSLEB128(int64_t value) {
    length += llvm::encodeSLEB128(value, bytes() + length);
  }
  /// Eight bytes, most significant first.
  void putBigEndian64(uint64_t value) {
    llvm::support::endian::write64be(bytes() + length, value);
    length += 8;
  }
  /// @}
};

/// Binary data.
using ByteBuffer = BasicByteBuffer<uint8_t>;
/// Text.
using TextBuffer = BasicByteBuffer<char>;

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SUPPORT_BYTEBUFFER_H
