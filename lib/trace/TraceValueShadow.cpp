//===- TraceValueShadow.cpp - Values kept outside the window --------------===//

#include "TraceValueShadow.h"
#include "trace/TraceRecords.h"

namespace drovn::ozra::runtime::impl {

TraceValueShadow::TraceValueShadow(llvm::ArrayRef<uint32_t> tapWidths,
                                   llvm::function_ref<bool(uint64_t)> written)
    : slots(tapWidths.size()) {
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
  values.assign(total, 0);
}

llvm::ArrayRef<uint64_t> TraceValueShadow::value(uint64_t tap) const {
  const Slot &slot = slots[tap];
  return llvm::ArrayRef<uint64_t>(values).slice(slot.offset, slot.numWords);
}

} // namespace drovn::ozra::runtime::impl
