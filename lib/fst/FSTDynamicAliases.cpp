//===- FSTDynamicAliases.cpp - Chains equal to an earlier one -------------===//

#include "fst/FSTDynamicAliases.h"
#include "fst/FSTBlockChains.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/xxhash.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace drovn::ozra::runtime::impl {

namespace {
/// How many chains of the same key a chain is compared with before it is
/// written as it is.
constexpr unsigned MaxChainComparisons = 4;
/// The least number of slots of the table.
constexpr uint32_t MinChainSlots = 16;
/// A narrow slot holds the index of a signal + 1 below this.
constexpr uint32_t MaxNarrowSignal = uint32_t(1) << 24;

/// A key of the \p size bytes of a chain: its length and 64 of its bytes,
/// from its start, its end and between, so that it costs the same for a
/// chain of any length. Chains with equal keys are compared in full.
uint64_t chainKey(const uint8_t *chain, size_t size) {
  if (size <= 64)
    return llvm::xxHash64(llvm::ArrayRef<uint8_t>(chain, size));
  uint8_t sample[72];
  std::memcpy(sample, chain, 16);
  for (size_t k = 1; k <= 4; ++k)
    std::memcpy(sample + 8 + 8 * k, chain + (size - 8) * k / 5, 8);
  std::memcpy(sample + 48, chain + size - 16, 16);
  uint64_t length = size;
  std::memcpy(sample + 64, &length, 8);
  return llvm::xxHash64(llvm::ArrayRef<uint8_t>(sample, sizeof sample));
}
} // namespace

void FSTDynamicAliases::start(uint32_t numSignals, bool forceWide) {
  // At most two thirds full, so that probes stay short; one slot stays
  // empty whatever the signals, so that every probe ends.
  slotCount = uint32_t(std::clamp<uint64_t>(
      uint64_t(numSignals) + numSignals / 2 + 1, MinChainSlots, UINT32_MAX));
  wide = forceWide || numSignals >= MaxNarrowSignal;
  narrowSlots.clear();
  wideSlots.clear();
}

void FSTDynamicAliases::startBlock() {
  // The table is made when the first block is written, after whatever the
  // start of the trace needed for a moment, and emptied at every block:
  // its entries are a few bytes per signal of a block of many more.
  if (wide)
    wideSlots.assign(slotCount, WideSlot());
  else
    narrowSlots.assign(slotCount, 0);
}

uint32_t FSTDynamicAliases::findSameChain(uint32_t i,
                                          const FSTBlockChains &chains) {
  return wide ? findIn(wideSlots, i, chains) : findIn(narrowSlots, i, chains);
}

template <class Slot>
uint32_t FSTDynamicAliases::findIn(std::vector<Slot> &slots, uint32_t i,
                                   const FSTBlockChains &chains) {
  llvm::ArrayRef<uint8_t> bytes = chains.chain(i);
  const uint8_t *chain = bytes.data();
  size_t size = bytes.size();
  uint32_t width = chains.width(i);
  uint64_t key = chainKey(chain, size);
  // The first slot: the low 32 bits of the key as a fraction of the
  // table, a multiplication where a table of a power of two would mask.
  const size_t count = slots.size();
  size_t at = size_t((uint64_t(uint32_t(key)) * count) >> 32);
  // Chains that agree in their check but differ further in are compared a
  // few times at most, so that no data makes this quadratic.
  unsigned comparisons = 0;
  for (;; at = at + 1 == count ? 0 : at + 1) {
    Slot &entry = slots[at];
    uint32_t signal;
    if constexpr (std::is_same_v<Slot, WideSlot>) {
      const uint32_t check = uint32_t(key >> 32);
      if (!entry.signal) {
        entry = WideSlot{check, i + 1};
        return 0;
      }
      if (entry.check != check)
        continue;
      signal = entry.signal;
    } else {
      const uint32_t check = uint32_t(key >> 56) << 24;
      if (!entry) {
        entry = check | (i + 1);
        return 0;
      }
      if ((entry & ~(MaxNarrowSignal - 1)) != check)
        continue;
      signal = entry & (MaxNarrowSignal - 1);
    }
    llvm::ArrayRef<uint8_t> other = chains.chain(signal - 1);
    // The reader decodes an alias's bytes by its own width.
    if (other.size() != size || chains.width(signal - 1) != width)
      continue;
    if (std::memcmp(other.data(), chain, size) == 0)
      return signal;
    if (++comparisons == MaxChainComparisons)
      return 0;
  }
}

} // namespace drovn::ozra::runtime::impl
