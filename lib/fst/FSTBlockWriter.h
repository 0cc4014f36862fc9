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
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTBLOCKWRITER_H
#define DROVN_OZRA_FST_FSTBLOCKWRITER_H

#include "support/ByteBuffer.h"

#include "llvm/ADT/ArrayRef.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <vector>

namespace drovn::ozra::runtime::impl {

class FSTBlockChains;
class FSTChainStore;
class FSTCompressor;
class FSTDynamicAliases;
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

  /// Assembles the block of \p chains that starts with the frame
  /// \p frameText, from \p times up to \p end. False, with nothing
  /// assembled, when the writer failed on the way.
  [[nodiscard]] bool assemble(FSTBlockChains &chains, FSTCompressor &compressor,
                              FSTDynamicAliases &aliases,
                              const ByteBuffer &frameText,
                              const FSTTimeTable &times, uint64_t end);
  /// The pieces of the assembled block, for one gathered write.
  llvm::ArrayRef<iovec> pieces() const { return blockIO; }
  /// Bytes of the assembled block.
  uint64_t size() const { return blockSize; }
  /// Gives the block that starts at \p offset of \p out its real tag.
  [[nodiscard]] static bool patchTag(FSTOutput &out, uint64_t offset);

private:
  /// Adds the chain \p raw of signal index \p i to the block, compressed or
  /// raw, and returns the bytes it takes there.
  uint64_t emitChain(uint32_t i, llvm::ArrayRef<uint8_t> raw,
                     FSTCompressor &compressor);
  /// Adds \p size bytes of `chainPack` at \p offset to the pieces, joined to
  /// the previous piece when that ends there.
  void addPackedPiece(size_t offset, size_t size);

  /// The frame of the block, stored (compressed or raw).
  ByteBuffer frameStored;

  /// The block being written: its head (up to the chains), the chains
  /// compressed or copied, and what follows them (the chain index and the
  /// time table); the pieces of the chains, and all of the block as the
  /// gathered write takes it.
  ByteBuffer head;
  ByteBuffer chainPack;
  ByteBuffer blockEnd;
  ByteBuffer chainIndex;
  /// A piece of the chains of a block: \p size bytes of a chain where it
  /// is, or of `chainPack` from \p offset when \p chain is null.
  struct BlockPiece {
    const uint8_t *chain;
    size_t offset;
    size_t size;
  };
  std::vector<BlockPiece> blockPieces;
  std::vector<iovec> blockIO;
  uint64_t blockSize = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTBLOCKWRITER_H
