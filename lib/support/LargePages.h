//===- LargePages.h - Storage in huge pages where it is large ---*- C++ -*-===//
//
// Large buffers that the worker writes and reads through once per round
// (the text of a trace buffer, the value changes of an FST block) touch a
// new 4 KiB page every few kilobytes: a page fault the first time, a TLB
// miss on every later pass. Storage of 2 MiB or more is therefore made of
// whole 2 MiB blocks, aligned to them, that the kernel is asked to back
// with huge pages. That is only advice: without huge pages the storage
// works the same. Running out of memory ends the process.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SUPPORT_LARGEPAGES_H
#define DROVN_OZRA_SUPPORT_LARGEPAGES_H

#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace drovn::ozra::runtime::impl {

/// Size of a huge page, and the least size of storage given huge pages.
inline constexpr size_t HugePageSize = size_t(2) << 20;

/// Frees storage of `allocateLargePages`.
struct LargePagesFree {
  void operator()(uint8_t *storage) const noexcept;
};

/// The one owner of storage from `allocateLargePages`.
using LargePageStorage = std::unique_ptr<uint8_t[], LargePagesFree>;

/// The size of the storage that `allocateLargePages` gives for \p size
/// bytes: \p size itself below `HugePageSize`, whole huge pages from there.
[[nodiscard]] size_t largePagesSize(size_t size);

/// `largePagesSize(size)` bytes of uninitialised storage, so that room
/// reserved but never written costs no memory: from malloc below
/// `HugePageSize`, else aligned to huge pages and advised to be backed by
/// them. Ends the process through fatalError, naming \p what, when the
/// memory cannot be had.
[[nodiscard]] LargePageStorage allocateLargePages(size_t size,
                                                  llvm::StringRef what);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SUPPORT_LARGEPAGES_H
