//===- SAIFActivity.h - Switching activity of every traced bit --*- C++ -*-===//
//
// What a power tool wants of a run: per bit, how often it toggled and how
// long it was 1. The bits of all taps lie one after the other in lanes of
// 64-bit words (a tap starts where the one before it ends, so a word may
// hold several narrow taps and a tap may straddle two words). Per word of
// lanes the worker keeps the current value, the time of its last change and
// two bit-sliced counters of 64 planes each: plane j holds bit j of every
// lane's toggle count, and of every lane's time at 1 up to the word's last
// change (8 + 8 + 1024 bytes a word, about 16 bytes a bit, whatever the
// length of the run).
//
// A record costs a comparison per value word. A word that changed adds one
// to the toggle count of the lanes that changed (a carry rippling up the
// planes, as far as some lane carries: a few planes) and, when time has
// passed since its last change, that time to the time at 1 of the lanes
// that were 1 meanwhile (a ripple-carry addition of one number to all of
// them at once: one step per bit of the number, from its lowest set bit).
// So the work is per changed word, with a few word operations for all its
// lanes, not per bit of the signal nor per changed bit; only the figures
// of the file, read rarely, take a lane's bits out of the planes.
//
// Times only move forwards here: a time before the latest one counts as the
// latest, so that no interval is negative and T1 never exceeds the duration.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFACTIVITY_H
#define DROVN_OZRA_SAIF_SAIFACTIVITY_H

#include "drovn/OzraRuntime.h"
#include "trace/TraceRecords.h"

#include "llvm/Support/Compiler.h"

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
    // Locals: the stores into the counters may alias any member.
    const uint64_t numTaps = taps.size();
    const TapSlot *const tapTable = taps.data();
    const Lanes lanes{values.data(), counts.data(), now};
    // With many words of lanes, their counters are seldom in the caches:
    // those of the record some words ahead are asked for early.
    const bool prefetch = values.size() > PrefetchLaneWords;
    while (pos < runEnd) {
      if (prefetch && size - pos > PrefetchDistance) {
        uint64_t ahead = words[pos + PrefetchDistance];
        if (ahead < numTaps)
          lanes.prefetch(tapTable[ahead].firstLane / 64);
      }
      uint64_t tap = words[pos];
      if (tap >= numTaps)
        return false;
      const TapSlot &slot = tapTable[tap];
      if (slot.numWords >= size - pos)
        return false;
      const uint64_t *in = words + pos + 1;
      uint64_t lane = slot.firstLane;
      if (LLVM_LIKELY(slot.numWords == 1)) {
        lanes.takeWord(lane, in[0] & slot.lastMask, slot.lastMask);
      } else if (slot.numWords) {
        uint32_t last = slot.numWords - 1;
        for (uint32_t w = 0; w < last; ++w, lane += 64)
          lanes.takeWord(lane, in[w], ~uint64_t(0));
        lanes.takeWord(lane, in[last] & slot.lastMask, slot.lastMask);
      }
      pos += 1 + slot.numWords;
    }
    return true;
  }

  class Reader;

  /// The current value of bit \p bit of \p tap.
  bool bitValue(uint64_t tap, uint32_t bit) const {
    uint64_t lane = taps[tap].firstLane + bit;
    return (values[lane / 64] >> (lane % 64)) & 1;
  }
  /// The width of \p tap in bits.
  uint32_t width(uint64_t tap) const { return taps[tap].width; }

private:
  struct TapSlot {
    /// The bits of the last value word that belong to the value.
    uint64_t lastMask;
    /// The lane of the tap's bit 0.
    uint64_t firstLane;
    uint32_t numWords;
    uint32_t width;
  };
  /// The counters of the 64 lanes of one word, bit-sliced.
  struct LaneCounts {
    /// The time up to which `timeAtOne` counts.
    uint64_t lastChange = 0;
    /// Plane j: bit j of each lane's number of changes.
    uint64_t toggles[64] = {};
    /// Plane j: bit j of each lane's time at 1 up to `lastChange`.
    uint64_t timeAtOne[64] = {};
  };

  /// From how many words of lanes on the record loop prefetches.
  static constexpr size_t PrefetchLaneWords = 512;
  /// How far ahead, in words of the buffer: eight records of up to 64 bits.
  static constexpr uint64_t PrefetchDistance = 16;
  /// Planes of a toggle count that every change passes through; beyond
  /// them the carry goes on only when some lane still carries.
  static constexpr unsigned ToggleFixedPlanes = 4;

  /// Splits the 64 bits \p bits (within \p mask) of a value word that
  /// goes to the lanes from \p lane on into the one or two words of lanes
  /// it straddles: \p take(word, bits, mask) for each.
  template <class Take>
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void
  splitAtLane(uint64_t lane, uint64_t bits, uint64_t mask, Take take) {
    uint64_t word = lane / 64;
    unsigned shift = unsigned(lane % 64);
    take(word, bits << shift, mask << shift);
    if (shift && (mask >> (64 - shift)))
      take(word + 1, bits >> (64 - shift), mask >> (64 - shift));
  }

  /// The record loop's view of the words of lanes, in registers.
  struct Lanes {
    uint64_t *values;
    LaneCounts *counts;
    uint64_t now;

    /// Asks for the counters of word \p word that a change touches first.
    void prefetch(uint64_t word) const {
      __builtin_prefetch(&values[word], 1);
      __builtin_prefetch(&counts[word].toggles[0], 1);
      __builtin_prefetch(&counts[word].timeAtOne[8], 1);
    }
    /// Takes a record's value word \p bits (within \p mask) for the lanes
    /// from \p lane on.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void takeWord(uint64_t lane, uint64_t bits,
                                               uint64_t mask) const {
      splitAtLane(lane, bits, mask,
                  [this](uint64_t word, uint64_t b, uint64_t m) {
                    takeBits(word, b, m);
                  });
    }
    /// Sets the lanes \p mask of word \p word to \p bits, counting the
    /// lanes that change.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void takeBits(uint64_t word, uint64_t bits,
                                               uint64_t mask) const {
      uint64_t old = values[word];
      uint64_t changed = (old & mask) ^ bits;
      if (!changed)
        return;
      values[word] = old ^ changed;
      noteChanges(counts[word], changed, old, now);
    }
  };

  /// Counts a change at \p now of the lanes \p changed of a word whose
  /// value was \p old since `laneCounts.lastChange`.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void noteChanges(LaneCounts &laneCounts,
                                                       uint64_t changed,
                                                       uint64_t old,
                                                       uint64_t now) {
    uint64_t since = now - laneCounts.lastChange;
    if (since) {
      laneCounts.lastChange = now;
      if (old)
        addToLanes(laneCounts.timeAtOne, old, since);
    }
    // Plus one in every lane of `changed`: the low planes without a branch,
    // the others while a lane carries.
    uint64_t carry = changed;
    for (unsigned j = 0; j < ToggleFixedPlanes; ++j) {
      uint64_t plane = laneCounts.toggles[j];
      laneCounts.toggles[j] = plane ^ carry;
      carry &= plane;
    }
    for (unsigned j = ToggleFixedPlanes; carry && j < 64; ++j) {
      uint64_t plane = laneCounts.toggles[j];
      laneCounts.toggles[j] = plane ^ carry;
      carry &= plane;
    }
  }
  /// Adds \p amount (not 0) to the counter of each lane of \p lanes in the
  /// planes \p planes.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void
  addToLanes(uint64_t *planes, uint64_t lanes, uint64_t amount) {
    unsigned j = unsigned(__builtin_ctzll(amount));
    amount >>= j;
    uint64_t carry = 0;
    // A full adder per bit of the amount; the amount fits above plane j, so
    // j stays below 64.
    for (; amount; ++j, amount >>= 1) {
      uint64_t add = lanes & (0 - (amount & 1));
      uint64_t plane = planes[j];
      uint64_t sum = plane ^ add;
      planes[j] = sum ^ carry;
      carry = (plane & add) | (sum & carry);
    }
    // Then the carry alone, as far as it goes.
    for (; carry && j < 64; ++j) {
      uint64_t plane = planes[j];
      planes[j] = plane ^ carry;
      carry &= plane;
    }
  }

  std::vector<TapSlot> taps;
  /// The current value of every word of lanes.
  std::vector<uint64_t> values;
  std::vector<LaneCounts> counts;
  uint64_t now = 0;
};

/// Reads the figures of bits one after the other, as a file lists them:
/// the counters of a word of lanes are taken out of their planes once for
/// all its 64 lanes (a bit-matrix transposition), when a bit of another
/// word is asked for.
class SAIFActivity::Reader {
public:
  explicit Reader(const SAIFActivity &activity) : activity(activity) {}

  /// The figures of bit \p bit of \p tap up to \p end (not before the
  /// latest time opened).
  SAIFBitFigures figures(uint64_t tap, uint32_t bit, uint64_t end);

private:
  const SAIFActivity &activity;
  /// The word of lanes whose counters are below; none at first.
  uint64_t word = ~uint64_t(0);
  uint64_t toggles[64];
  uint64_t timeAtOne[64];
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFACTIVITY_H
