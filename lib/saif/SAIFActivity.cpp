//===- SAIFActivity.cpp - Switching activity of every traced bit ----------===//

#include "SAIFActivity.h"

#include <algorithm>

namespace drovn::ozra::runtime::impl {

namespace {

/// Transposes the 64 x 64 bit matrix \p rows in place: bit b of row j
/// becomes bit j of row b. Halves, then quarters, ... of it swap places.
void transposeBits(uint64_t *rows) {
  uint64_t mask = 0x00000000FFFFFFFFull;
  for (unsigned half = 32; half; half >>= 1, mask ^= mask << half) {
    // The rows whose index has bit `half` clear, each with its partner.
    for (unsigned k = 0; k < 64; k = (k + half + 1) & ~half) {
      uint64_t swap = ((rows[k] >> half) ^ rows[k + half]) & mask;
      rows[k + half] ^= swap;
      rows[k] ^= swap << half;
    }
  }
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

SAIFBitFigures SAIFActivity::Reader::figures(uint64_t tap, uint32_t bit,
                                             uint64_t end) {
  uint64_t lane = activity.taps[tap].firstLane + bit;
  const LaneCounts &laneCounts = activity.counts[lane / 64];
  if (lane / 64 != word) {
    word = lane / 64;
    std::copy(laneCounts.toggles, laneCounts.toggles + 64, toggles);
    std::copy(laneCounts.timeAtOne, laneCounts.timeAtOne + 64, timeAtOne);
    transposeBits(toggles);
    transposeBits(timeAtOne);
  }
  unsigned inWord = unsigned(lane % 64);
  uint64_t time = timeAtOne[inWord];
  // The time since the word's last change, at the value it has had since.
  if (((activity.values[word] >> inWord) & 1) && end > laneCounts.lastChange)
    time += end - laneCounts.lastChange;
  return SAIFBitFigures{time, toggles[inWord]};
}

} // namespace drovn::ozra::runtime::impl
