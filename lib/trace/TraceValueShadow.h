//===- TraceValueShadow.h - Values kept outside the window ------*- C++ -*-===//
//
// Before a trace window opens, records are not written but their values
// still matter: at the first step inside the window every written signal's
// current value is. The shadow keeps those values: a word per tap of up to
// 64 bits, and the value words of each written wider tap, so that it costs
// memory of the order of the taps and the written signals' values, not of
// the run.
//
// Taking a record is the worker's whole work before the window, so the
// common one, of one value word, is stored at its tap's index, with no
// branch on whether its tap is written (a tap that is not keeps a value
// nobody asks for): one look-up of a byte says that the tap's records are
// of one value word, off the path of the store's address. Four such records
// are taken together, with one test of their tap indices and one of their
// bytes.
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
    if (slot.numWords == 1)
      wordValues[tap] = words[0];
    else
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
    const uint8_t *const isWord = oneWord.data();
    const uint64_t paddedSize = oneWord.size();
    uint64_t *const byTap = wordValues.data();
    uint64_t pos = posRef;
    // A record of one value word that starts before the last word ends
    // inside the words.
    const uint64_t wordEnd = std::min(runEnd, size - 1);
    while (pos < wordEnd) {
      // Rounds of four records in a loop of their own, left at the first
      // round that holds another record.
      if (wordEnd - pos > 6) {
        const uint64_t *w = words + pos;
        const uint64_t *const lastRound = words + wordEnd - 7;
        do {
          uint64_t t0 = w[0], t1 = w[2], t2 = w[4], t3 = w[6];
          // The size is a power of two, so the or of four indices is
          // below it exactly when each of them is.
          if ((t0 | t1 | t2 | t3) >= paddedSize ||
              !(isWord[t0] & isWord[t1] & isWord[t2] & isWord[t3]))
            break;
          byTap[t0] = w[1];
          byTap[t1] = w[3];
          byTap[t2] = w[5];
          byTap[t3] = w[7];
          w += 8;
          afterFour();
        } while (w <= lastRound);
        pos = uint64_t(w - words);
        if (pos >= wordEnd)
          break;
      }
      uint64_t tap = words[pos];
      if (LLVM_LIKELY(tap < paddedSize && isWord[tap])) {
        byTap[tap] = words[pos + 1];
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
  /// A tap's value words and whether they are kept: in `wordValues` for a
  /// tap of one value word, else at `offset` in `values`.
  struct Slot {
    uint64_t offset = 0;
    uint32_t numWords = 0;
    bool held = false;
  };

  /// Takes the record at \p pos, of any tap, and returns where the next
  /// one starts; 0 when it names no tap or runs past \p size. Out of line,
  /// so that the loop keeps its registers (its position among them).
  LLVM_ATTRIBUTE_NOINLINE uint64_t absorbOtherRecord(const uint64_t *words,
                                                     uint64_t pos,
                                                     uint64_t size);

  std::vector<Slot> slots;
  /// Per tap index, padded with zeros up to a power of two above the
  /// number of taps: 1 for a tap of one value word.
  std::vector<uint8_t> oneWord;
  /// Per tap index, as `oneWord`: the current value of a tap of one value
  /// word.
  std::vector<uint64_t> wordValues;
  /// The value words of the wider taps with a slot.
  std::vector<uint64_t> values;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEVALUESHADOW_H
