//===- VCDText.cpp - Identifier codes, value lines and time lines ---------===//

#include "VCDText.h"

#include "llvm/Support/MathExtras.h"

#include <algorithm>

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
    perWord = std::max(perWord, llvm::divideCeil(text, recordWords));
  }
  return size_t(perWord * capacity + MaxTimeLineLength + ValueLineSlack);
}

} // namespace drovn::ozra::runtime::impl
