//===- SAIFLaneGroups.h - The activity of a group of lanes ------*- C++ -*-===//
//
// The lanes of the traced bits (see SAIFActivity.h) are counted in groups
// that share one time anchor: the 64 lanes of a word whose taps are wide,
// or 8 lanes (an octet) where narrow taps lie, so that each narrow tap has
// an anchor of its own, and one that changes at regular times finds its
// beat even where its neighbours change at other times.
//
// A group keeps the time up to which its lanes are accounted (`anchor`),
// and per lane a recent toggle count and a count of intervals of `unit` at
// 1, a byte each (SAIFByteCounters.h); per lane a 64-bit toggle count and
// a sum (beside the octets, or beside the word groups), modulo 2^64, such
// that a lane's time at 1 up to a time is its sum, plus its intervals times
// the unit, plus the time since the anchor if it is 1:
//  - a change adds one to the toggle bytes of the lanes that changed; after
//    255 changes of the group its bytes spill into the 64-bit counts and
//    sums;
//  - when a group changes one `unit` after its anchor, the lanes that were
//    1 count one more interval in their bytes and the anchor moves on. Before
//    that, when few lanes changed, each corrects its own sum by the time since
//    the anchor, which stays: a rising lane subtracts it, a falling one adds
//    it. Otherwise (later, or after many such changes) the anchor moves on, the
//    lanes at 1 adding the interval to their sums; two such intervals of the
//    same length in a row make it the unit, the intervals counted so far going
//    into the sums.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFLANEGROUPS_H
#define DROVN_OZRA_SAIF_SAIFLANEGROUPS_H

#include "saif/SAIFByteCounters.h"

#include "llvm/Support/Compiler.h"

#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// The times and addition counts that every kind of group keeps, and
/// touches at every change: 16 bytes.
struct SAIFGroupTimes {
  /// The time up to which the group's lanes are accounted.
  uint64_t anchor = 0;
  /// The interval that the interval bytes count; none (0) at first. An
  /// interval of 2^32 or more is never one: the changes of a group that
  /// changes so seldom move its anchor each time.
  uint32_t unit = 0;
  /// Changes since the anchor at other times than one unit after it.
  uint8_t offBeat = 0;
  /// Changes counted since the bytes spilled: a change adds at most one to
  /// each byte.
  uint8_t changes = 0;
  /// Whether the anchor moved other than by a unit since the last unit;
  /// the interval of that move is kept with the sums (`lastReanchor`),
  /// where only such a move touches it.
  bool reanchored = false;
};

/// The 64 lanes of a word of wide taps, in three cache lines: the times,
/// the toggle bytes, the interval bytes.
struct alignas(64) SAIFWordGroup {
  static constexpr unsigned NumLanes = 64;
  SAIFGroupTimes times;
  /// The interval of the last move of the anchor other than by a unit.
  uint64_t lastReanchor = 0;
  alignas(64) uint64_t toggleBytes[8] = {};
  uint64_t intervalBytes[8] = {};

  LLVM_ATTRIBUTE_ALWAYS_INLINE void addToggles(uint64_t lanes) {
    addOneToBytes(toggleBytes, lanes);
  }
  LLVM_ATTRIBUTE_ALWAYS_INLINE void addIntervals(uint64_t lanes) {
    addOneToBytes(intervalBytes, lanes);
  }
  uint64_t toggleCount(unsigned lane) const {
    return byteCount(toggleBytes, lane);
  }
  uint64_t intervalCount(unsigned lane) const {
    return byteCount(intervalBytes, lane);
  }
  void clearToggles() {
    for (uint64_t &bytes : toggleBytes)
      bytes = 0;
  }
  void clearIntervals() {
    for (uint64_t &bytes : intervalBytes)
      bytes = 0;
  }
};

/// The 8 lanes of an octet of narrow taps: what every change touches, in
/// half a cache line, so that many octets take few lines. Their sums, which
/// only a change off the beat touches, lie apart (SAIFOctetSums).
struct alignas(32) SAIFOctetGroup {
  static constexpr unsigned NumLanes = 8;
  SAIFGroupTimes times;
  uint64_t toggleBytes = 0;
  uint64_t intervalBytes = 0;

  LLVM_ATTRIBUTE_ALWAYS_INLINE void addToggles(uint64_t lanes) {
    toggleBytes += SpreadBits.spread[lanes];
  }
  LLVM_ATTRIBUTE_ALWAYS_INLINE void addIntervals(uint64_t lanes) {
    intervalBytes += SpreadBits.spread[lanes];
  }
  uint64_t toggleCount(unsigned lane) const {
    return byteCount(&toggleBytes, lane);
  }
  uint64_t intervalCount(unsigned lane) const {
    return byteCount(&intervalBytes, lane);
  }
  void clearToggles() { toggleBytes = 0; }
  void clearIntervals() { intervalBytes = 0; }
};

/// The sums of the 8 lanes of an octet, and the interval of its anchor's
/// last move other than by a unit.
struct SAIFOctetSums {
  uint64_t sums[8] = {};
  uint64_t lastReanchor = 0;
};

// The memory of a traced bit: 3 bytes of its word group or 4 of its octet
// and 9 of the octet's sums, 8 of its toggle count, and for a word's lanes
// 8 of sum beside the groups.
static_assert(sizeof(SAIFWordGroup) == 3 * 64, "a word group is 3 lines");
static_assert(sizeof(SAIFOctetGroup) == 32, "an octet is half a line");
static_assert(sizeof(SAIFOctetSums) == 72, "an octet's sums are 9 words");

/// The counting of changes, the same for both kinds of group: \p sums and
/// \p toggles are those of the group's lanes.
template <class Group> class SAIFGroupCounting {
public:
  /// A change off the beat of at most this many lanes corrects their sums;
  /// one of more lanes moves the anchor.
  static constexpr unsigned FewLanes = 8;
  /// Changes off the beat after which the anchor moves on anyway, so that
  /// a group that missed a beat comes back to it.
  static constexpr uint32_t OffBeatLimit = 32;

  /// Counts the change at \p now of the lanes \p changed, not empty, of
  /// \p group, whose value was \p old; \p sums are the sums of the
  /// group's lanes, \p lastReanchor the group's, and their toggle counts
  /// those from \p firstLane on in \p toggles.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void
  countChange(Group &group, uint64_t *sums, uint64_t &lastReanchor,
              uint64_t *toggles, uint64_t firstLane, uint64_t changed,
              uint64_t old, uint64_t now) {
    if (group.times.anchor != now)
      accountTime(group, sums, lastReanchor, changed, old,
                  now - group.times.anchor, now);
    group.addToggles(changed);
    if (LLVM_UNLIKELY(++group.times.changes == ByteCounterLimit))
      spill(group, sums, toggles + firstLane);
  }

  /// Starts \p group afresh at \p time: no counts; the first change off the
  /// anchor takes its interval as the unit.
  static void restart(Group &group, uint64_t time) {
    group = Group();
    group.times.anchor = time;
    group.times.offBeat = OffBeatLimit;
  }

  /// The figures of lane \p lane of \p group, whose value is \p value, up
  /// to \p end, with the lane's \p sum and \p toggles.
  static void figures(const Group &group, unsigned lane, bool value,
                      uint64_t end, uint64_t sum, uint64_t toggles,
                      uint64_t &timeAtOne, uint64_t &toggleCount) {
    timeAtOne = sum + group.intervalCount(lane) * group.times.unit;
    // The time since the anchor, at the value the lane has had since.
    if (value && end > group.times.anchor)
      timeAtOne += end - group.times.anchor;
    toggleCount = toggles + group.toggleCount(lane);
  }

private:
  /// Accounts the time of a change \p since after the anchor.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static void
  accountTime(Group &group, uint64_t *sums, uint64_t &lastReanchor,
              uint64_t changed, uint64_t old, uint64_t since, uint64_t now) {
    SAIFGroupTimes &times = group.times;
    if (since == times.unit) {
      times.anchor = now;
      times.offBeat = 0;
      times.reanchored = false;
      if (!old)
        return;
      group.addIntervals(old);
      return;
    }
    // A change after the next beat moves the anchor on: the beat was missed,
    // and with the anchor left behind no later change would be on a beat.
    if (since < times.unit && atMostFewLanes(changed) &&
        times.offBeat < OffBeatLimit) {
      ++times.offBeat;
      // Each lane that changed had the other value since the anchor: a
      // rising one subtracts the time, a falling one adds it.
      for (; changed; changed &= changed - 1) {
        unsigned lane = unsigned(__builtin_ctzll(changed));
        uint64_t rose = ((old >> lane) & 1) - 1;
        sums[lane] += (since ^ rose) - rose;
      }
      return;
    }
    reanchor(group, sums, lastReanchor, old, since, now);
  }
  /// Whether \p lanes has at most FewLanes lanes: a few word operations,
  /// where a population count without a processor instruction for it
  /// would cost more. An octet has no more.
  LLVM_ATTRIBUTE_ALWAYS_INLINE static bool atMostFewLanes(uint64_t lanes) {
    if (Group::NumLanes <= FewLanes)
      return true;
#pragma GCC unroll 8
    for (unsigned i = 0; i < FewLanes; ++i)
      lanes &= lanes - 1;
    return lanes == 0;
  }
  /// Moves the anchor on to \p now: the lanes at 1 in \p old add \p since
  /// to their sums. The second such interval in a row of the same length
  /// becomes the unit (and the first one after a restart), if it is below
  /// 2^32, the intervals counted so far going into the sums.
  static void reanchor(Group &group, uint64_t *sums, uint64_t &lastReanchor,
                       uint64_t old, uint64_t since, uint64_t now) {
    SAIFGroupTimes &times = group.times;
    if (Group::NumLanes <= FewLanes) {
      // Each lane without a branch: as many as are at 1 would mispredict.
      for (unsigned lane = 0; lane < Group::NumLanes; ++lane)
        sums[lane] += since & (0 - ((old >> lane) & 1));
    } else {
      for (uint64_t lanes = old; lanes; lanes &= lanes - 1)
        sums[__builtin_ctzll(lanes)] += since;
    }
    times.anchor = now;
    times.offBeat = 0;
    bool newUnit =
        since <= UINT32_MAX &&
        (times.unit == 0 || (times.reanchored && since == lastReanchor));
    lastReanchor = since;
    times.reanchored = true;
    if (!newUnit)
      return;
    // Before the first unit nothing was counted.
    if (times.unit)
      spillIntervals(group, sums);
    times.unit = uint32_t(since);
    times.reanchored = false;
  }
  /// Adds the toggle bytes to the lanes' 64-bit \p toggles and the
  /// intervals to their \p sums.
  LLVM_ATTRIBUTE_NOINLINE static void spill(Group &group, uint64_t *sums,
                                            uint64_t *toggles) {
    for (unsigned lane = 0; lane < Group::NumLanes; ++lane)
      toggles[lane] += group.toggleCount(lane);
    group.clearToggles();
    spillIntervals(group, sums);
    group.times.changes = 0;
  }
  /// Adds the intervals counted in the interval bytes to the lanes' sums.
  LLVM_ATTRIBUTE_NOINLINE static void spillIntervals(Group &group,
                                                     uint64_t *sums) {
    for (unsigned lane = 0; lane < Group::NumLanes; ++lane)
      sums[lane] += group.intervalCount(lane) * group.times.unit;
    group.clearIntervals();
  }
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFLANEGROUPS_H
