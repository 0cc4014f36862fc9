//===- SAIFActivity.h - Switching activity of every traced bit --*- C++ -*-===//
//
// What a power tool wants of a run: per bit, how often it toggled and how
// long it was 1. The bits of all taps lie one after the other in lanes of
// 64-bit words (a tap starts where the one before it ends, so a word may
// hold several narrow taps and a tap may straddle two words). A record
// costs a comparison per value word; a word that changed costs a few word
// operations for all its lanes, or a few per lane that changed, never a
// visit of every bit of the signal.
//
// Per word of lanes the worker keeps its value and:
//  - the toggle count of each lane in 64 bit planes (see SAIFBitPlanes.h):
//    a change adds one to the lanes that changed, a carry rippling up as
//    far as some lane carries;
//  - the time at 1, as `anchor`, the time up to which the word's lanes have
//    been accounted, and per lane a sum, modulo 2^64, so that a lane's time
//    at 1 up to a time is its sum, plus the intervals of `unit` counted for
//    it, plus the time since the anchor if it is 1. Most words change at
//    regular times (every clock edge): when a word changes one `unit` after
//    its anchor, the lanes that were 1 count one more interval (16 bit
//    planes, carried into the sums when they wrap) and the anchor moves on.
//    At any other time, when few lanes changed, each corrects its own sum
//    by the time since the anchor, which stays: a rising lane subtracts
//    it, a falling one adds it. Otherwise (or after many such changes) the
//    anchor moves on, the lanes at 1 adding the interval to their sums; two
//    such intervals of the same length in a row make it the unit, the
//    intervals counted so far going into the sums.
// 8 bytes of toggle planes, 2 of interval planes and 8 of sum a bit, and
// 72 bytes a word (its value, its times, and the padding that starts its
// counters on a cache line): about 19 bytes a bit, whatever the length of
// the run.
//
// Times only move forwards here: a time before the latest one counts as the
// latest, so that no interval is negative and T1 never exceeds the duration.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFACTIVITY_H
#define DROVN_OZRA_SAIF_SAIFACTIVITY_H

#include "drovn/OzraRuntime.h"
#include "saif/SAIFBitPlanes.h"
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
  bool recordRun(const uint64_t *words, uint64_t &posRef, uint64_t runEnd,
                 uint64_t size) {
    // Locals: the stores into the counters may alias any member, and the
    // position too.
    const uint64_t numTaps = taps.size();
    const TapSlot *const tapTable = taps.data();
    Lanes lanes{values.data(), counts.data(), sums.data(), now};
    // With many words of lanes, their counters are seldom in the caches:
    // those of the record some words ahead are asked for early.
    const bool prefetch = values.size() > PrefetchLaneWords;
    uint64_t pos = posRef;
    bool wellFormed = true;
    while (pos < runEnd) {
      if (prefetch && size - pos > PrefetchDistance) {
        uint64_t ahead = words[pos + PrefetchDistance];
        if (ahead < numTaps)
          lanes.prefetch(tapTable[ahead].firstLane);
      }
      uint64_t tap = words[pos];
      if (tap >= numTaps) {
        wellFormed = false;
        break;
      }
      const TapSlot &slot = tapTable[tap];
      if (slot.numWords >= size - pos) {
        wellFormed = false;
        break;
      }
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
    lanes.flushToggles();
    posRef = pos;
    return wellFormed;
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
  /// Bit planes of the intervals of `unit` that a lane was 1.
  static constexpr unsigned IntervalPlanes = 16;
  /// The counters of the 64 lanes of one word (see the top of this file).
  /// In cache lines: the first holds what every change reads and the
  /// lowest planes of the toggle counts.
  struct alignas(64) LaneCounts {
    /// The time up to which the word's lanes are accounted.
    uint64_t anchor = 0;
    /// The interval that `intervals` counts; none (0) at first.
    uint64_t unit = 0;
    /// Changes since the anchor at other times than one unit after it.
    uint64_t offBeat = 0;
    /// The interval of the last move of the anchor other than by a unit,
    /// when no unit came since; 0 otherwise.
    uint64_t lastReanchor = 0;
    /// Plane j: bit j of each lane's number of changes.
    uint64_t toggles[64] = {};
    /// Plane j: bit j of each lane's number of intervals of `unit` at 1.
    uint64_t intervals[IntervalPlanes] = {};
  };

  /// From how many words of lanes on the record loop prefetches.
  static constexpr size_t PrefetchLaneWords = 512;
  /// How far ahead, in words of the buffer: eight records of up to 64 bits.
  static constexpr uint64_t PrefetchDistance = 16;
  /// Planes of a count that every addition passes through; beyond them the
  /// carry goes on only when some lane still carries.
  static constexpr unsigned FixedPlanes = 4;
  /// A change off the beat of at most this many lanes corrects their sums;
  /// one of more lanes moves the anchor.
  static constexpr unsigned FewLanes = 8;
  /// Changes off the beat after which the anchor moves on anyway, so that
  /// a word that missed a beat comes back to it.
  static constexpr uint64_t OffBeatLimit = 32;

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
    uint64_t *sums;
    uint64_t now;
    /// The word that changed last, its value, and the lanes of it that
    /// changed since its toggle counts were last added to. Records of
    /// narrow taps that share a word come one after the other: they find
    /// its value here rather than wait for it in memory, and add their
    /// toggles all at once.
    uint64_t lastWord = ~uint64_t(0);
    uint64_t lastValue = 0;
    uint64_t pendingToggles = 0;
    /// Whether the anchor of `lastWord` is the time of the records.
    bool lastAnchoredNow = false;

    /// Asks for the counters that a change from lane \p lane on touches
    /// first (the sums, touched less often, are not asked for: that costs
    /// more than it saves).
    void prefetch(uint64_t lane) const {
      uint64_t word = lane / 64;
      __builtin_prefetch(&values[word], 1);
      __builtin_prefetch(&counts[word].anchor, 1);
    }
    /// Takes a record's value word \p bits (within \p mask) for the lanes
    /// from \p lane on (splitAtLane, spelled out so that it is inlined).
    LLVM_ATTRIBUTE_ALWAYS_INLINE void takeWord(uint64_t lane, uint64_t bits,
                                               uint64_t mask) {
      uint64_t word = lane / 64;
      unsigned shift = unsigned(lane % 64);
      takeBits(word, bits << shift, mask << shift);
      if (shift && (mask >> (64 - shift)))
        takeBits(word + 1, bits >> (64 - shift), mask >> (64 - shift));
    }
    /// Sets the lanes \p mask of word \p word to \p bits, counting the
    /// lanes that change.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void takeBits(uint64_t word, uint64_t bits,
                                               uint64_t mask) {
      uint64_t old;
      if (word == lastWord)
        old = lastValue;
      else
        old = values[word];
      uint64_t changed = (old & mask) ^ bits;
      if (!changed)
        return;
      uint64_t value = old ^ changed;
      values[word] = value;
      // The time of a word whose anchor a record of this run moved on to
      // now is accounted already.
      if (word != lastWord || !lastAnchoredNow) {
        LaneCounts &laneCounts = counts[word];
        uint64_t since = now - laneCounts.anchor;
        if (since)
          accountTime(laneCounts, sums + word * 64, changed, old, since, now);
        lastAnchoredNow = laneCounts.anchor == now;
      }
      // A lane counts once in the pending toggles: one that changes again
      // adds those first.
      if (word != lastWord || (pendingToggles & changed)) {
        flushToggles();
        lastWord = word;
      }
      lastValue = value;
      pendingToggles |= changed;
    }
    /// Adds the pending toggles to the counts of their word.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void flushToggles() {
      if (pendingToggles)
        addToggles(counts[lastWord].toggles, pendingToggles);
      pendingToggles = 0;
    }
  };

  /// Accounts the time of a change at \p now, \p since after the anchor,
  /// of the lanes \p changed of a word whose value was \p old; \p sums are
  /// its lanes' sums.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void
  accountTime(LaneCounts &laneCounts, uint64_t *sums, uint64_t changed,
              uint64_t old, uint64_t since, uint64_t now) {
    if (since == laneCounts.unit) {
      laneCounts.anchor = now;
      laneCounts.offBeat = 0;
      laneCounts.lastReanchor = 0;
      uint64_t wrapped = addOneToLanes<2 * FixedPlanes, IntervalPlanes>(
          laneCounts.intervals, old);
      if (LLVM_UNLIKELY(wrapped))
        addToSums(sums, wrapped, laneCounts.unit << IntervalPlanes);
      return;
    }
    if (atMostLanes<FewLanes>(changed) && laneCounts.offBeat < OffBeatLimit) {
      ++laneCounts.offBeat;
      // Each lane that changed had the other value since the anchor: a
      // rising one subtracts the time, a falling one adds it.
      for (; changed; changed &= changed - 1) {
        unsigned lane = unsigned(__builtin_ctzll(changed));
        uint64_t rose = ((old >> lane) & 1) - 1;
        sums[lane] += (since ^ rose) - rose;
      }
      return;
    }
    reanchor(laneCounts, sums, old, since, now);
  }
  /// Whether \p lanes has at most \p N lanes: a few word operations,
  /// where a population count without a processor instruction for it
  /// would cost more.
  template <unsigned N>
  LLVM_ATTRIBUTE_ALWAYS_INLINE static bool atMostLanes(uint64_t lanes) {
#pragma GCC unroll 8
    for (unsigned i = 0; i < N; ++i)
      lanes &= lanes - 1;
    return lanes == 0;
  }
  /// Adds one to the toggle counts \p toggles of the lanes \p changed: with
  /// many lanes the carry passes more planes, which then go without a
  /// branch.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void addToggles(uint64_t *toggles,
                                                      uint64_t changed) {
    if (atMostLanes<2>(changed))
      addOneToLanes<FixedPlanes, 64>(toggles, changed);
    else
      addOneToLanes<2 * FixedPlanes, 64>(toggles, changed);
  }
  /// Adds \p amount to the sums \p sums of the lanes \p lanes.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void
  addToSums(uint64_t *sums, uint64_t lanes, uint64_t amount) {
    for (; lanes; lanes &= lanes - 1)
      sums[__builtin_ctzll(lanes)] += amount;
  }
  /// Moves the anchor of a word on to \p now: the lanes at 1 in \p old add
  /// \p since to their sums. The second such interval in a row of the same
  /// length becomes the unit (and the first one after a restart), the
  /// intervals counted so far going into the sums.
  static void reanchor(LaneCounts &laneCounts, uint64_t *sums, uint64_t old,
                       uint64_t since, uint64_t now);

  std::vector<TapSlot> taps;
  /// The current value of every word of lanes.
  std::vector<uint64_t> values;
  std::vector<LaneCounts> counts;
  /// The sums of the time at 1 of every lane (see the top of this file).
  std::vector<uint64_t> sums;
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
  uint64_t intervals[64];
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFACTIVITY_H
