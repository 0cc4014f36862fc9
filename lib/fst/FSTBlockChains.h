//===- FSTBlockChains.h - The chains of one closed FST block ----*- C++ -*-===//
//
// What the assembly of a value-change block reads: every signal's chain of
// the block, in handle order, and its width. A block written by the thread
// that filled it reads the chains where the chain store keeps them; a block
// handed to the compression thread takes the store's storage of its chains
// with it (FSTClosedBlock), and the store takes other storage for the next
// block's values at once: the chains are not copied. Both give the assembly
// the same bytes.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTBLOCKCHAINS_H
#define DROVN_OZRA_FST_FSTBLOCKCHAINS_H

#include "fst/FSTArena.h"
#include "fst/FSTBlockWriter.h"
#include "fst/FSTChainStore.h"
#include "support/ByteBuffer.h"

#include "llvm/ADT/ArrayRef.h"

#include <cstdint>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// A block taken out of the chain store for the compression thread: the
/// storage of its chains, where each chain is and its length, the frame
/// text and the time table. Its tables grow to the signals once.
struct FSTClosedBlock {
  /// Takes the chains of \p store, pending entries stored first, with
  /// their storage, gives the store the storage of the block before, and
  /// notes the chains' sum (pending entries included) as the store counts
  /// it. False when the writer failed on the way (a chain that could not
  /// grow for its pending entries): nothing is taken then.
  [[nodiscard]] bool takeChains(FSTChainStore &store);
  /// After the block was written: gives the memory of its chains back, so
  /// that the memory of the chains is that of the block being filled, and
  /// of this one only while it is being written.
  void releaseChains() { storage.releaseMemory(); }

  /// The storage of the chains, the store's while the block filled.
  FSTArena storage;
  /// For each signal index, where its chain starts (null without storage)
  /// and its length.
  std::vector<const uint8_t *> chainStarts;
  std::vector<uint32_t> chainSizes;
  /// The store's count of the chain bytes of the block.
  uint64_t storedBytes = 0;
  /// The frame (every value at the block's start, as characters).
  ByteBuffer frameText;
  /// The time table and the time at which the block ends.
  FSTTimeTable times;
  uint64_t end = 0;
};

/// The chains of one block, as the assembly and the dynamic aliases read
/// them: from the chain store or from a closed block.
class FSTBlockChains {
public:
  /// The chains where \p store keeps them.
  explicit FSTBlockChains(FSTChainStore &store)
      : store(&store), signalCount(store.numSignals()) {}
  /// The chains of \p block, of signals of \p widths (handle 1 first).
  FSTBlockChains(const FSTClosedBlock &block, llvm::ArrayRef<uint32_t> widths)
      : block(&block), widths(widths), signalCount(uint32_t(widths.size())) {}

  uint32_t numSignals() const { return signalCount; }
  /// True for the chains where the store keeps them: the thread that
  /// fills them waits until the block is written.
  bool inStore() const { return store != nullptr; }
  /// Completes the chain of signal index \p i (the store's pending entries
  /// are stored); call before `chain(i)`. False when the writer failed.
  bool complete(uint32_t i) {
    if (!store)
      return true;
    store->storePending(store->signalOfHandle(i + 1));
    return !store->writerFailed();
  }
  /// The chain of signal index \p i, completed.
  llvm::ArrayRef<uint8_t> chain(uint32_t i) const {
    if (store) {
      const FSTChainStore::Signal &s = store->signalOfHandle(i + 1);
      return {store->chainOf(s), store->chainSize(s)};
    }
    return {block->chainStarts[i], block->chainSizes[i]};
  }
  /// The width of signal index \p i.
  uint32_t width(uint32_t i) const {
    return store ? store->widthOf(store->signalOfHandle(i + 1)) : widths[i];
  }
  /// The bytes of all chains of the block, as the store counted them.
  uint64_t bytes() const { return store ? store->bytes() : block->storedBytes; }

private:
  FSTChainStore *store = nullptr;
  const FSTClosedBlock *block = nullptr;
  llvm::ArrayRef<uint32_t> widths;
  uint32_t signalCount = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTBLOCKCHAINS_H
