//===- TraceTapValue.cpp - A tap's value in the model storage -------------===//

#include "TraceTapValue.h"
#include "TraceRecords.h"

#include "llvm/Support/MathExtras.h"

#include <algorithm>
#include <cstring>

namespace drovn::ozra::runtime::impl {

void readTapValue(const uint8_t *storage, uint64_t storageSize,
                  const OzraTraceTap &tap, uint64_t *words) {
  uint64_t numWords = traceValueWords(tap.typeBits);
  uint64_t numBytes = llvm::divideCeil(tap.typeBits, 8);
  if (numWords == 0)
    return;
  // Clearing first gives zeros to whatever the copy leaves out: a 12-bit tap fills 2 of its word's
  // 8 bytes.
  std::memset(words, 0, size_t(numWords * sizeof(uint64_t)));
  if (tap.stateOffset >= storageSize)
    return;
  // The subtraction cannot wrap after the check above. A 4-byte tap at offset 6 of 8 copies 2
  // bytes.
  uint64_t inside = std::min(numBytes, storageSize - tap.stateOffset);
  std::memcpy(words, storage + tap.stateOffset, size_t(inside));
}

} // namespace drovn::ozra::runtime::impl
