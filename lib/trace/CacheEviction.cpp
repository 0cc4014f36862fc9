//===- CacheEviction.cpp - Evicting trace words from the caches -----------===//

#include "CacheEviction.h"

#include <cpuid.h>

namespace drovn::ozra::runtime::impl {

LineEviction lineEvictionOfProcessor() {
  // The first call runs CPUID, and later calls from any thread reuse its answer.
  static const LineEviction kind = [] {
    unsigned eax, ebx, ecx, edx;
    // CPUID leaf 7, EBX bit 23: CLFLUSHOPT. CLFLUSH is part of SSE2.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx >> 23) & 1)
      return LineEviction::FlushOpt;
    return LineEviction::Flush;
  }();
  return kind;
}

void evictFromCaches(const void *begin, size_t bytes) {
  // Zero bytes at an unaligned address would otherwise still flush one line, as `first` lies below
  // `end`.
  if (bytes == 0)
    return;
  LineEviction kind = lineEvictionOfProcessor();
  constexpr uintptr_t LineSize = 64;
  // Starting at a line boundary keeps the last line from being missed: 32 bytes at 0x1030 flush
  // 0x1000 and 0x1040, whereas steps from 0x1030 would go straight to 0x1070, past the end.
  uintptr_t first =
      uintptr_t(llvm::alignDown(reinterpret_cast<uintptr_t>(begin), LineSize));
  uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
  for (uintptr_t line = first; line < end; line += LineSize) {
    const volatile char *p = reinterpret_cast<const volatile char *>(line);
    if (kind == LineEviction::FlushOpt)
      asm volatile("clflushopt %0" : : "m"(*p));
    else
      asm volatile("clflush %0" : : "m"(*p));
  }
}

} // namespace drovn::ozra::runtime::impl
