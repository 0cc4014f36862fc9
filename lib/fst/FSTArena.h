//===- FSTArena.h - The storage of the FST chains of a block ----*- C++ -*-===//
//
// The chains of one block take their storage from here, one piece after
// another, and give all of it back at once when the block has been written:
// so the memory of the chains follows what the block holds, not the number
// of signals. The pieces come from a few large chunks, in huge pages when
// they are large enough, which are kept from block to block: a block in
// steady state allocates nothing. Storage that no block has reached costs
// no memory, as its pages are never touched.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTARENA_H
#define DROVN_OZRA_FST_FSTARENA_H

#include "support/LargePages.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/Compiler.h"

#include <cstddef>
#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// Pieces of uninitialised storage, handed out in order and taken back all
/// at once.
class FSTArena {
public:
  FSTArena() = default;
  /// An arena whose first chunk holds \p firstChunk bytes (a multiple of
  /// the huge page size from one huge page on, see allocateLargePages);
  /// the end of the process when there is no memory.
  explicit FSTArena(size_t firstChunk);
  FSTArena(FSTArena &&) = default;
  FSTArena &operator=(FSTArena &&) = default;

  /// \p n bytes (at least 1) of storage, valid until `rewind`. A new chunk
  /// is taken when the current one has not got them.
  uint8_t *allocate(size_t n) {
    if (LLVM_LIKELY(n <= size_t(chunkEnd - cursor))) {
      uint8_t *p = cursor;
      cursor += n;
      return p;
    }
    return allocateFromNextChunk(n);
  }
  /// Takes back every piece; the chunks stay for the next round.
  void rewind();
  /// Takes back every piece and gives the memory of the chunks' whole pages
  /// back to the system; the chunks stay, and a page costs memory again
  /// once a later round writes it.
  void releaseMemory();

  /// Bytes of all chunks.
  size_t capacity() const { return totalCapacity; }
  /// Bytes handed out since the last `rewind`, the ends of chunks that
  /// were passed over included.
  size_t used() const;

private:
  struct Chunk {
    LargePageStorage storage;
    size_t size = 0;
  };
  uint8_t *allocateFromNextChunk(size_t n);
  /// Makes chunk \p i the current one.
  void enterChunk(size_t i);

  llvm::SmallVector<Chunk, 4> chunks;
  /// The chunk pieces come from, and the free part of it.
  size_t current = 0;
  uint8_t *cursor = nullptr;
  uint8_t *chunkEnd = nullptr;
  size_t totalCapacity = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTARENA_H
