//===- FSTCompressor.h - Compression of the blocks of FST files -*- C++ -*-===//
//
// What the FST writer compresses, and how: the hierarchy (one LZ4 block, or
// a gzip member without LZ4), the widths, frames and time tables (zlib
// streams, kept only when shorter) and the chains of the value changes
// (LZ4 or zlib, as the options say; LZ4 by default where the library was
// built with it, zlib elsewhere).
//
// Chains are judged before they are compressed: short ones are never
// compressed, a long one only when a sample of its first bytes shrinks,
// and one that did not compress in a block is stored raw in the seven
// blocks after it without trying (on random data the compressor costs a
// fifth of the worker's time and gains nothing), unless a chain of the
// signal comes whose length reaches a higher power of two: values that
// repeat further apart than a short block's chain reaches compress in a
// longer one. zlib, several times slower, is held to more: its sample must
// shrink by an eighth, and a chain that shrank by less counts as one that
// did not compress.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTCOMPRESSOR_H
#define DROVN_OZRA_FST_FSTCOMPRESSOR_H

#include "support/ByteBuffer.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// How the writer compresses the chain of one signal in one block.
enum class FSTChainCompression : uint8_t {
  /// LZ4 when the library was built with it, else zlib.
  Default,
  /// Every chain stored as it is: the fastest choice.
  None,
  /// zlib at `FSTCompressor::ChainZlibLevel` for chains over 32 bytes,
  /// kept when shorter: the smallest files, GTKWave's own pack type.
  Zlib,
  /// LZ4 for chains over 32 bytes, kept when shorter: the fastest to write
  /// and to read of the compressed ones. Taken as zlib when the library was
  /// built without LZ4.
  LZ4,
};

class FSTDeflater;
class FSTZlibStream;

/// The compressor of chains of one thread: a deflate encoder (FSTDeflater,
/// made for short inputs) or an LZ4 state, set up once. Every thread that
/// compresses chains of a block has one of its own; each chain is compressed on
/// its own, so that the result does not depend on which coder compressed it,
/// nor on what it compressed before.
class FSTChainCoder {
public:
  FSTChainCoder();
  ~FSTChainCoder();
  FSTChainCoder(const FSTChainCoder &) = delete;
  FSTChainCoder &operator=(const FSTChainCoder &) = delete;

  /// Sets up the coder for chains of \p compression, resolved.
  void start(FSTChainCompression compression);
  /// Compresses \p n bytes at \p data into at most \p capacity bytes at
  /// \p out and returns the compressed length; 0 when it does not fit, or
  /// without a compression.
  size_t compress(const uint8_t *data, size_t n, uint8_t *out, size_t capacity);

private:
  FSTChainCompression kind = FSTChainCompression::None;
  std::unique_ptr<FSTDeflater> zlib;
  std::unique_ptr<uint64_t[]> lz4State;
};

/// The compressors of one FST file and the record of which chains did not
/// compress. The record of a signal is read and moved on only by the thread
/// that compresses that signal's chain, so that threads may share one
/// compressor for chains of different signals, each with a coder of its
/// own.
class FSTCompressor {
public:
  FSTCompressor();
  ~FSTCompressor();
  FSTCompressor(const FSTCompressor &) = delete;
  FSTCompressor &operator=(const FSTCompressor &) = delete;

  /// The zlib level of the chains: the fastest, whose greedy matching
  /// FSTDeflater follows (zlib's own deflate spends most of its time per
  /// chain on its Huffman trees, whatever the chain's length). It keeps
  /// the files smaller than those of GTKWave's converter at every shape
  /// measured. Levels from 4 on (GTKWave's zlib level) nearly halve the
  /// chains of some wide signals that change in patterns, but take the
  /// worker 1.6 to 1.8 times as long on wide signals.
  static constexpr int ChainZlibLevel = 1;

  /// True when chains can be LZ4-compressed in this build.
  static bool hasLZ4();

  /// The compression that chains asked to get \p compression get in this
  /// build: `Default` and, without LZ4, `LZ4` resolved.
  static FSTChainCompression resolve(FSTChainCompression compression);
  /// What becomes of chains of \p compression, resolved, for messages:
  /// "compressed with LZ4", "compressed with zlib level 2", "stored
  /// uncompressed".
  static std::string describe(FSTChainCompression compression);
  /// The compression that \p name ("lz4", "zlib" or "none") asks for;
  /// none for any other name.
  static std::optional<FSTChainCompression> named(llvm::StringRef name);

  /// Sets up the compressors for \p compression, for the chains of
  /// \p numSignals signals. Returns the compression the chains get, as
  /// `resolve` gives it.
  FSTChainCompression start(FSTChainCompression compression,
                            uint32_t numSignals);
  /// The compression of the chains, once started.
  FSTChainCompression chainCompression() const { return chains; }

  /// The tag of the hierarchy block that `appendHierarchy` writes.
  static uint8_t hierarchyTag();
  /// Appends the compressed form of the hierarchy \p records to \p dest and
  /// returns its length; 0 when it cannot be compressed.
  [[nodiscard]] static size_t appendHierarchy(ByteBuffer &dest,
                                              llvm::ArrayRef<uint8_t> records);

  /// Appends \p n bytes at \p data to \p dest as a zlib stream when that is
  /// shorter, else as they are, and returns the length appended (equal
  /// lengths mean "raw" to the reader).
  size_t appendTable(ByteBuffer &dest, const uint8_t *data, size_t n);

  /// True when the chain of signal index \p i, of \p n bytes, is to be
  /// compressed in this block, as far as its length and its record say.
  /// Called once per chain and block: it moves the record on.
  bool tryChain(uint32_t i, size_t n);
  /// Compresses the \p n bytes of the chain of signal index \p i at \p data
  /// with \p coder into at most \p capacity bytes at \p out and returns
  /// the compressed length, or 0 when the chain is stored raw (a long chain
  /// whose sample does not shrink, or one that does not fit).
  size_t compressChain(uint32_t i, const uint8_t *data, size_t n, uint8_t *out,
                       size_t capacity, FSTChainCoder &coder);
  /// The compressor's own coder, for the thread that owns the compressor.
  FSTChainCoder &ownCoder() { return chainCoder; }

private:
  FSTChainCompression chains = FSTChainCompression::None;
  std::unique_ptr<FSTZlibStream> tableZlib;
  FSTChainCoder chainCoder;
  /// For each signal, 0 when its chain compressed in the last block in
  /// which it was tried, else the blocks with a chain since the first that
  /// did not, from 1 to 8 and round again (tried again at 8), and the
  /// length class of the last chain that did not.
  std::vector<uint8_t> chainRecords;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTCOMPRESSOR_H
