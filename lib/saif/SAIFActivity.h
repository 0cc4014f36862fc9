//===- SAIFActivity.h - Switching activity of every traced bit --*- C++ -*-===//
//
// What a power tool wants of a run: per bit, how often it toggled and how
// long it was 1. The worker keeps the current value of every tap and, per
// bit, its toggle count and the sum of the times at which it fell less the
// sum of the times at which it rose (16 bytes a bit, whatever the length of
// the run): its time at 1 up to a time is that sum, plus that time while it
// is 1. A record costs a comparison per value word; only the bits that
// changed are visited (the XOR of the old and the new word, one set bit at a
// time, without a branch on the direction), so a wide signal that changes
// in one bit pays for one bit. The sums are taken modulo 2^64; only their
// final values, which lie between 0 and the duration, are read.
//
// Times only move forwards here: a time before the latest one counts as the
// latest, so that no interval is negative and T1 never exceeds the duration.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFACTIVITY_H
#define DROVN_OZRA_SAIF_SAIFACTIVITY_H

#include "drovn/OzraRuntime.h"
#include "trace/TraceRecords.h"

#include <cstdint>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// The activity figures of one bit up to some time.
struct SAIFBitFigures {
  /// Time spent at 1.
  uint64_t timeAtOne;
  /// Value changes of the bit.
  uint64_t toggles;
};

/// The values of a model's taps and the activity of each of their bits, fed
/// with trace records through the walk of TraceRecords.h.
class SAIFActivity {
public:
  SAIFActivity() = default;
  /// Room for every tap of \p traceInfo, all bits 0 at time 0.
  explicit SAIFActivity(const OzraModelTraceInfo &traceInfo);

  /// Sets the value of \p tap (in the words of a trace record) without
  /// counting a change: a value that the trace starts with.
  void setValue(uint64_t tap, const uint64_t *value);
  /// Starts counting afresh at \p time: no toggles, no time at 1, every bit
  /// last changed then. The values are kept.
  void restart(uint64_t time);

  /// The time of the records that follow (see the top of this file).
  void openTime(uint64_t time) {
    if (time > now)
      now = time;
  }
  /// The latest time opened.
  uint64_t currentTime() const { return now; }

  /// Takes the records in words[pos, runEnd) as the walk gives them; false
  /// at a malformed record, with \p pos on it.
  bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    const uint64_t numTaps = taps.size();
    const TapSlot *tapTable = taps.data();
    uint64_t *current = values.data();
    while (pos < runEnd) {
      uint64_t tap = words[pos];
      if (tap >= numTaps)
        return false;
      const TapSlot &slot = tapTable[tap];
      if (slot.numWords >= size - pos)
        return false;
      const uint64_t *in = words + pos + 1;
      uint64_t *value = current + slot.firstWord;
      uint64_t last = slot.numWords ? slot.numWords - 1 : 0;
      for (uint64_t w = 0; w < slot.numWords; ++w) {
        uint64_t word = w == last ? in[w] & slot.lastMask : in[w];
        uint64_t changed = word ^ value[w];
        if (!changed)
          continue;
        value[w] = word;
        noteChanges(slot.firstBit + w * 64, changed, word);
      }
      pos += 1 + slot.numWords;
    }
    return true;
  }

  /// The figures of bit \p bit of \p tap up to \p end (not before the
  /// latest time opened).
  SAIFBitFigures figures(uint64_t tap, uint32_t bit, uint64_t end) const {
    const TapSlot &slot = taps[tap];
    const BitActivity &activity = bits[slot.firstBit + bit];
    uint64_t timeAtOne = activity.fallsLessRises;
    if (bitValue(tap, bit))
      timeAtOne += end;
    return SAIFBitFigures{timeAtOne, activity.toggles};
  }
  /// The current value of bit \p bit of \p tap.
  bool bitValue(uint64_t tap, uint32_t bit) const {
    return (values[taps[tap].firstWord + bit / 64] >> (bit % 64)) & 1;
  }
  /// The width of \p tap in bits.
  uint32_t width(uint64_t tap) const { return taps[tap].width; }

private:
  struct TapSlot {
    /// Where the tap's value starts in `values`.
    uint64_t firstWord;
    /// Where the tap's bits start in `bits`.
    uint64_t firstBit;
    /// The bits of the last value word that belong to the value.
    uint64_t lastMask;
    uint32_t numWords;
    uint32_t width;
  };
  struct BitActivity {
    /// The times at which the bit fell less those at which it rose, a start
    /// while at 1 counting as a rise.
    uint64_t fallsLessRises = 0;
    uint64_t toggles = 0;
  };
  static_assert(sizeof(BitActivity) == 16, "the activity of a traced bit");

  /// Counts a change of each bit set in \p changed, of the 64 bits from bit
  /// \p base on, whose new values are \p word.
  void noteChanges(uint64_t base, uint64_t changed, uint64_t word) {
    BitActivity *first = bits.data() + base;
    const uint64_t time = now;
    do {
      unsigned index = unsigned(__builtin_ctzll(changed));
      BitActivity &activity = first[index];
      // All ones when the bit rose: its time is subtracted, else added.
      uint64_t rose = 0 - ((word >> index) & 1);
      activity.fallsLessRises += (time ^ rose) - rose;
      ++activity.toggles;
      changed &= changed - 1;
    } while (changed);
  }

  std::vector<TapSlot> taps;
  std::vector<uint64_t> values;
  std::vector<BitActivity> bits;
  uint64_t now = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFACTIVITY_H
