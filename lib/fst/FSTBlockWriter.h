//===- FSTBlockWriter.h - Value-change blocks of FST files ------*- C++ -*-===//
//
// Assembles the value-change block of the chains of one block: its head,
// the frame (every value at the block's start), the chains in handle order
// (compressed, copied, or as long raw chains from where they are), the
// chain index and the time table. The block goes to the output in one
// gathered write, tagged as "being written" (255) until a one-byte patch
// gives it its real tag. The frame's text is made by the thread that fills
// the chains, when the block starts; everything else here may run on
// another thread, on a closed block.
//
// A large block's chains are compressed by the threads of a pool
// (FSTCompressionPool): the assembly first walks the chains in handle order
// and finds the dynamic aliases, cutting the chains into ranges of about
// equal bytes; the threads then store the ranges, each into its own piece
// of the pack, and the chain index is made from what each chain took. The
// bytes are those of one thread storing every chain in turn: a chain's
// stored form depends on its bytes and its signal's record alone.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTBLOCKWRITER_H
#define DROVN_OZRA_FST_FSTBLOCKWRITER_H

#include "fst/FSTDynamicAliases.h"
#include "support/ByteBuffer.h"

#include "llvm/ADT/ArrayRef.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/uio.h>
#include <vector>

namespace drovn::ozra::runtime::impl {

class FSTBlockChains;
class FSTChainCoder;
class FSTChainStore;
class FSTCompressionPool;
class FSTCompressor;
class FSTOutput;

/// The time table of a block: its entries (the first the absolute time,
/// then the differences) and their number.
struct FSTTimeTable {
  ByteBuffer deltas;
  uint32_t entries = 0;
  /// The time at which the block starts.
  uint64_t begin = 0;
};

/// Builds the value-change blocks of one FST file.
class FSTBlockWriter {
public:
  /// Makes \p frameText the frame of the block that starts now, of
  /// \p frameLength characters (the sum of the widths), from the values in
  /// \p store: x for the \p first block, whose frame the reader ignores.
  static void buildFrame(const FSTChainStore &store, bool first,
                         uint64_t frameLength, ByteBuffer &frameText);

  /// Chains of fewer bytes in all than this are stored by the writer
  /// alone: waking the pool's threads would cost more than it saves. A
  /// larger block takes a thread of the pool for every this many bytes
  /// beyond the first.
  static constexpr uint64_t MinPooledBytes = uint64_t(256) << 10;

  /// Assembles the block of \p chains that starts with the frame
  /// \p frameText, from \p times up to \p end, its chains compressed on
  /// at most \p poolThreads of the threads of \p pool when there is one
  /// and the block is large enough. False, with nothing assembled, when
  /// the writer failed on the way.
  [[nodiscard]] bool assemble(FSTBlockChains &chains, FSTCompressor &compressor,
                              FSTDynamicAliases &aliases,
                              const ByteBuffer &frameText,
                              const FSTTimeTable &times, uint64_t end,
                              FSTCompressionPool *pool = nullptr,
                              unsigned poolThreads = UINT_MAX);
  /// The pieces of the assembled block, for one gathered write.
  llvm::ArrayRef<iovec> pieces() const { return blockIO; }
  /// Bytes of the assembled block.
  uint64_t size() const { return blockSize; }
  /// Gives the block that starts at \p offset of \p out its real tag.
  [[nodiscard]] static bool patchTag(FSTOutput &out, uint64_t offset);

private:
  /// A piece of the chains of a block: \p size bytes of a chain where it
  /// is, or of the pack from \p offset when \p chain is null.
  struct BlockPiece {
    const uint8_t *chain;
    size_t offset;
    size_t size;
  };
  /// Stored chains, one after the other: compressed ones and short raw
  /// ones copied into the pack, long raw ones where they are.
  struct ChainPack {
    ByteBuffer bytes;
    std::vector<BlockPiece> pieces;

    void clear() {
      bytes.clear();
      pieces.clear();
    }
    /// Adds \p size bytes of the pack at \p offset to the pieces, joined to
    /// the previous piece when that ends there.
    void addPackedPiece(size_t offset, size_t size);
  };
  /// Chains of signal indexes `begin` to `end` (excluded), which one
  /// thread stores into `pack`.
  struct ChainRange {
    uint32_t begin;
    uint32_t end;
  };

  /// Adds the chain \p raw of signal index \p i to \p pack, compressed
  /// with \p coder or raw, and returns the bytes it takes there.
  static uint64_t emitChain(uint32_t i, llvm::ArrayRef<uint8_t> raw,
                            FSTCompressor &compressor, FSTChainCoder &coder,
                            ChainPack &pack);
  /// Stores the chains in handle order on this thread, making the index as
  /// it goes; returns the bytes they take, or none when the writer failed.
  [[nodiscard]] std::optional<uint64_t> storeChains(FSTBlockChains &chains,
                                                    FSTCompressor &compressor,
                                                    FSTDynamicAliases &aliases);
  /// Stores the chains on at most \p poolThreads of the threads of
  /// \p pool, then makes the index; returns the bytes they take, or none
  /// when the writer failed.
  [[nodiscard]] std::optional<uint64_t>
  storeChainsPooled(FSTBlockChains &chains, FSTCompressor &compressor,
                    FSTDynamicAliases &aliases, FSTCompressionPool &pool,
                    unsigned poolThreads);
  /// Completes the chains of signal indexes from \p first on, as many as
  /// \p batch takes, reads them into it and finds which are aliases;
  /// false when the writer failed.
  [[nodiscard]] static bool nextBatch(FSTBlockChains &chains,
                                      FSTDynamicAliases &aliases,
                                      uint32_t first,
                                      FSTDynamicAliases::Batch &batch);
  /// Finds the chains that are dynamic aliases and cuts the others into
  /// ranges of about \p rangeBytes; false when the writer failed.
  [[nodiscard]] bool planChains(FSTBlockChains &chains,
                                FSTDynamicAliases &aliases,
                                uint64_t rangeBytes);
  /// Adds the pieces of \p pack, after the head, to the gathered write.
  void addPieces(const ChainPack &pack);

  /// The frame of the block, stored (compressed or raw).
  ByteBuffer frameStored;

  /// The block being written: its head (up to the chains), the chains
  /// compressed or copied, and what follows them (the chain index and the
  /// time table), and all of the block as the gathered write takes it.
  ByteBuffer head;
  ChainPack chainPack;
  ByteBuffer blockEnd;
  ByteBuffer chainIndex;
  std::vector<iovec> blockIO;
  uint64_t blockSize = 0;

  /// \name The chains of a block stored on the pool's threads.
  /// @{
  /// Per signal index, once planned: 0 for a chain without a change, an
  /// alias of signal index j as `AliasMark | j`, else (after storing) the
  /// bytes the chain takes, which are never 0.
  std::vector<uint32_t> chainPlan;
  static constexpr uint32_t AliasMark = uint32_t(1) << 31;
  /// A chain of its own, planned and not stored yet.
  static constexpr uint32_t ToStore = 1;
  std::vector<ChainRange> ranges;
  /// The stored chains of every range; kept from block to block.
  std::vector<ChainPack> rangePacks;
  /// @}
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTBLOCKWRITER_H
