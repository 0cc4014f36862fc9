//===- SAIFActivity.cpp - Switching activity of every traced bit ----------===//

#include "SAIFActivity.h"

#include <algorithm>

namespace drovn::ozra::runtime::impl {

SAIFActivity::SAIFActivity(const OzraModelTraceInfo &traceInfo) {
  taps.reserve(size_t(traceInfo.numTraceTaps));
  uint64_t numWords = 0, numBits = 0;
  for (uint64_t i = 0; i < traceInfo.numTraceTaps; ++i) {
    uint32_t width = uint32_t(traceInfo.traceTaps[i].typeBits);
    uint32_t words = uint32_t(traceValueWords(width));
    unsigned lastBits = width % 64;
    uint64_t lastMask = lastBits ? (uint64_t(1) << lastBits) - 1 : ~uint64_t(0);
    taps.push_back(TapSlot{numWords, numBits, lastMask, words, width});
    numWords += words;
    numBits += width;
  }
  values.assign(size_t(numWords), 0);
  bits.assign(size_t(numBits), BitActivity());
}

void SAIFActivity::setValue(uint64_t tap, const uint64_t *value) {
  const TapSlot &slot = taps[tap];
  std::copy(value, value + slot.numWords, values.begin() + slot.firstWord);
  if (slot.numWords)
    values[slot.firstWord + slot.numWords - 1] &= slot.lastMask;
}

void SAIFActivity::restart(uint64_t time) {
  now = time;
  for (uint64_t tap = 0; tap < taps.size(); ++tap) {
    const TapSlot &slot = taps[tap];
    for (uint32_t bit = 0; bit < slot.width; ++bit)
      // A bit at 1 counts as having risen now.
      bits[slot.firstBit + bit] =
          BitActivity{bitValue(tap, bit) ? 0 - time : 0, 0};
  }
}

} // namespace drovn::ozra::runtime::impl
