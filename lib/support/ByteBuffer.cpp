//===- ByteBuffer.cpp - A growable array of bytes -------------------------===//

#include "ByteBuffer.h"

#include <algorithm>

namespace drovn::ozra::runtime::impl {

// Copies the content across before the old block is released, so raw pointers into the buffer
// taken earlier dangle afterwards.
void ByteBufferStorage::grow(size_t minCapacity) {
  // Rounded here so that `allocated` records the whole block: doubling 1.5 MiB asks for 3 MiB and
  // gets 4.
  size_t newCapacity =
      largePagesSize(std::max({minCapacity, allocated * 2, MinCapacity}));
  LargePageStorage newStorage =
      allocateLargePages(newCapacity, "the storage of a byte buffer");
  if (length)
    std::memcpy(newStorage.get(), storage.get(), length);
  storage = std::move(newStorage);
  allocated = newCapacity;
}

} // namespace drovn::ozra::runtime::impl
