//===- SAIFActivity.cpp - Switching activity of every traced bit ----------===//

#include "SAIFActivity.h"

#include <algorithm>

namespace drovn::ozra::runtime::impl {

// Keeps the current value of every traced bit, along with its time at one and its toggles. The
// constructor packs the bits of the taps one after another into lanes, 64 to a word, and gives
// each word either eight octet counter groups or one word group. setValue writes lanes without
// touching the counters, restart clears the counts and begins again at a given time, and figures
// combines a group's counters with the stored sums for one bit.
SAIFActivity::SAIFActivity(const OzraModelTraceInfo &traceInfo) {
  taps.reserve(size_t(traceInfo.numTraceTaps));
  widths.reserve(size_t(traceInfo.numTraceTaps));
  uint64_t numLanes = 0;
  for (uint64_t i = 0; i < traceInfo.numTraceTaps; ++i) {
    uint32_t width = uint32_t(traceInfo.traceTaps[i].typeBits);
    uint64_t word = numLanes / 64;
    unsigned shift = unsigned(numLanes % 64);
    // A tap inside one word gets a mask: width 4 at lane 10 gives 0xF << 10. Zero width is kept
    // out because the mask would need a shift by 64. The other taps go to wideTaps, with laneMask
    // 0 as their mark.
    if (width && shift + width <= 64 && word <= UINT32_MAX) {
      uint64_t mask = ~uint64_t(0) >> (64 - width);
      taps.push_back(TapSlot{mask << shift, uint32_t(word), Spread});
    } else {
      // Covers the bits used in the last word: width 70 shifts by 58 and leaves 6 bits, width 64
      // shifts by 0 and leaves all 64.
      uint64_t lastMask = ~uint64_t(0) >> ((0u - width) & 63);
      taps.push_back(TapSlot{0, uint32_t(wideTaps.size()), Spread});
      wideTaps.push_back(
          WideTap{numLanes, lastMask, uint32_t(traceValueWords(width))});
    }
    widths.push_back(width);
    numLanes += width;
  }
  uint64_t numWords = traceValueWords(numLanes);
  values.assign(size_t(numWords), 0);
  // A word holding a lane of a narrow tap is counted in octets.
  std::vector<bool> narrow(size_t(numWords), false);
  for (uint64_t tap = 0; tap < taps.size(); ++tap) {
    uint32_t width = widths[tap];
    if (!width || width > NarrowWidth)
      continue;
    uint64_t lane = firstLane(tap);
    // A tap of 12 lanes starting at lane 60 marks words 0 and 1.
    for (uint64_t word = lane / 64; word <= (lane + width - 1) / 64; ++word)
      narrow[size_t(word)] = true;
  }
  places.reserve(size_t(numWords));
  uint32_t numOctets = 0, numWordGroups = 0;
  for (bool inOctets : narrow) {
    if (inOctets) {
      places.push_back(InOctets | numOctets);
      numOctets += 8;
    } else {
      places.push_back(numWordGroups++);
    }
  }
  // A simple tap goes to its word group, or to the one octet that holds its
  // lanes, directly.
  for (TapSlot &slot : taps) {
    if (!slot.laneMask)
      continue;
    uint32_t place = places[slot.where];
    if (!(place & InOctets)) {
      // The one index that would read as Spread takes the way through
      // `places`.
      if ((place | InWordGroup) != Spread)
        slot.counters = place | InWordGroup;
      continue;
    }
    unsigned first = unsigned(__builtin_ctzll(slot.laneMask)) / 8;
    unsigned last = unsigned(63 - __builtin_clzll(slot.laneMask)) / 8;
    // Lanes 8 to 11 lie in octet 1 and get its index directly; lanes 6 to 9 touch octets 0 and 1,
    // so the slot stays Spread.
    if (first == last)
      slot.counters = (place & ~InOctets) + first;
  }
  wordGroups.resize(numWordGroups);
  octets.resize(numOctets);
  octetSums.resize(numOctets);
  sums.assign(size_t(numWordGroups) * 64, 0);
  // Toggles are indexed by lane for every word, while `sums` covers word groups only.
  toggles.assign(size_t(numWords) * 64, 0);
  restart(0);
}

void SAIFActivity::setValue(uint64_t tap, const uint64_t *value) {
  auto set = [this](uint64_t word, uint64_t bits, uint64_t mask) {
    // Replaces only the masked lanes, so neighbouring taps in the same word keep their values.
    values[word] = (values[word] & ~mask) | bits;
  };
  uint32_t width = widths[tap];
  uint64_t lane = firstLane(tap);
  for (uint32_t w = 0; w < traceValueWords(width); ++w, lane += 64) {
    unsigned bits = width - w * 64 >= 64 ? 64 : width - w * 64;
    uint64_t mask = ~uint64_t(0) >> (64 - bits);
    splitAtLane(lane, value[w] & mask, mask, set);
  }
}

// `values` is left alone, so each bit carries on from the value it holds.
void SAIFActivity::restart(uint64_t time) {
  now = time;
  for (SAIFWordGroup &group : wordGroups)
    SAIFGroupCounting<SAIFWordGroup>::restart(group, time);
  for (SAIFOctetGroup &group : octets)
    SAIFGroupCounting<SAIFOctetGroup>::restart(group, time);
  std::fill(octetSums.begin(), octetSums.end(), SAIFOctetSums());
  std::fill(sums.begin(), sums.end(), 0);
  std::fill(toggles.begin(), toggles.end(), 0);
}

SAIFBitFigures SAIFActivity::figures(uint64_t tap, uint32_t bit,
                                     uint64_t end) const {
  // With a first lane of 60, bit 7 is lane 67: word 1, bit 3.
  uint64_t lane = firstLane(tap) + bit;
  uint64_t word = lane / 64;
  unsigned inWord = unsigned(lane % 64);
  bool value = (values[word] >> inWord) & 1;
  uint32_t place = places[word];
  SAIFBitFigures figures;
  if (place & InOctets) {
    uint32_t octet = (place & ~InOctets) + inWord / 8;
    SAIFGroupCounting<SAIFOctetGroup>::figures(
        octets[octet], inWord % 8, value, end,
        octetSums[octet].sums[inWord % 8], toggles[lane], figures.timeAtOne,
        figures.toggles);
  } else {
    SAIFGroupCounting<SAIFWordGroup>::figures(
        wordGroups[place], inWord, value, end,
        sums[uint64_t(place) * 64 + inWord], toggles[lane], figures.timeAtOne,
        figures.toggles);
  }
  return figures;
}

} // namespace drovn::ozra::runtime::impl
