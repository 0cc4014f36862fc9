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
#include "llvm/ADT/STLFunctionalExtras.h"

#include <cstdint>
#include <vector>

namespace drovn::ozra::runtime::impl {

class TraceValueShadow {
public:
  /// No taps, no slots.
  TraceValueShadow() = default;
  /// Slots for the taps of widths \p tapWidths for which \p written is true.
  TraceValueShadow(llvm::ArrayRef<uint32_t> tapWidths,
                   llvm::function_ref<bool(uint64_t tap)> written);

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

  /// Takes the values of the records that start in words[pos, runEnd), as
  /// a trace walk's run function does (see TraceRecords.h): false at a
  /// malformed record, with \p pos on it.
  bool absorbRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    const uint64_t numTaps = slots.size();
    while (pos < runEnd) {
      uint64_t tap = words[pos];
      if (tap >= numTaps)
        return false;
      const Slot &slot = slots[tap];
      if (slot.numWords >= size - pos)
        return false;
      if (slot.held)
        for (uint64_t i = 0; i < slot.numWords; ++i)
          values[slot.offset + i] = words[pos + 1 + i];
      pos += 1 + slot.numWords;
    }
    return true;
  }

  /// The current value of tap \p tap, which has a slot.
  llvm::ArrayRef<uint64_t> value(uint64_t tap) const;

  /// The number of taps, with a slot or not.
  uint64_t numTaps() const { return slots.size(); }

private:
  /// A tap's value words and where they are kept in `values`, if they are.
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
