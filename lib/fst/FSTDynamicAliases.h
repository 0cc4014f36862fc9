//===- FSTDynamicAliases.h - Chains equal to an earlier one -----*- C++ -*-===//
//
// A signal whose chain in a block has the same bytes as the chain of an
// earlier signal of the same width becomes a dynamic alias of it: the chain
// index names the earlier chain instead of the block carrying the same
// bytes again. Chains are found by a key of their bytes that costs the same
// for a chain of any length, and compared in full.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTDYNAMICALIASES_H
#define DROVN_OZRA_FST_FSTDYNAMICALIASES_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "llvm/ADT/ArrayRef.h"

namespace drovn::ozra::runtime::impl {

class FSTBlockChains;

/// The chains already written in the current block, by their key.
class FSTDynamicAliases {
public:
  /// Sets up the table for \p numSignals signals; with \p forceWide the
  /// slots of 2^24 signals and more whatever their number (tests set it).
  void start(uint32_t numSignals, bool forceWide = false);
  /// Forgets the chains of the block before.
  void startBlock();
  /// Gives the memory of the table back to the system once a block's
  /// chains have all been looked up, so that it is not held while the
  /// block is compressed and written, nor between blocks. The next
  /// `startBlock` takes it again, page by page as probes reach it.
  void releaseMemory();
  /// Bytes of the table that the system has been asked for.
  size_t tableBytes() const { return mappedBytes; }
  /// The chains of signal indexes `begin` to `end` (excluded), at most
  /// `MaxBatch` of them, completed, and what `findSameChains` found.
  struct Batch {
    static constexpr uint32_t MaxBatch = 32;
    uint32_t begin = 0;
    uint32_t end = 0;
    /// The chain of each signal, as the caller read it.
    llvm::ArrayRef<uint8_t> bytes[MaxBatch];
    /// For each signal, the index + 1 of an earlier signal of this block,
    /// of the same width, whose chain has the same bytes; 0 when there is
    /// none (the signal is then entered) and for an empty chain (which is
    /// not).
    uint32_t same[MaxBatch];
  };
  /// Fills `same` of \p batch. The keys of all of its chains are made and
  /// their slots asked for before the first is looked up, so that their
  /// cache misses overlap.
  void findSameChains(const FSTBlockChains &chains, Batch &batch);

private:
  /// A slot of the table of fewer than 2^24 signals, four bytes: the index
  /// of the signal + 1 in the low 24 bits, 8 bits of the chain's key above
  /// them (bits the slot is not chosen by); 0 when empty.
  using NarrowSlot = uint32_t;
  /// A slot of the table of more signals, eight bytes.
  struct WideSlot {
    /// 32 bits of the chain's key that the slot is not chosen by.
    uint32_t check = 0;
    uint32_t signal = 0; ///< index of the signal + 1; 0 when empty
  };
  /// `findSameChains` in the table of slots at \p slots.
  template <class Slot>
  void findAll(Slot *slots, const FSTBlockChains &chains, Batch &batch);
  /// The `same` of signal index \p i, whose chain \p bytes has the key
  /// \p key.
  template <class Slot>
  uint32_t findIn(Slot *slots, uint32_t i, llvm::ArrayRef<uint8_t> bytes,
                  uint64_t key, const FSTBlockChains &chains);
  /// The slot where the probes of key \p key start: its low 32 bits as a
  /// fraction of the table, a multiplication where a table of a power of
  /// two would mask.
  size_t firstSlot(uint64_t key) const {
    return size_t((uint64_t(uint32_t(key)) * slotCount) >> 32);
  }

  /// Unmaps the table's pages.
  struct Unmap {
    size_t bytes;
    void operator()(uint8_t *table) const noexcept;
  };

  /// The table: half as many slots again as signals, so that it is at
  /// most two thirds full and a probe seldom leaves the cache line it
  /// starts in. Four-byte slots, six bytes per signal, unless there are
  /// 2^24 signals or more. Pages of their own, mapped when the first
  /// block is written: emptying the table is giving its pages back, whose
  /// next use finds them zero, and a table given back costs no memory.
  std::unique_ptr<uint8_t[], Unmap> table;
  size_t mappedBytes = 0;
  /// The slots that the table will have, made at the first block; any
  /// number, as a key's first slot is its low 32 bits scaled to it.
  uint32_t slotCount = 0;
  bool wide = false;
  /// Whether a slot may have been written since the pages were last
  /// given back.
  bool touched = false;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTDYNAMICALIASES_H
