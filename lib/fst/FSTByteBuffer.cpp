//===- FSTByteBuffer.cpp - Growable byte buffer of the FST writer ---------===//

#include "fst/FSTByteBuffer.h"
#include "support/Messages.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace drovn::ozra::runtime::impl {

// Growth goes through a checked realloc that ends the process on failure, so appends have no error
// to report.
void fstOutOfMemory(size_t size, const char *what) {
  fatalError("Out of memory: unable to allocate " + std::to_string(size) +
             " bytes for " + what);
}

void *fstAllocate(size_t size, const char *what) {
  void *p = std::malloc(size);
  if (LLVM_UNLIKELY(!p))
    fstOutOfMemory(size, what);
  return p;
}

void *fstReallocate(void *p, size_t size, const char *what) {
  void *q = std::realloc(p, size);
  if (LLVM_UNLIKELY(!q))
    fstOutOfMemory(size, what);
  return q;
}

void FSTByteBuffer::grow(size_t minCapacity) {
  // Doubling keeps repeated appends cheap: a full 256-byte buffer asked for 257 goes to 512.
  size_t newCapacity = std::max<size_t>({minCapacity, allocated * 2, 256});
  // On success realloc has already disposed of the old block, so the owner must let go of it
  // unfreed before taking the new one.
  void *p = fstReallocate(storage.get(), newCapacity, "an FST block buffer");
  (void)storage.release();
  storage.reset(static_cast<uint8_t *>(p));
  allocated = newCapacity;
}

void FSTByteBuffer::append(const void *bytes, size_t n) {
  reserveExtra(n);
  // An empty append may come with null pointers, which memcpy must not get.
  if (n)
    std::memcpy(end(), bytes, n);
  length += n;
}

} // namespace drovn::ozra::runtime::impl
