//===- VCDText.cpp - Identifier codes, value lines and time lines ---------===//

#include "VCDText.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>

namespace drovn::ozra::runtime::impl {

VCDSignalId::VCDSignalId(uint64_t index) : length(0), chars() {
  // Base 94, least significant digit first. The most significant digit is
  // never '!' for a nonzero index, so every index has a code of its own.
  uint64_t n = index;
  for (;;) {
    chars[length++] = char(n % 94 + 33);
    if (n <= 93)
      break;
    n /= 94;
  }
}

void VCDTextBuffer::reserve(size_t minCapacity) {
  if (minCapacity <= allocated)
    return;
  size_t newCapacity = std::max(minCapacity, allocated * 2);
  char *block;
  if (newCapacity >= HugePageSize) {
    newCapacity = (newCapacity + HugePageSize - 1) & ~(HugePageSize - 1);
    block = static_cast<char *>(std::aligned_alloc(HugePageSize, newCapacity));
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the storage works the same.
    if (block)
      madvise(block, newCapacity, MADV_HUGEPAGE);
#endif
  } else {
    block = static_cast<char *>(std::malloc(newCapacity));
  }
  if (!block)
    throw std::bad_alloc();
  std::unique_ptr<char[], FreeStorage> newStorage(block);
  if (length)
    std::memcpy(newStorage.get(), storage.get(), length);
  storage = std::move(newStorage);
  allocated = newCapacity;
}

size_t maxBufferTextSize(const std::vector<VCDSignalTableEntry> &table,
                         uint32_t capacity) {
  // A record of a tap takes 1 + traceValueWords(width) words and produces its
  // value line and at most one time line, so per word of the buffer a tap
  // produces at most ceil((line + time line) / record words) bytes. Taps
  // whose records cannot fit into a buffer never appear in a valid one.
  uint64_t perWord = 0;
  for (const VCDSignalTableEntry &entry : table) {
    uint64_t recordWords = 1 + traceValueWords(entry.typeBits);
    if (recordWords > capacity)
      continue;
    uint64_t text = entry.lineLength() + MaxTimeLineLength;
    perWord = std::max(perWord, (text + recordWords - 1) / recordWords);
  }
  return size_t(perWord * capacity + MaxTimeLineLength + ValueLineSlack);
}

} // namespace drovn::ozra::runtime::impl
