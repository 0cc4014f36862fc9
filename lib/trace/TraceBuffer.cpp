//===- TraceBuffer.cpp - Buffers of trace words ---------------------------===//

#include "TraceBuffer.h"
#include "support/Messages.h"

#include <algorithm>
#include <string>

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

} // namespace drovn::ozra::runtime::impl
