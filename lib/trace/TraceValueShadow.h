//===- TraceValueShadow.h - Values kept outside the window ------*- C++ -*-===//
//
// Before a trace window opens, records are not written but their values
// still matter: at the first step inside the window every written signal's
// current value is. The shadow keeps those values, one slot of value words
// per written tap and nothing for the others, so that it costs memory of the
// order of the written signals' values, not of the run.
//
// Taking a record is the worker's whole work before the window, so the
// common one, of one value word, takes one look-up of the word it goes to
// and one store, with no branch on whether its tap is written: the records
// of taps that are not go to a scratch word. Four such records are taken
// together, with one test of their tap indices and one of their slots.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEVALUESHADOW_H
#define DROVN_OZRA_TRACE_TRACEVALUESHADOW_H

#include "trace/TracePassOver.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/Support/Compiler.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace drovn::ozra::runtime::impl {

class TraceValueShadow {
public:
  /// No taps, no slots.
  TraceValueShadow();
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
    std::copy(words, words + slot.numWords, values.begin() + slot.offset);
  }

  /// Takes the values of the records that start in words[pos, runEnd), as
  /// a trace walk's run function does (see TraceRecords.h): false at a
  /// malformed record, with \p pos on it. \p afterFour() follows each
  /// round of four records, a cache line's worth of words, taken together.
  template <class AfterFour = NoActionPerRound>
  LLVM_ATTRIBUTE_ALWAYS_INLINE bool
  absorbRun(const uint64_t *words, uint64_t &posRef, uint64_t runEnd,
            uint64_t size, AfterFour &&afterFour = AfterFour()) {
    const uint64_t *const table = wordSlots.data();
    const uint64_t paddedSize = wordSlots.size();
    uint64_t *const kept = values.data();
    uint64_t pos = posRef;
    // A record of one value word that starts before the last word ends
    // inside the words.
    const uint64_t wordEnd = std::min(runEnd, size - 1);
    while (pos < wordEnd) {
      // The size is a power of two, so the or of four indices is below it
      // exactly when each of them is; a slot is an index into `values`
      // exactly when its top bit is clear.
      if (wordEnd - pos > 6) {
        const uint64_t *w = words + pos;
        uint64_t t0 = w[0], t1 = w[2], t2 = w[4], t3 = w[6];
        if ((t0 | t1 | t2 | t3) < paddedSize) {
          uint64_t s0 = table[t0], s1 = table[t1];
          uint64_t s2 = table[t2], s3 = table[t3];
          if (!((s0 | s1 | s2 | s3) & OtherRecord)) {
            kept[s0] = w[1];
            kept[s1] = w[3];
            kept[s2] = w[5];
            kept[s3] = w[7];
            pos += 8;
            afterFour();
            continue;
          }
        }
      }
      uint64_t tap = words[pos];
      uint64_t slot = tap < paddedSize ? table[tap] : OtherRecord;
      if (LLVM_LIKELY(!(slot & OtherRecord))) {
        kept[slot] = words[pos + 1];
        pos += 2;
        continue;
      }
      uint64_t next = absorbOtherRecord(words, pos, size);
      if (!next) {
        posRef = pos;
        return false;
      }
      pos = next;
    }
    while (pos < runEnd) {
      uint64_t next = absorbOtherRecord(words, pos, size);
      if (!next)
        break;
      pos = next;
    }
    posRef = pos;
    return pos >= runEnd;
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

  /// Set in the word slot of a tap whose records are not of one value
  /// word (of width 0 or more than 64 bits) and of an index that names no
  /// tap: its records take absorbOtherRecord.
  static constexpr uint64_t OtherRecord = uint64_t(1) << 63;

  /// Takes the record at \p pos, of any tap, and returns where the next
  /// one starts; 0 when it names no tap or runs past \p size. Out of line,
  /// so that the loop keeps its registers (its position among them).
  LLVM_ATTRIBUTE_NOINLINE uint64_t absorbOtherRecord(const uint64_t *words,
                                                     uint64_t pos,
                                                     uint64_t size);

  std::vector<Slot> slots;
  /// Per tap index, padded with OtherRecord up to a power of two above
  /// the number of taps: the index in `values` that a record of one value
  /// word goes to, the scratch word for a tap without a slot.
  std::vector<uint64_t> wordSlots;
  /// The values of the taps with a slot, then the scratch word.
  std::vector<uint64_t> values;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEVALUESHADOW_H
