//===- LargePages.cpp - Storage in huge pages where it is large -----------===//

#include "LargePages.h"
#include "Messages.h"

#include "llvm/ADT/Twine.h"
#include "llvm/Support/MathExtras.h"

#include <cstdlib>
#include <sys/mman.h>

namespace drovn::ozra::runtime::impl {

// Memory from malloc and from aligned_alloc is released alike with free, so one deleter serves
// both branches of `allocateLargePages`.
void LargePagesFree::operator()(uint8_t *storage) const noexcept {
  std::free(storage);
}

size_t largePagesSize(size_t size) {
  if (size < HugePageSize)
    return size;
  // 3 MiB becomes 4 MiB, while exactly 2 MiB stays as it is.
  return size_t(llvm::alignTo(size, HugePageSize));
}

LargePageStorage allocateLargePages(size_t size, llvm::StringRef what) {
  size_t allocated = largePagesSize(size);
  // The rounding above also gives aligned_alloc a size that is a multiple of its alignment, as C11
  // asks.
  void *block = allocated < HugePageSize
                    ? std::malloc(allocated)
                    : std::aligned_alloc(HugePageSize, allocated);
  if (!block)
    fatalError((llvm::Twine("Out of memory: unable to allocate ") + what +
                " of " + llvm::Twine(uint64_t(allocated)) + " bytes")
                   .str());
#ifdef MADV_HUGEPAGE
  // The result is ignored because a refusal leaves the block usable with ordinary pages.
  if (allocated >= HugePageSize)
    madvise(block, allocated, MADV_HUGEPAGE);
#endif
  return LargePageStorage(static_cast<uint8_t *>(block));
}

} // namespace drovn::ozra::runtime::impl
