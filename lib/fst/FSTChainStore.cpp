//===- FSTChainStore.cpp - The value-change chains of FST signals ---------===//

#include "fst/FSTChainStore.h"

#include <algorithm>
#include <cassert>
#include <malloc.h>

namespace drovn::ozra::runtime::impl {

using namespace fst;

namespace {
/// The storage a chain without a measure first gets: its share of a block
/// within one and two gathered stores.
constexpr uint64_t MinChainStorage = FSTChainStore::GatherBytes;
constexpr uint64_t MaxChainStorage = 2 * FSTChainStore::GatherBytes;
/// The largest share of a block that a chain without a measure grows to at
/// once.
constexpr uint64_t MaxChainShare = uint64_t(1) << 20;
/// The first chunk of the arena, at most. Later chunks are as large as all
/// before them: a block's worth takes a few, in huge pages from 2 MiB on.
constexpr uint64_t FirstArenaChunk = uint64_t(1) << 20;
/// A slot that no handle moves to.
constexpr uint32_t NoSlot = UINT32_MAX;
} // namespace

void FSTChainStore::start(llvm::ArrayRef<uint32_t> widths,
                          uint64_t blockThreshold, uint64_t initialChainBytes) {
  threshold = blockThreshold;
  fixedFirstBytes = initialChainBytes;
  signalCount = uint32_t(widths.size());
  slotCount = signalCount;
  // One slot more than the signals: the slot of no signal that a caller
  // arranging the slots adds, so that the usual arrangement moves the
  // states in place.
  slotCapacity = signalCount + 1;
  signals.reset(new Signal[slotCapacity]);
  storageEnds.reset(new uint8_t *[slotCapacity]());
  storageWords.reset(new uint32_t[slotCapacity]());
  handleSlots.resize(signalCount);
  for (uint32_t i = 0; i < signalCount; ++i)
    handleSlots[i] = i;
  uint64_t wideBytes = 0;
  for (uint32_t i = 0; i < signalCount; ++i) {
    Signal &s = signals[i];
    uint32_t width = widths[i];
    if (width > 64) {
      s.shift = WideShift;
      s.value = wideBytes + sizeof(width);
      wideBytes += sizeof(width) + packedBytes(width);
    } else {
      s.shift = uint8_t(64 - width);
    }
  }
  wideValues.assign(wideBytes, 0);
  for (uint32_t i = 0; i < signalCount; ++i)
    if (widths[i] > 64)
      std::memcpy(wideValues.data() + signals[i].value - sizeof(widths[i]),
                  &widths[i], sizeof(widths[i]));
  if (!signalCount)
    return;
  share = threshold / signalCount + threshold / signalCount / 8;
  share = std::clamp<uint64_t>(share, MinChainStorage, MaxChainShare);
  arena = FSTArena(firstArenaChunk());
}

size_t FSTChainStore::firstArenaChunk() const {
  // A block and a quarter, or the first chunk of the storage of larger
  // blocks. Its pages are touched only as the chains take them, one after
  // another.
  return size_t(std::clamp<uint64_t>(threshold + threshold / 4, MinChainStorage,
                                     FirstArenaChunk));
}

void FSTChainStore::exchangeArena(FSTArena &other) {
  std::swap(arena, other);
  if (!arena.capacity())
    arena = FSTArena(firstArenaChunk());
}

void FSTChainStore::arrangeSlots(llvm::ArrayRef<uint32_t> slotHandles) {
  uint32_t newCount = uint32_t(slotHandles.size()) + 1;
  std::vector<uint32_t> newHandleSlots(signalCount, NoSlot);
  for (size_t i = 0; i < slotHandles.size(); ++i) {
    uint32_t handle = slotHandles[i];
    if (!handle)
      continue;
    assert(handle <= signalCount && "unknown handle");
    assert(newHandleSlots[handle - 1] == NoSlot && "a signal is in one slot");
    newHandleSlots[handle - 1] = uint32_t(i);
  }
  for (uint32_t h = 0; h < signalCount; ++h)
    if (newHandleSlots[h] == NoSlot)
      newHandleSlots[h] = newCount++;
  if (newCount > slotCapacity) {
    // More slots than signals (taps without a signal): the states move to
    // storage of the new size, one array after the other.
    std::unique_ptr<Signal[]> newSignals(new Signal[newCount]);
    std::copy(signals.get(), signals.get() + slotCount, newSignals.get());
    signals = std::move(newSignals);
    std::unique_ptr<uint8_t *[]> newEnds(new uint8_t *[newCount]());
    std::copy(storageEnds.get(), storageEnds.get() + slotCount, newEnds.get());
    storageEnds = std::move(newEnds);
    std::unique_ptr<uint32_t[]> newWords(new uint32_t[newCount]());
    std::copy(storageWords.get(), storageWords.get() + slotCount,
              newWords.get());
    storageWords = std::move(newWords);
    slotCapacity = newCount;
  }
  slotCount = newCount;
  permuteSlots(newHandleSlots);
  handleSlots = std::move(newHandleSlots);
#ifdef __GLIBC__
  // The slots of the handles before and the targets of the moves, a word
  // a signal each, were freed among the large tables that stay, where
  // nothing that the run allocates later takes their place: their pages
  // go back to the system now rather than count for the whole run.
  malloc_trim(0);
#endif
}

void FSTChainStore::permuteSlots(llvm::ArrayRef<uint32_t> newHandleSlots) {
  // Where the content of every slot goes; every swap below puts one slot's
  // content in its place, and the slots that no signal moves to are
  // emptied at the end.
  std::vector<uint32_t> target(slotCount, NoSlot);
  for (uint32_t h = 0; h < signalCount; ++h)
    target[handleSlots[h]] = newHandleSlots[h];
  for (uint32_t i = 0; i < slotCount; ++i) {
    while (target[i] != NoSlot && target[i] != i) {
      uint32_t j = target[i];
      std::swap(signals[i], signals[j]);
      std::swap(storageEnds[i], storageEnds[j]);
      std::swap(storageWords[i], storageWords[j]);
      std::swap(target[i], target[j]);
    }
  }
  for (uint32_t i = 0; i < slotCount; ++i)
    if (target[i] == NoSlot) {
      signals[i] = Signal();
      storageEnds[i] = nullptr;
      storageWords[i] = 0;
    }
}

uint64_t FSTChainStore::firstStorage(uint32_t measure) const {
  if (fixedFirstBytes)
    return fixedFirstBytes;
  // A chain that held something in the block before gets that and an
  // eighth more, so that a trace whose blocks are alike moves none of its
  // chains. Without that measure (in the first block, say) a chain starts
  // with at most two gathered stores: a share of the block for every
  // signal would touch every page of the storage however little the
  // chains hold.
  if (measure)
    return measure + uint64_t(measure) / 8 + 1;
  return std::min(share, MaxChainStorage);
}

uint64_t FSTChainStore::grownStorage(uint64_t capacity, bool measured) const {
  // A chain without a measure that outgrows its start grows to its share
  // of a block and an eighth more at once, so that a block whose changes
  // spread evenly over the signals moves each chain once at most; from
  // there on, and with a measure, it doubles.
  uint64_t doubled = 2 * capacity;
  if (measured || fixedFirstBytes)
    return doubled;
  return std::max(doubled, share);
}

bool FSTChainStore::growChain(Signal &s, size_t extra, bool exact) {
  const size_t slot = slotOf(s);
  uint8_t *start = storageStart(slot);
  const uint32_t word = storageWords[slot];
  const bool stored = start != nullptr;
  const uint64_t capacityNow = stored ? word & ~MeasuredBit : 0;
  const bool measured = stored ? (word & MeasuredBit) != 0 : word != 0;
  uint64_t size = uint64_t(s.tail - start);
  bool kept = true;
  // A chain of 2 GiB means the caller never flushed; the reader could not
  // take it anyway. The values are lost with the writer; what matters now
  // is that the hot path finds its room again.
  if (size + extra > MaxChainBytes) {
    failed = true;
    kept = false;
    s.tail = start;
    dropGathered(s);
    size = 0;
    if (hasRoom(s, extra))
      return false;
  }
  uint64_t needed = size + extra;
  uint64_t capacity = needed;
  if (!exact)
    capacity = std::max(needed, stored ? grownStorage(capacityNow, measured)
                                       : firstStorage(word));
  capacity = std::min(capacity, MaxChainBytes);
  // The storage the chain leaves stays in the arena until the block ends.
  uint8_t *p = arena.allocate(size_t(capacity));
  if (size)
    std::memcpy(p, start, size_t(size));
  storageEnds[slot] = p + capacity;
  storageWords[slot] = uint32_t(capacity) | (measured ? MeasuredBit : 0);
  s.tail = p + size;
  return kept;
}

uint8_t *FSTChainStore::makeRoom(Signal &s, size_t n) {
  (void)growChain(s, n, /*exact=*/false);
  return s.tail;
}

bool FSTChainStore::flushPending(Signal &s, size_t extra) {
  uint32_t n = heldBytes(s);
  if (!reserveRoom(s, n + extra))
    return false;
  std::memcpy(s.tail, gatheredEntries(s), n);
  s.tail += n;
  dropGathered(s);
  return true;
}

void FSTChainStore::storePending(Signal &s) {
  uint32_t n = heldBytes(s);
  if (!n)
    return;
  // Nothing more goes into the chain in this block.
  if (!hasRoom(s, n) && !growChain(s, n, /*exact=*/true))
    return;
  std::memcpy(s.tail, gatheredEntries(s), n);
  s.tail += n;
  dropGathered(s);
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
  uint64_t delta = index - s.lastIndex;
  uint8_t entry[MaxVarintLength + 8] = {};
  size_t n;
  if (width == 1) {
    n = putUVarint(entry, (delta << 2) | ((aligned >> 63) << 1));
  } else {
    n = putUVarint(entry, delta << 1);
    putBigEndian64(entry + n, aligned);
    n += s.valueBytes();
  }
  chainBytes += n;
  s.value = aligned;
  s.lastIndex = index;
  // An entry that the hot path did not take (a first value, a long index
  // delta) is gathered like the others when it fits, so that a chain
  // whose entries all fit in its state needs no storage; else it goes
  // straight after the gathered ones.
  if (n <= 8 && s.kind != KindWord) {
    uint64_t gathered;
    std::memcpy(&gathered, entry, 8);
    gatherEntry(s, gathered, uint32_t(n));
    return;
  }
  if (!flushPending(s, n))
    return;
  std::memcpy(s.tail, entry, n);
  s.tail += n;
}

void FSTChainStore::setWideValue(Signal &s, const uint64_t *words,
                                 uint32_t index, bool first) {
  uint32_t width = widthOf(s);
  uint32_t bytes = packedBytes(width);
  if (!reserveRoom(s, MaxVarintLength + size_t(bytes)))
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
  if (!flushPending(s, room))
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
  // Every chain gives its storage back and keeps what it held as the
  // measure of what it gets in the next block.
  for (uint32_t i = 0; i < slotCount; ++i) {
    Signal &s = signals[i];
    uint64_t held = uint64_t(s.tail - storageStart(i)) + heldBytes(s);
    storageWords[i] = uint32_t(std::min(held, MaxChainBytes));
    storageEnds[i] = nullptr;
    s.tail = nullptr;
    dropGathered(s);
    s.lastIndex = 0;
  }
  arena.rewind();
  chainBytes = 0;
}

} // namespace drovn::ozra::runtime::impl
