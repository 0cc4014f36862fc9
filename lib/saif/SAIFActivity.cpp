//===- SAIFActivity.cpp - Switching activity of every traced bit ----------===//

#include "SAIFActivity.h"

namespace drovn::ozra::runtime::impl {

namespace {

/// Bit \p lane of each of the 64 planes \p planes: one lane's counter.
uint64_t laneCounter(const uint64_t *planes, unsigned lane) {
  uint64_t counter = 0;
  for (unsigned j = 0; j < 64; ++j)
    counter |= ((planes[j] >> lane) & 1) << j;
  return counter;
}

} // namespace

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
    laneCounts.lastChange = time;
  }
}

SAIFBitFigures SAIFActivity::figures(uint64_t tap, uint32_t bit,
                                     uint64_t end) const {
  uint64_t lane = taps[tap].firstLane + bit;
  const LaneCounts &laneCounts = counts[lane / 64];
  unsigned inWord = unsigned(lane % 64);
  uint64_t timeAtOne = laneCounter(laneCounts.timeAtOne, inWord);
  // The time since the word's last change, at the value it has had since.
  if (((values[lane / 64] >> inWord) & 1) && end > laneCounts.lastChange)
    timeAtOne += end - laneCounts.lastChange;
  return SAIFBitFigures{timeAtOne, laneCounter(laneCounts.toggles, inWord)};
}

} // namespace drovn::ozra::runtime::impl
