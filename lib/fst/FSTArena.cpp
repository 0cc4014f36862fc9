//===- FSTArena.cpp - The storage of the FST chains of a block ------------===//

#include "fst/FSTArena.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace drovn::ozra::runtime::impl {

namespace {
/// The least size of a chunk.
constexpr size_t MinChunkSize = size_t(64) << 10;
} // namespace

FSTArena::FSTArena(size_t firstChunk) {
  size_t size = largePagesSize(firstChunk);
  chunks.push_back(Chunk{allocateLargePages(size, "the FST chains"), size});
  totalCapacity = size;
  enterChunk(0);
}

void FSTArena::enterChunk(size_t i) {
  current = i;
  cursor = chunks[i].storage.get();
  chunkEnd = cursor + chunks[i].size;
}

void FSTArena::rewind() {
  if (!chunks.empty())
    enterChunk(0);
}

void FSTArena::releaseMemory() {
  rewind();
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (Chunk &chunk : chunks) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(chunk.storage.get());
    uintptr_t end = begin + chunk.size;
    begin = (begin + page - 1) & ~(page - 1);
    end &= ~(page - 1);
    // Only advice: memory that stays is only memory that stays.
    if (begin < end)
      (void)madvise(reinterpret_cast<void *>(begin), end - begin,
                    MADV_DONTNEED);
  }
}

size_t FSTArena::used() const {
  size_t bytes = 0;
  for (size_t i = 0; i < current; ++i)
    bytes += chunks[i].size;
  return chunks.empty()
             ? 0
             : bytes + size_t(cursor - chunks[current].storage.get());
}

uint8_t *FSTArena::allocateFromNextChunk(size_t n) {
  // The rest of the current chunk is passed over until the next round.
  // Chunks kept from an earlier round are taken in order; one too small
  // for this piece is passed over as well.
  for (size_t i = chunks.empty() ? 0 : current + 1; i < chunks.size(); ++i)
    if (chunks[i].size >= n) {
      enterChunk(i);
      return allocate(n);
    }
  // A new chunk as large as all the others together, so that a round that
  // needs more than before takes few of them.
  size_t size = largePagesSize(std::max({n, totalCapacity, MinChunkSize}));
  chunks.push_back(Chunk{allocateLargePages(size, "the FST chains"), size});
  totalCapacity += size;
  enterChunk(chunks.size() - 1);
  return allocate(n);
}

} // namespace drovn::ozra::runtime::impl
