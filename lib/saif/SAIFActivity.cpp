//===- SAIFActivity.cpp - Switching activity of every traced bit ----------===//

#include "SAIFActivity.h"

#include <algorithm>

namespace drovn::ozra::runtime::impl {

SAIFActivity::SAIFActivity(const OzraModelTraceInfo &traceInfo) {
  taps.reserve(size_t(traceInfo.numTraceTaps));
  uint64_t numLanes = 0;
  for (uint64_t i = 0; i < traceInfo.numTraceTaps; ++i) {
    uint32_t width = uint32_t(traceInfo.traceTaps[i].typeBits);
    uint32_t words = uint32_t(traceValueWords(width));
    unsigned lastBits = width % 64;
    uint64_t lastMask = lastBits ? (uint64_t(1) << lastBits) - 1 : ~uint64_t(0);
    taps.push_back(TapSlot{lastMask, numLanes, words, width});
    numLanes += width;
  }
  uint64_t numWords = traceValueWords(numLanes);
  values.assign(size_t(numWords), 0);
  counts.assign(size_t(numWords), LaneCounts());
  sums.assign(size_t(numWords) * 64, 0);
  restart(0);
}

void SAIFActivity::setValue(uint64_t tap, const uint64_t *value) {
  const TapSlot &slot = taps[tap];
  auto set = [this](uint64_t word, uint64_t bits, uint64_t mask) {
    values[word] = (values[word] & ~mask) | bits;
  };
  for (uint32_t w = 0; w < slot.numWords; ++w) {
    uint64_t mask = w + 1 == slot.numWords ? slot.lastMask : ~uint64_t(0);
    splitAtLane(slot.firstLane + uint64_t(w) * 64, value[w] & mask, mask, set);
  }
}

void SAIFActivity::restart(uint64_t time) {
  now = time;
  for (LaneCounts &laneCounts : counts) {
    laneCounts = LaneCounts();
    laneCounts.anchor = time;
    // The first change off the anchor takes its interval as the unit.
    laneCounts.offBeat = OffBeatLimit;
  }
  std::fill(sums.begin(), sums.end(), 0);
}

void SAIFActivity::reanchor(LaneCounts &laneCounts, uint64_t *sums,
                            uint64_t old, uint64_t since, uint64_t now) {
  addToSums(sums, old, since);
  laneCounts.anchor = now;
  laneCounts.offBeat = 0;
  bool newUnit = laneCounts.unit == 0 || since == laneCounts.lastReanchor;
  laneCounts.lastReanchor = since;
  if (!newUnit)
    return;
  // Before the first unit nothing was counted.
  if (laneCounts.unit) {
    uint64_t counted[64];
    laneNumbers<IntervalPlanes>(laneCounts.intervals, counted);
    for (unsigned lane = 0; lane < 64; ++lane)
      sums[lane] += counted[lane] * laneCounts.unit;
    std::fill(laneCounts.intervals, laneCounts.intervals + IntervalPlanes, 0);
  }
  laneCounts.unit = since;
  laneCounts.lastReanchor = 0;
}

SAIFBitFigures SAIFActivity::Reader::figures(uint64_t tap, uint32_t bit,
                                             uint64_t end) {
  uint64_t lane = activity.taps[tap].firstLane + bit;
  const LaneCounts &laneCounts = activity.counts[lane / 64];
  if (lane / 64 != word) {
    word = lane / 64;
    laneNumbers<64>(laneCounts.toggles, toggles);
    laneNumbers<IntervalPlanes>(laneCounts.intervals, intervals);
  }
  unsigned inWord = unsigned(lane % 64);
  uint64_t time = activity.sums[lane] + intervals[inWord] * laneCounts.unit;
  // The time since the anchor, at the value the bit has had since.
  if (((activity.values[word] >> inWord) & 1) && end > laneCounts.anchor)
    time += end - laneCounts.anchor;
  return SAIFBitFigures{time, toggles[inWord]};
}

} // namespace drovn::ozra::runtime::impl
