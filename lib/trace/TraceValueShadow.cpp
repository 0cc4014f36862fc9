//===- TraceValueShadow.cpp - Values kept outside the window --------------===//

#include "TraceValueShadow.h"
#include "trace/TraceRecords.h"

#include "llvm/Support/MathExtras.h"

namespace drovn::ozra::runtime::impl {

TraceValueShadow::TraceValueShadow()
    : TraceValueShadow({}, [](uint64_t) { return false; }) {}

// `NextPowerOf2` is strictly greater than its argument, so 8 taps give 16 entries and no taps give
// one zero entry, which no record matches as a one-word tap.
TraceValueShadow::TraceValueShadow(llvm::ArrayRef<uint32_t> tapWidths,
                                   llvm::function_ref<bool(uint64_t)> written)
    : slots(tapWidths.size()),
      oneWord(size_t(llvm::NextPowerOf2(tapWidths.size())), 0),
      wordValues(oneWord.size(), 0) {
  uint64_t total = 0;
  for (size_t tap = 0; tap < tapWidths.size(); ++tap) {
    Slot &slot = slots[tap];
    // Set for taps that are not written too, since their records must still be stepped over.
    slot.numWords = static_cast<uint32_t>(traceValueWords(tapWidths[tap]));
    oneWord[tap] = slot.numWords == 1;
    if (!written(tap))
      continue;
    slot.held = true;
    if (slot.numWords == 1)
      continue;
    slot.offset = total;
    total += slot.numWords;
  }
  values.assign(total, 0);
}

uint64_t TraceValueShadow::absorbOtherRecord(const uint64_t *words,
                                             uint64_t pos, uint64_t size) {
  uint64_t tap = words[pos];
  if (tap >= slots.size())
    return 0;
  const Slot &slot = slots[tap];
  // The tap index takes one of the remaining words, hence `>=`: with 3 words left, 2 value words
  // fit and 3 do not.
  if (slot.numWords >= size - pos)
    return 0;
  if (slot.held)
    set(tap, words + pos + 1);
  return pos + 1 + slot.numWords;
}

// The result is a view into the shadow, so later records change what it shows. A wider tap without
// a slot keeps offset 0, which is not its own.
llvm::ArrayRef<uint64_t> TraceValueShadow::value(uint64_t tap) const {
  const Slot &slot = slots[tap];
  if (slot.numWords == 1)
    return llvm::ArrayRef<uint64_t>(&wordValues[tap], 1);
  return llvm::ArrayRef<uint64_t>(values).slice(slot.offset, slot.numWords);
}

} // namespace drovn::ozra::runtime::impl
