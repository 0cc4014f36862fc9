//===- FSTArena.h - The storage in which the FST chains start ---*- C++ -*-===//
//
// One allocation for the first storage of every signal's chain, in huge
// pages when it is large enough. The chains' stores wander over all of it,
// which in small pages costs a page fault every 4 KiB at the first block
// and a TLB miss at many stores after it. Untouched storage costs no
// memory.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTARENA_H
#define DROVN_OZRA_FST_FSTARENA_H

#include "fst/FSTByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace drovn::ozra::runtime::impl {

/// Uninitialised storage of a fixed size, freed by its owner.
class FSTArena {
public:
  FSTArena() = default;
  /// At least \p size bytes (a multiple of the huge page size from one huge
  /// page on); the end of the process when there is no memory.
  explicit FSTArena(size_t size);

  uint8_t *data() const { return storage.get(); }
  size_t size() const { return length; }
  /// True for a byte of this arena.
  bool contains(const uint8_t *p) const {
    return p >= storage.get() && p < storage.get() + length;
  }

private:
  std::unique_ptr<uint8_t, FSTFreeDeleter> storage;
  size_t length = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTARENA_H
