//===- FSTChainStore.cpp - The value-change chains of FST signals ---------===//

#include "fst/FSTChainStore.h"

#include "llvm/Support/MathExtras.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace drovn::ozra::runtime::impl {

using namespace fst;

namespace {
/// The largest share of a block that a chain is given at the start.
constexpr uint64_t InitialChainLimit = uint64_t(1) << 20;
/// The least storage of a chain: more than its `ChainRoom`, which an
/// emptied chain must still have.
constexpr uint64_t MinChainStorage = 256;
/// Capacity a chain keeps when the memory bound takes back what it grew
/// beyond its use.
constexpr uint32_t KeptChainSlack = 256;
/// Chain storage is given in whole cache lines.
constexpr uint64_t CacheLine = 64;
} // namespace

void FSTChainStore::start(llvm::ArrayRef<uint32_t> widths,
                          uint64_t blockThreshold, uint64_t initialChainBytes) {
  threshold = blockThreshold;
  signalCount = uint32_t(widths.size());
  slotCount = signalCount;
  signals.reset(new Signal[slotCount]);
  chains.reset(new ChainStorage[slotCount]);
  grownChains.reset(new GrownChain[slotCount]);
  slotWidths.assign(widths.begin(), widths.end());
  handleSlots.resize(signalCount);
  for (uint32_t i = 0; i < signalCount; ++i)
    handleSlots[i] = i;
  uint64_t wideBytes = 0;
  for (uint32_t i = 0; i < signalCount; ++i) {
    Signal &s = signals[i];
    uint32_t width = widths[i];
    if (width > 64) {
      s.value = wideBytes;
      wideBytes += packedBytes(width);
    } else {
      s.shift = uint8_t(64 - width);
    }
  }
  wideValues.assign(wideBytes, 0);
  if (!signalCount)
    return;
  // Every chain starts with its share of a block and an eighth more, in
  // one arena, so that a block whose changes spread evenly over the signals
  // moves none of them: a chain that outgrows its share moves out of the
  // arena, copied. Untouched storage costs no memory.
  uint64_t share =
      initialChainBytes
          ? initialChainBytes
          : threshold / signalCount + threshold / signalCount / 8 + ChainRoom;
  share = std::clamp<uint64_t>(share, MinChainStorage, InitialChainLimit);
  share = llvm::alignTo(share, CacheLine);
  arena = FSTArena(size_t(share * signalCount));
  for (uint32_t i = 0; i < signalCount; ++i) {
    uint8_t *start = arena.data() + i * share;
    chains[i].start = start;
    chains[i].limit = start + share;
    signals[i].tail = start;
  }
}

void FSTChainStore::arrangeSlots(llvm::ArrayRef<uint32_t> slotHandles) {
  uint32_t newCount = uint32_t(slotHandles.size()) + 1;
  std::vector<uint32_t> newHandleSlots(signalCount, UINT32_MAX);
  for (size_t i = 0; i < slotHandles.size(); ++i) {
    uint32_t handle = slotHandles[i];
    if (!handle)
      continue;
    assert(handle <= signalCount && "unknown handle");
    assert(newHandleSlots[handle - 1] == UINT32_MAX &&
           "a signal is in one slot");
    newHandleSlots[handle - 1] = uint32_t(i);
  }
  for (uint32_t h = 0; h < signalCount; ++h)
    if (newHandleSlots[h] == UINT32_MAX)
      newHandleSlots[h] = newCount++;
  std::unique_ptr<Signal[]> newSignals(new Signal[newCount]);
  std::unique_ptr<ChainStorage[]> newChains(new ChainStorage[newCount]);
  std::unique_ptr<GrownChain[]> newGrown(new GrownChain[newCount]);
  std::vector<uint32_t> newWidths(newCount, 0);
  for (uint32_t h = 0; h < signalCount; ++h) {
    uint32_t from = handleSlots[h], to = newHandleSlots[h];
    newSignals[to] = signals[from];
    newChains[to] = chains[from];
    newGrown[to] = std::move(grownChains[from]);
    newWidths[to] = slotWidths[from];
  }
  signals = std::move(newSignals);
  chains = std::move(newChains);
  grownChains = std::move(newGrown);
  slotWidths = std::move(newWidths);
  handleSlots = std::move(newHandleSlots);
  slotCount = newCount;
}

bool FSTChainStore::growChain(Signal &s, size_t extra) {
  ChainStorage &c = storageOf(s);
  GrownChain &grown = grownChains[slotOf(s)];
  uint64_t size = uint64_t(s.tail - c.start);
  uint64_t capacity = uint64_t(c.limit - c.start);
  uint64_t needed = size + ChainRoom + extra;
  // A chain of 4 GiB means the caller never flushed; the reader could not
  // take it anyway. The values are lost with the writer; what matters now
  // is that the hot path finds its room again.
  if (needed > UINT32_MAX) {
    failed = true;
    s.tail = c.start;
    s.pendingBytes = 0;
    return false;
  }
  uint64_t newCapacity = std::min<uint64_t>(
      std::max<uint64_t>({needed, capacity * 2, MinChainStorage}), UINT32_MAX);
  bool fromArena = !grown;
  uint8_t *p;
  if (fromArena) {
    p = static_cast<uint8_t *>(
        fstAllocate(size_t(newCapacity), "an FST chain"));
    if (size)
      std::memcpy(p, c.start, size_t(size));
  } else {
    p = static_cast<uint8_t *>(
        fstReallocate(grown.release(), size_t(newCapacity), "an FST chain"));
  }
  grown.reset(p);
  chainCapacities += newCapacity - (fromArena ? 0 : capacity);
  c.start = p;
  c.limit = p + newCapacity;
  s.tail = p + size;
  return true;
}

void FSTChainStore::enterChainLine(Signal &s) {
  // The chains' ends are too many streams for the processor to follow: the
  // next cache line of this one is asked for well before the stores that
  // reach it, which would otherwise wait for it.
  __builtin_prefetch(s.tail + 64, 1);
  ensureChainRoom(s);
}

void FSTChainStore::storePending(Signal &s) {
  if (!s.pendingBytes)
    return;
  std::memcpy(s.tail, s.pending, GatherBytes);
  s.tail += s.pendingBytes;
  s.pendingBytes = 0;
  ensureChainRoom(s);
}

void FSTChainStore::setValueSlow(Signal &s, const uint64_t *words,
                                 uint32_t index) {
  uint32_t width = widthOf(s);
  bool first = !s.hasValue;
  s.hasValue = true;
  if (width > 64) {
    setWideValue(s, words, index, first);
    return;
  }
  if (first)
    s.kind = width == 1 ? KindBit : width <= 56 ? KindPacked : KindWord;
  uint64_t aligned = words[0] << s.shift;
  if (!first && aligned == s.value)
    return;
  // An entry the gathering does not take (a long index delta) goes
  // straight after the gathered ones.
  storePending(s);
  uint64_t delta = index - s.lastIndex;
  uint8_t *p = s.tail;
  size_t n;
  if (width == 1) {
    n = putUVarint(p, (delta << 2) | ((aligned >> 63) << 1));
  } else {
    n = putUVarint(p, delta << 1);
    putBigEndian64(p + n, aligned);
    n += s.valueBytes();
  }
  s.tail = p + n;
  chainBytes += n;
  s.value = aligned;
  s.lastIndex = index;
  ensureChainRoom(s);
}

void FSTChainStore::setWideValue(Signal &s, const uint64_t *words,
                                 uint32_t index, bool first) {
  uint32_t width = widthOf(s);
  uint32_t bytes = packedBytes(width);
  size_t room = MaxVarintLength + size_t(bytes);
  if (storageOf(s).limit - s.tail < ptrdiff_t(ChainRoom + room) &&
      !growChain(s, room))
    return;
  // Pack straight into the chain, after the varint the entry would get,
  // and keep it only when it differs from the current value.
  uint8_t *p = s.tail;
  uint64_t delta = index - s.lastIndex;
  size_t n = putUVarint(p, delta << 1);
  packWide(words, width, p + n);
  uint8_t *current = wideValues.data() + s.value;
  if (!first && std::memcmp(p + n, current, bytes) == 0)
    return;
  std::memcpy(current, p + n, bytes);
  n += bytes;
  s.tail = p + n;
  chainBytes += n;
  s.lastIndex = index;
}

bool FSTChainStore::appendCurrentValue(Signal &s, uint32_t index) {
  uint32_t width = widthOf(s);
  size_t room = MaxVarintLength + (width > 64 ? packedBytes(width) : 8);
  if (!s.hasValue)
    room = std::max<size_t>(room, MaxVarintLength + size_t(width));
  storePending(s);
  if (storageOf(s).limit - s.tail < ptrdiff_t(ChainRoom + room) &&
      !growChain(s, room))
    return false;
  uint8_t *p = s.tail;
  uint64_t delta = index - s.lastIndex;
  size_t n;
  if (!s.hasValue) {
    // No value yet: x, as four-state entries (code 0 for a single bit).
    if (width == 1) {
      n = putUVarint(p, (delta << 4) | 1);
    } else {
      n = putUVarint(p, (delta << 1) | 1);
      std::memset(p + n, 'x', width);
      n += width;
    }
  } else if (width == 1) {
    n = putUVarint(p, (delta << 2) | ((s.value >> 63) << 1));
  } else if (width <= 64) {
    n = putUVarint(p, delta << 1);
    putBigEndian64(p + n, s.value);
    n += s.valueBytes();
  } else {
    n = putUVarint(p, delta << 1);
    std::memcpy(p + n, wideValues.data() + s.value, packedBytes(width));
    n += packedBytes(width);
  }
  s.tail = p + n;
  chainBytes += n;
  s.lastIndex = index;
  return true;
}

void FSTChainStore::reset() {
  // The chains keep their storage for the next block, unless those grown
  // out of the arena together hold much more than a block needs: then
  // those well above their use in this block give most of it back, so that
  // memory follows the block threshold rather than the peak of every
  // signal.
  bool trim = chainCapacities > 2 * threshold;
  for (uint32_t i = 0; i < slotCount; ++i) {
    Signal &s = signals[i];
    ChainStorage &c = chains[i];
    GrownChain &grown = grownChains[i];
    uint64_t capacity = uint64_t(c.limit - c.start);
    uint64_t size = uint64_t(s.tail - c.start) + s.pendingBytes;
    if (trim && grown && capacity > 4 * size + KeptChainSlack) {
      // Giving memory back may fail; the chain then keeps it.
      if (void *p = std::realloc(grown.get(), KeptChainSlack)) {
        (void)grown.release();
        grown.reset(static_cast<uint8_t *>(p));
        chainCapacities -= capacity - KeptChainSlack;
        c.start = grown.get();
        c.limit = c.start + KeptChainSlack;
      }
    }
    s.tail = c.start;
    s.pendingBytes = 0;
    s.lastIndex = 0;
  }
  chainBytes = 0;
}

} // namespace drovn::ozra::runtime::impl
