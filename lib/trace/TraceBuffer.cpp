//===- TraceBuffer.cpp - Buffers of trace words ---------------------------===//

#include "TraceBuffer.h"
#include "runtime/FatalError.h"

#include <string>

namespace drovn::ozra::runtime::impl {

TraceBuffer::TraceBuffer(uint32_t capacity) : capacity(capacity) {
  size_t numWords = size_t(capacity) + 1;
  words.reset(static_cast<uint64_t *>(std::calloc(numWords, sizeof(uint64_t))));
  if (!words)
    fatalError("Out of memory: unable to allocate a trace buffer of " +
               std::to_string(numWords) + " words");
  words[capacity] = Sentinel;
}

} // namespace drovn::ozra::runtime::impl
