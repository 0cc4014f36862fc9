//===- TraceBuffer.cpp - Buffers of trace words ---------------------------===//

#include "TraceBuffer.h"
#include "support/Messages.h"

#include <algorithm>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace drovn::ozra::runtime::impl {

TraceBuffer::TraceBuffer(uint32_t capacity) : capacity(capacity) {
  size_t numWords = size_t(capacity) + 1;
  words.reset(static_cast<uint64_t *>(std::calloc(numWords, sizeof(uint64_t))));
  if (!words)
    fatalError("Out of memory: unable to allocate a trace buffer of " +
               std::to_string(numWords) + " words");
  words[capacity] = Sentinel;
  // A buffer holds at most one marker per word. Reserving that much up to a
  // bound keeps the model thread from allocating while it runs; the pages
  // are only touched as markers are written.
  stepMarkers.reserve(std::min<uint32_t>(capacity, MaxReservedMarkers));
}

void TraceBuffer::releaseMemory() {
  recycle();
  std::vector<TraceStepMarker>().swap(stepMarkers);
  if (!words)
    return;
  // The whole pages of the payload only: those of the allocator's own
  // words around it, and the sentinel, stay as they are.
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t begin = reinterpret_cast<uintptr_t>(words.get());
  uintptr_t end = begin + uintptr_t(capacity) * sizeof(uint64_t);
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  // Only advice: memory that stays is only memory that stays.
  if (begin < end)
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

} // namespace drovn::ozra::runtime::impl
