//===- TraceValueShadow.cpp - Values kept outside the window --------------===//

#include "TraceValueShadow.h"
#include "trace/TraceRecords.h"

#include "llvm/Support/MathExtras.h"

namespace drovn::ozra::runtime::impl {

TraceValueShadow::TraceValueShadow()
    : TraceValueShadow({}, [](uint64_t) { return false; }) {}

TraceValueShadow::TraceValueShadow(llvm::ArrayRef<uint32_t> tapWidths,
                                   llvm::function_ref<bool(uint64_t)> written)
    : slots(tapWidths.size()),
      wordSlots(size_t(llvm::NextPowerOf2(tapWidths.size())), OtherRecord) {
  uint64_t total = 0;
  for (size_t tap = 0; tap < tapWidths.size(); ++tap) {
    Slot &slot = slots[tap];
    slot.numWords = static_cast<uint32_t>(traceValueWords(tapWidths[tap]));
    if (!written(tap))
      continue;
    slot.offset = total;
    slot.held = true;
    total += slot.numWords;
  }
  // The scratch word after the values.
  values.assign(total + 1, 0);
  for (size_t tap = 0; tap < tapWidths.size(); ++tap)
    if (slots[tap].numWords == 1)
      wordSlots[tap] = slots[tap].held ? slots[tap].offset : total;
}

uint64_t TraceValueShadow::absorbOtherRecord(const uint64_t *words,
                                             uint64_t pos, uint64_t size) {
  uint64_t tap = words[pos];
  if (tap >= slots.size())
    return 0;
  const Slot &slot = slots[tap];
  if (slot.numWords >= size - pos)
    return 0;
  if (slot.held)
    set(tap, words + pos + 1);
  return pos + 1 + slot.numWords;
}

llvm::ArrayRef<uint64_t> TraceValueShadow::value(uint64_t tap) const {
  const Slot &slot = slots[tap];
  return llvm::ArrayRef<uint64_t>(values).slice(slot.offset, slot.numWords);
}

} // namespace drovn::ozra::runtime::impl
