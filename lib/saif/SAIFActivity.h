//===- SAIFActivity.h - Switching activity of every traced bit --*- C++ -*-===//
//
// What a power tool wants of a run: per bit, how often it toggled and how
// long it was 1. The bits of all taps lie one after the other in lanes of
// 64-bit words (a tap starts where the one before it ends, so a word may
// hold several narrow taps and a tap may straddle two words). A record
// costs a comparison per value word; a word that changed costs a few word
// operations for all its lanes, or for each octet of lanes that changed,
// never a visit of every bit of the signal. Consecutive records of narrow
// taps in one word (the records of a step, tap after tap) are gathered in
// registers and the word updated once, instead of each record waiting for
// the store of the one before.
//
// The words' values lie side by side; their lanes are counted in groups
// (SAIFLaneGroups.h): a word of wide taps as one group of 64 lanes in three
// cache lines, a word that holds narrow taps as eight octets of half a
// cache line each, so that a record of a narrow tap touches half a line of
// counters and finds the beat of its own tap. Besides, per lane, a 64-bit
// toggle count and a sum of times, touched when the group's bytes spill and
// when a change comes off the beat. 8 bytes of toggle count and 8 of sum a
// bit, and 3 of a word group or 5 of an octet (with the interval it keeps
// beside its sums): 19 to 21 bytes a bit, whatever the length of the run.
//
// Where the processor lets evictions overlap, the record loop also evicts
// the words of the buffer from the caches as it reads them, a line once it
// has passed its end (trace/CacheEviction.h): spread over the records, the
// evictions cost a fraction of those of the whole buffer afterwards.
//
// Times only move forwards here: a time before the latest one counts as the
// latest, so that no interval is negative and T1 never exceeds the duration.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFACTIVITY_H
#define DROVN_OZRA_SAIF_SAIFACTIVITY_H

#include "drovn/OzraRuntime.h"
#include "saif/SAIFLaneGroups.h"
#include "trace/CacheEviction.h"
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

  /// Taps of at most this many bits are narrow: the words that hold any of
  /// their lanes are counted in octets.
  static constexpr uint32_t NarrowWidth = 16;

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

  /// The runs of the buffer whose words start at \p words follow: with
  /// \p evict (a processor with CLFLUSHOPT), the lines of those words are
  /// evicted from the caches as the loop passes them. Runs of other words
  /// evict nothing.
  void beginBuffer(const uint64_t *words, bool evict) {
    eviction.begin(words, evict);
  }
  /// The buffer of `beginBuffer`, whose first \p size words are all read:
  /// the lines not yet evicted go now, those of words that no run read (of
  /// a window's end, or after a malformed record) too.
  void endBuffer(uint64_t size) { eviction.end(size); }

  /// Takes the records in words[pos, runEnd) as the walk gives them; false
  /// at a malformed record, with \p pos on it.
  bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    // Only the words of the buffer begun are evicted.
    if (eviction.evicts(words))
      return recordRunEvictingIf<true>(words, pos, runEnd, size);
    return recordRunEvictingIf<false>(words, pos, runEnd, size);
  }

  /// The figures of bit \p bit of \p tap up to \p end (not before the
  /// latest time opened).
  SAIFBitFigures figures(uint64_t tap, uint32_t bit, uint64_t end) const;

  /// The current value of bit \p bit of \p tap.
  bool bitValue(uint64_t tap, uint32_t bit) const {
    uint64_t lane = firstLane(tap) + bit;
    return (values[lane / 64] >> (lane % 64)) & 1;
  }
  /// The width of \p tap in bits.
  uint32_t width(uint64_t tap) const { return widths[tap]; }

private:
  /// What the record loop reads of a tap: for one of at most 64 bits in
  /// one word of lanes (a simple tap), its lanes in that word and the group
  /// that counts them, if there is one; for any other, where the rest is.
  struct TapSlot {
    /// The tap's lanes in the word `where`; 0 for a tap that is not simple.
    uint64_t laneMask;
    /// The word of lanes of a simple tap, the index in `wideTaps` of any
    /// other.
    uint32_t where;
    /// The counters of a simple tap's lanes: the index in `octets` of the
    /// one octet that holds them, or InWordGroup with the index of its
    /// word's group in `wordGroups`, so that a record finds them without
    /// a look at `places`; Spread if its lanes lie in several octets.
    uint32_t counters;
  };
  static constexpr uint32_t InWordGroup = uint32_t(1) << 31;
  static constexpr uint32_t Spread = ~uint32_t(0);
  /// A tap of more than 64 bits, of none, or one that straddles two words
  /// of lanes.
  struct WideTap {
    /// The lane of the tap's bit 0.
    uint64_t firstLane;
    /// The bits of the last value word that belong to the value.
    uint64_t lastMask;
    uint32_t numWords;
  };
  /// The lane of bit 0 of \p tap.
  uint64_t firstLane(uint64_t tap) const {
    const TapSlot &slot = taps[tap];
    if (slot.laneMask)
      return uint64_t(slot.where) * 64 +
             unsigned(__builtin_ctzll(slot.laneMask));
    return wideTaps[slot.where].firstLane;
  }
  /// In `places`: the word is counted in octets, from the index in the
  /// other bits on; otherwise it is the word group of that index.
  static constexpr uint32_t InOctets = uint32_t(1) << 31;

  /// From how many words of lanes on the record loop prefetches.
  static constexpr size_t PrefetchLaneWords = 512;
  /// How far ahead, in words of the buffer, the record loop asks for the
  /// tap slot of a record, and for the value word and counters of one whose
  /// slot it asked for so: 28 and 14 records of up to 64 bits, far enough
  /// for counters that come from memory (many octets), and within the words
  /// that an evicting loop has asked for.
  static constexpr uint64_t SlotPrefetchDistance = 56;
  static constexpr uint64_t PrefetchDistance = 28;

  /// How far ahead an evicting loop asks for the buffer's words: eight
  /// lines. Past the end of the words it asks for nothing that matters.
  static constexpr uint64_t PrefetchLineWords = 64;

  /// recordRun, evicting the lines it has passed (\p Evict) or not.
  template <bool Evict>
  bool recordRunEvictingIf(const uint64_t *words, uint64_t &pos,
                           uint64_t runEnd, uint64_t size) {
    // With many words of lanes, their counters are seldom in the caches:
    // those of the record some words ahead are asked for early.
    if (values.size() > PrefetchLaneWords)
      return recordRunWith<true, Evict>(words, pos, runEnd, size);
    return recordRunWith<false, Evict>(words, pos, runEnd, size);
  }

  /// recordRun, with prefetches or without, evicting or not.
  template <bool Prefetch, bool Evict>
  bool recordRunWith(const uint64_t *words, uint64_t &posRef, uint64_t runEnd,
                     uint64_t size) {
    // Locals: the stores into the counters may alias any member, and the
    // position too.
    const uint64_t numTaps = taps.size();
    const TapSlot *const tapTable = taps.data();
    const WideTap *const wideTaps = this->wideTaps.data();
    Lanes lanes{
        values.data(),    places.data(), wordGroups.data(), octets.data(),
        octetSums.data(), sums.data(),   toggles.data(),    now};
    uint64_t pos = posRef;
    bool wellFormed = true;
    // A copy in a register for the run.
    LineEvictor<true> lines = eviction.lines();
    PendingWord pending;
    while (pos < runEnd) {
      // The lines the loop has passed go (a narrow record ends at most
      // one), and the words eight lines on are asked for: the evicted
      // buffer comes from memory, and the processor's own look-ahead falls
      // behind the evictions.
      if (Evict) {
        lines.evictBefore(words + pos);
        __builtin_prefetch(words + pos + PrefetchLineWords);
      }
      if (Prefetch && size - pos > SlotPrefetchDistance) {
        uint64_t further = words[pos + SlotPrefetchDistance];
        if (further < numTaps)
          __builtin_prefetch(&tapTable[further]);
        uint64_t ahead = words[pos + PrefetchDistance];
        if (ahead < numTaps)
          lanes.prefetch(tapTable[ahead]);
      }
      uint64_t tap = words[pos];
      if (tap >= numTaps) {
        wellFormed = false;
        break;
      }
      const TapSlot &slot = tapTable[tap];
      if (LLVM_LIKELY(slot.laneMask)) {
        if (size - pos < 2) {
          wellFormed = false;
          break;
        }
        uint64_t mask = slot.laneMask;
        unsigned shift = unsigned(__builtin_ctzll(mask));
        uint64_t bits = (words[pos + 1] << shift) & mask;
        pos += 2;
        // Another lane of the pending word: only gathered, in registers.
        if (slot.where == pending.word && !(mask & pending.mask)) {
          pending.add(bits, mask, slot.counters);
          continue;
        }
        lanes.take(pending);
        pending = PendingWord{slot.where, bits, mask, slot.counters};
        continue;
      }
      // A wide tap may take lanes of the pending word.
      lanes.take(pending);
      pending = PendingWord();
      const WideTap &wide = wideTaps[slot.where];
      if (wide.numWords >= size - pos) {
        wellFormed = false;
        break;
      }
      const uint64_t *in = words + pos + 1;
      uint64_t lane = wide.firstLane;
      if (wide.numWords) {
        uint32_t last = wide.numWords - 1;
        for (uint32_t w = 0; w < last; ++w, lane += 64)
          lanes.takeWord(lane, in[w], ~uint64_t(0));
        lanes.takeWord(lane, in[last] & wide.lastMask, wide.lastMask);
      }
      pos += 1 + wide.numWords;
    }
    lanes.take(pending);
    if (Evict)
      eviction.lines() = lines;
    posRef = pos;
    return wellFormed;
  }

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

  /// The lanes of one word of lanes that consecutive records of simple taps
  /// set, gathered in registers before one update of the word and its
  /// counters: records of a run share one time, so lanes that no two of
  /// them set count as if each record had been taken alone (a record of a
  /// lane already gathered takes the gathered ones first).
  struct PendingWord {
    /// The word of lanes; NoWord with none gathered.
    uint64_t word = NoWord;
    /// The gathered lanes' new values, within `mask`.
    uint64_t bits = 0;
    uint64_t mask = 0;
    /// The counters of the records' slots if they all name the same, Spread
    /// otherwise (see TapSlot).
    uint32_t counters = Spread;

    static constexpr uint64_t NoWord = ~uint64_t(0);

    LLVM_ATTRIBUTE_ALWAYS_INLINE void add(uint64_t moreBits, uint64_t moreMask,
                                          uint32_t moreCounters) {
      bits |= moreBits;
      mask |= moreMask;
      if (moreCounters != counters)
        counters = Spread;
    }
  };

  /// The record loop's view of the words of lanes, in registers.
  struct Lanes {
    uint64_t *values;
    const uint32_t *places;
    SAIFWordGroup *wordGroups;
    SAIFOctetGroup *octets;
    SAIFOctetSums *octetSums;
    uint64_t *sums;
    uint64_t *toggles;
    uint64_t now;

    /// Asks for the value word and the counters that a change of \p slot
    /// touches first, when it is a simple tap. The sums, touched only off
    /// the beat, are not asked for: where there are many octets, their
    /// lines would push the octets' first lines out of the caches.
    void prefetch(const TapSlot &slot) const {
      if (!slot.laneMask)
        return;
      __builtin_prefetch(&values[slot.where], 1);
      uint32_t counters = slot.counters;
      if (!(counters & InWordGroup)) {
        __builtin_prefetch(&octets[counters], 1);
        return;
      }
      if (counters == Spread)
        return;
      const SAIFWordGroup &group = wordGroups[counters & ~InWordGroup];
      __builtin_prefetch(&group.times, 1);
      __builtin_prefetch(&group.toggleBytes, 1);
      __builtin_prefetch(&group.intervalBytes, 1);
    }
    /// Takes the lanes gathered in \p pending, if any.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void take(const PendingWord &pending) {
      if (pending.word == PendingWord::NoWord)
        return;
      uint32_t counters = pending.counters;
      if (!(counters & InWordGroup))
        takeOctetBits(pending.word, counters,
                      unsigned(__builtin_ctzll(pending.mask)) & ~7u,
                      pending.bits, pending.mask);
      else if (LLVM_LIKELY(counters != Spread))
        takeGroupBits(pending.word, counters & ~InWordGroup, pending.bits,
                      pending.mask);
      else
        takeBits(pending.word, pending.bits, pending.mask);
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
    /// Sets the lanes \p mask of word \p word to \p bits and, if any of
    /// them changed, calls \p count(changed, old) with those lanes and the
    /// word's value before. The callers' lambdas are marked always_inline:
    /// in a loop this large the compiler would call them otherwise.
    template <class Count>
    LLVM_ATTRIBUTE_ALWAYS_INLINE void setLanes(uint64_t word, uint64_t bits,
                                               uint64_t mask, Count count) {
      uint64_t old = values[word];
      uint64_t changed = (old & mask) ^ bits;
      if (!changed)
        return;
      values[word] = old ^ changed;
      count(changed, old);
    }
    /// Counts the change of the lanes \p changed of octet \p octet, whose
    /// first lane is \p firstLane and whose value was \p old.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void countOctet(uint32_t octet,
                                                 uint64_t firstLane,
                                                 uint64_t changed,
                                                 uint64_t old) {
      SAIFOctetSums &cold = octetSums[octet];
      SAIFGroupCounting<SAIFOctetGroup>::countChange(
          octets[octet], cold.sums, cold.lastReanchor, toggles, firstLane,
          changed, old, now);
    }
    /// takeBits for lanes that lie in octet \p octet, from lane \p shift of
    /// word \p word on.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void
    takeOctetBits(uint64_t word, uint32_t octet, unsigned shift, uint64_t bits,
                  uint64_t mask) {
      setLanes(
          word, bits, mask,
          [&](uint64_t changed, uint64_t old) __attribute__((always_inline)) {
            countOctet(octet, word * 64 + shift, changed >> shift,
                       (old >> shift) & 0xFF);
          });
    }
    /// takeBits for the lanes of word \p word, counted by word group
    /// \p group.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void
    takeGroupBits(uint64_t word, uint32_t group, uint64_t bits, uint64_t mask) {
      setLanes(
          word, bits, mask,
          [&](uint64_t changed, uint64_t old) __attribute__((always_inline)) {
            SAIFWordGroup &counters = wordGroups[group];
            SAIFGroupCounting<SAIFWordGroup>::countChange(
                counters, sums + uint64_t(group) * 64, counters.lastReanchor,
                toggles, word * 64, changed, old, now);
          });
    }
    /// Sets the lanes \p mask of word \p word to \p bits, counting the
    /// lanes that change.
    LLVM_ATTRIBUTE_ALWAYS_INLINE void takeBits(uint64_t word, uint64_t bits,
                                               uint64_t mask) {
      uint32_t place = places[word];
      if (!(place & InOctets))
        return takeGroupBits(word, place, bits, mask);
      // Each octet with a lane that changed: one for a narrow tap that does
      // not straddle two.
      uint32_t firstOctet = place & ~InOctets;
      setLanes(
          word, bits, mask,
          [&](uint64_t changed, uint64_t old) __attribute__((always_inline)) {
            do {
              unsigned shift = unsigned(__builtin_ctzll(changed)) & ~7u;
              uint64_t octetChanged = (changed >> shift) & 0xFF;
              changed &= ~(uint64_t(0xFF) << shift);
              countOctet(firstOctet + shift / 8, word * 64 + shift,
                         octetChanged, (old >> shift) & 0xFF);
            } while (changed);
          });
    }
  };

  std::vector<TapSlot> taps;
  std::vector<WideTap> wideTaps;
  std::vector<uint32_t> widths;
  /// The current value of every word of lanes.
  std::vector<uint64_t> values;
  /// Per word of lanes, where its counters are (see `InOctets`).
  std::vector<uint32_t> places;
  std::vector<SAIFWordGroup> wordGroups;
  std::vector<SAIFOctetGroup> octets;
  /// The sums of the octets' lanes, one SAIFOctetSums per octet.
  std::vector<SAIFOctetSums> octetSums;
  /// The sums of the time at 1 of the lanes of every word group, 64 per
  /// group (see SAIFLaneGroups.h).
  std::vector<uint64_t> sums;
  /// The toggle counts of every lane, up to the last spill of its bytes.
  std::vector<uint64_t> toggles;
  uint64_t now = 0;
  /// The lines of the buffer's words that are evicted as they are read.
  BufferLineEviction eviction;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFACTIVITY_H
