//===- FSTDeflater.h - zlib streams of short FST chains ---------*- C++ -*-===//
//
// A deflate encoder for the chains of FST blocks, which are compressed one
// by one, each into a zlib stream of its own: most are a few kilobytes. On
// such inputs zlib's deflate spends nine tenths of its time on what it does
// once per stream (the Huffman trees, built on a heap, and the tables it
// clears), not on the bytes. This encoder makes the same kind of stream
// (greedy matching of a 32 KiB window, as zlib's fastest level does, and
// dynamic or fixed Huffman codes, whichever is shorter) with a sort-based
// tree construction and without clearing anything between chains: the
// positions it hashes are numbered across chains, and a position of an
// earlier chain lies out of the window by construction.
//
// The output is a standard zlib stream, read by any inflate; the bytes are
// a function of the input alone.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTDEFLATER_H
#define DROVN_OZRA_FST_FSTDEFLATER_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace drovn::ozra::runtime::impl {

/// Compresses buffers into zlib streams, one at a time; the tables are
/// allocated once and kept from buffer to buffer.
class FSTDeflater {
public:
  FSTDeflater();
  ~FSTDeflater();
  FSTDeflater(const FSTDeflater &) = delete;
  FSTDeflater &operator=(const FSTDeflater &) = delete;

  /// Compresses \p n bytes at \p in into a zlib stream of at most
  /// \p capacity bytes at \p out and returns its length; 0 when it does
  /// not fit.
  size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity);

  /// Bytes of memory the tables take.
  static size_t memoryBytes();

private:
  struct Tables;
  std::unique_ptr<Tables> tables;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTDEFLATER_H
