//===- TraceValueShadow.h - Values kept outside the window ------*- C++ -*-===//
//
// Before a trace window opens, records are not written but their values
// still matter: at the first step inside the window every written signal's
// current value is. The shadow keeps those values, one slot of value words
// per written tap and nothing for the others, so that it costs memory of the
// order of the written signals' values, not of the run.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEVALUESHADOW_H
#define DROVN_OZRA_TRACE_TRACEVALUESHADOW_H

#include "llvm/ADT/ArrayRef.h"

#include <cstdint>
#include <vector>

namespace drovn::ozra::runtime::impl {

class TraceValueShadow {
public:
  /// Slots for the taps of widths \p tapWidths for which \p written is true.
  TraceValueShadow(llvm::ArrayRef<uint32_t> tapWidths,
                   llvm::ArrayRef<bool> written);

  /// Whether tap \p tap has a slot.
  bool holds(uint64_t tap) const { return slots[tap].held; }

  /// Stores the value words at \p words as tap \p tap's current value; a
  /// tap without a slot is ignored.
  void set(uint64_t tap, const uint64_t *words) {
    const Slot &slot = slots[tap];
    if (!slot.held)
      return;
    for (uint64_t i = 0; i < slot.numWords; ++i)
      values[slot.offset + i] = words[i];
  }

  /// The current value of tap \p tap, which has a slot.
  llvm::ArrayRef<uint64_t> value(uint64_t tap) const;

private:
  /// Where a tap's words are in `values`.
  struct Slot {
    uint64_t offset = 0;
    uint32_t numWords = 0;
    bool held = false;
  };

  std::vector<Slot> slots;
  std::vector<uint64_t> values;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEVALUESHADOW_H
