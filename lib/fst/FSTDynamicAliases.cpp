//===- FSTDynamicAliases.cpp - Chains equal to an earlier one -------------===//

#include "fst/FSTDynamicAliases.h"
#include "fst/FSTBlockChains.h"
#include "support/Messages.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Twine.h"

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

/// The product of \p a and \p b, its halves folded into one: every bit of
/// either input reaches many bits of the result, in one multiplication.
uint64_t foldedProduct(uint64_t a, uint64_t b) {
  unsigned __int128 product = (unsigned __int128)a * b;
  return uint64_t(product) ^ uint64_t(product >> 64);
}

uint64_t load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

/// Odd constants with bits spread evenly, to keep the products of zero
/// words from vanishing.
constexpr uint64_t KeyMix0 = 0xa0761d6478bd642full;
constexpr uint64_t KeyMix1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t KeyMix2 = 0x8ebc6af09c88c6e3ull;

/// A key of the \p size bytes at \p p, 1 to 64 of them: their words
/// folded in pairs, a few multiplications in all. Most chains of many
/// signals are this short, and the key is what their lookup costs beside
/// its cache misses.
uint64_t shortKey(const uint8_t *p, size_t size) {
  uint64_t seed = size * KeyMix2;
  uint64_t a, b;
  if (size >= 16) {
    // Sixteen bytes at a time, then the last sixteen, which may overlap
    // the ones before.
    for (size_t k = 0; k + 16 < size; k += 16)
      seed = foldedProduct(load64(p + k) ^ KeyMix0, load64(p + k + 8) ^ seed);
    a = load64(p + size - 16);
    b = load64(p + size - 8);
  } else if (size >= 8) {
    a = load64(p);
    b = load64(p + size - 8);
  } else if (size >= 4) {
    a = load32(p);
    b = load32(p + size - 4);
  } else {
    a = (uint64_t(p[0]) << 16) | (uint64_t(p[size / 2]) << 8) | p[size - 1];
    b = 0;
  }
  return foldedProduct(foldedProduct(a ^ KeyMix0, b ^ seed ^ KeyMix1), KeyMix2);
}

/// A key of the \p size bytes of a chain: its length and 64 of its bytes,
/// from its start, its end and between, so that it costs the same for a
/// chain of any length. Chains with equal keys are compared in full.
uint64_t chainKey(const uint8_t *chain, size_t size) {
  if (size <= 64)
    return shortKey(chain, size);
  uint8_t sample[64];
  std::memcpy(sample, chain, 16);
  for (size_t k = 1; k <= 4; ++k)
    std::memcpy(sample + 8 + 8 * k, chain + (size - 8) * k / 5, 8);
  std::memcpy(sample + 48, chain + size - 16, 16);
  return shortKey(sample, sizeof sample) ^
         foldedProduct(uint64_t(size) ^ KeyMix1, KeyMix0);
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

void FSTDynamicAliases::findSameChains(const FSTBlockChains &chains,
                                       Batch &batch) {
  touched = true;
  if (wide)
    findAll(reinterpret_cast<WideSlot *>(table.get()), chains, batch);
  else
    findAll(reinterpret_cast<NarrowSlot *>(table.get()), chains, batch);
}

template <class Slot>
void FSTDynamicAliases::findAll(Slot *slots, const FSTBlockChains &chains,
                                Batch &batch) {
  // The keys first, and the first slot of each asked for: with many
  // signals the table is far larger than the caches, and the misses of a
  // batch then overlap instead of each waiting for the one before.
  const uint32_t n = batch.end - batch.begin;
  uint64_t keys[Batch::MaxBatch];
  for (uint32_t k = 0; k < n; ++k) {
    llvm::ArrayRef<uint8_t> bytes = batch.bytes[k];
    if (bytes.empty())
      continue;
    keys[k] = chainKey(bytes.data(), bytes.size());
    __builtin_prefetch(slots + firstSlot(keys[k]), 1);
  }
  for (uint32_t k = 0; k < n; ++k)
    batch.same[k] =
        batch.bytes[k].empty()
            ? 0
            : findIn(slots, batch.begin + k, batch.bytes[k], keys[k], chains);
}

template <class Slot>
uint32_t FSTDynamicAliases::findIn(Slot *slots, uint32_t i,
                                   llvm::ArrayRef<uint8_t> bytes, uint64_t key,
                                   const FSTBlockChains &chains) {
  const uint8_t *chain = bytes.data();
  size_t size = bytes.size();
  const size_t count = slotCount;
  size_t at = firstSlot(key);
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
    if (other.size() != size || chains.width(signal - 1) != chains.width(i))
      continue;
    if (std::memcmp(other.data(), chain, size) == 0)
      return signal;
    if (++comparisons == MaxChainComparisons)
      return 0;
  }
}

} // namespace drovn::ozra::runtime::impl
