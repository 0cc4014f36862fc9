//===- FSTDynamicAliases.cpp - Chains equal to an earlier one -------------===//

#include "fst/FSTDynamicAliases.h"
#include "fst/FSTBlockChains.h"
#include "support/Messages.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Twine.h"
#include "llvm/Support/xxhash.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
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
/// A table of up to this many bytes is emptied by writing zeros and kept:
/// giving its few pages back would cost more than it saves.
constexpr size_t KeptTableBytes = size_t(64) << 10;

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

void FSTDynamicAliases::Unmap::operator()(uint8_t *pages) const noexcept {
  munmap(pages, bytes);
}

void FSTDynamicAliases::start(uint32_t numSignals, bool forceWide) {
  // At most two thirds full, so that probes stay short; one slot stays
  // empty whatever the signals, so that every probe ends.
  slotCount = uint32_t(std::clamp<uint64_t>(
      uint64_t(numSignals) + numSignals / 2 + 1, MinChainSlots, UINT32_MAX));
  wide = forceWide || numSignals >= MaxNarrowSignal;
  table.reset();
  mappedBytes = 0;
  touched = false;
}

void FSTDynamicAliases::startBlock() {
  // The table is made when the first block is written, after whatever the
  // start of the trace needed for a moment; anonymous pages start zero,
  // which is an empty table.
  if (!table) {
    size_t bytes =
        size_t(slotCount) * (wide ? sizeof(WideSlot) : sizeof(NarrowSlot));
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
      fatalError((llvm::Twine("Out of memory: unable to allocate the table "
                              "of the dynamic aliases of ") +
                  llvm::Twine(uint64_t(bytes)) + " bytes")
                     .str());
    table = std::unique_ptr<uint8_t[], Unmap>(static_cast<uint8_t *>(pages),
                                              Unmap{bytes});
    mappedBytes = bytes;
    touched = false;
    return;
  }
  if (!touched)
    return;
  if (mappedBytes <= KeptTableBytes)
    std::memset(table.get(), 0, mappedBytes);
  else
    releaseMemory();
  touched = false;
}

void FSTDynamicAliases::releaseMemory() {
  // Until the next block the table is not read: its pages go back, and
  // come back zero when a probe next writes them.
  if (!table || mappedBytes <= KeptTableBytes || !touched)
    return;
  // Only advice where it fails: the table is then emptied by hand.
  if (madvise(table.get(), mappedBytes, MADV_DONTNEED) != 0)
    std::memset(table.get(), 0, mappedBytes);
  touched = false;
}

uint32_t FSTDynamicAliases::findSameChain(uint32_t i,
                                          const FSTBlockChains &chains) {
  touched = true;
  if (wide)
    return findIn(reinterpret_cast<WideSlot *>(table.get()), slotCount, i,
                  chains);
  return findIn(reinterpret_cast<NarrowSlot *>(table.get()), slotCount, i,
                chains);
}

template <class Slot>
uint32_t FSTDynamicAliases::findIn(Slot *slots, size_t count, uint32_t i,
                                   const FSTBlockChains &chains) {
  llvm::ArrayRef<uint8_t> bytes = chains.chain(i);
  const uint8_t *chain = bytes.data();
  size_t size = bytes.size();
  uint32_t width = chains.width(i);
  uint64_t key = chainKey(chain, size);
  // The first slot: the low 32 bits of the key as a fraction of the
  // table, a multiplication where a table of a power of two would mask.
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
