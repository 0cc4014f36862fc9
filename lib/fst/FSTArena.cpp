//===- FSTArena.cpp - The storage in which the FST chains start -----------===//

#include "fst/FSTArena.h"

#include "llvm/Support/MathExtras.h"

#include <cstdlib>
#include <sys/mman.h>

namespace drovn::ozra::runtime::impl {

namespace {
/// Arenas of this size or more are made of whole huge pages.
constexpr size_t HugePageSize = size_t(2) << 20;
} // namespace

FSTArena::FSTArena(size_t size) {
  if (size < HugePageSize) {
    storage.reset(static_cast<uint8_t *>(fstAllocate(size, "the FST chains")));
    length = size;
    return;
  }
  length = size_t(llvm::alignTo(size, HugePageSize));
  void *p = std::aligned_alloc(HugePageSize, length);
  if (!p)
    fstOutOfMemory(length, "the FST chains");
#ifdef MADV_HUGEPAGE
  // Only advice: with small pages the arena works the same.
  madvise(p, length, MADV_HUGEPAGE);
#endif
  storage.reset(static_cast<uint8_t *>(p));
}

} // namespace drovn::ozra::runtime::impl
