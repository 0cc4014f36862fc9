//===- FSTBlockOutput.h - The blocks of an FST file, written ----*- C++ -*-===//
//
// The part of the FST writer that turns closed blocks into bytes of the
// file: the header and its patch at the end, the hierarchy and geometry
// blocks, and every value-change block compressed (FSTCompressor), with its
// dynamic aliases (FSTDynamicAliases), assembled (FSTBlockWriter), written
// in one gathered write and given its tag. It counts what it wrote, keeps
// the size limit and its own failure state. It never reads the chain store
// but through the FSTBlockChains of a block, so it runs on whichever thread
// is given a block: the one that filled it, or the compression thread.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTBLOCKOUTPUT_H
#define DROVN_OZRA_FST_FSTBLOCKOUTPUT_H

#include "fst/FSTBlockWriter.h"
#include "fst/FSTCompressionPool.h"
#include "fst/FSTCompressor.h"
#include "fst/FSTDynamicAliases.h"
#include "support/ByteBuffer.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>

namespace drovn::ozra::runtime::impl {

class FSTBlockChains;
class FSTHierarchy;
class FSTOutput;

/// Writes the blocks of one FST file through an FSTOutput. After the first
/// failed append or patch no call reaches the output any more.
class FSTBlockOutput {
public:
  /// What became of a block handed to `writeHead` or `writeBlock`.
  enum class Outcome {
    Written,
    /// The output failed, now or before: nothing more is written.
    Failed,
    /// The block would have passed the size limit: it is not written, and
    /// the file ends with the block before it (see `endAtSizeLimit`).
    OverLimit,
  };

  /// Sets up the file of the signals of \p hierarchy, which is complete,
  /// for \p destination, with the header's \p version and \p date texts
  /// (NUL-free, shorter than their fields), the time unit \p timescale and
  /// the chains' \p compression.
  void start(FSTOutput &destination, const FSTHierarchy &hierarchy,
             llvm::StringRef version, llvm::StringRef date, int8_t timescale,
             FSTChainCompression compression);
  /// Lets the file take at most \p bytes, all written bytes counted.
  void setSizeLimit(uint64_t bytes) { sizeLimit = bytes; }
  /// Lets the chains of a block be compressed by \p threads; call before
  /// the first block.
  void setCompressionThreads(const FSTCompressionThreads &threads) {
    poolThreads = threads;
  }

  /// Tells that the next block is the last, written once the model has
  /// finished: a large one of zlib chains is compressed by more threads
  /// (`FSTCompressionPool::widenForWaitedBlock`), as one in the chain store
  /// is.
  void markLastBlock() { lastBlock = true; }

  /// Writes the header (times and block count 0), the hierarchy block and
  /// the geometry block of \p hierarchy, all at once.
  [[nodiscard]] Outcome writeHead(const FSTHierarchy &hierarchy);
  /// Writes the value-change block of \p chains that starts with the frame
  /// \p frameText, from \p times up to \p end, marked as being written
  /// until it is whole.
  [[nodiscard]] Outcome writeBlock(FSTBlockChains &chains,
                                   const ByteBuffer &frameText,
                                   const FSTTimeTable &times, uint64_t end);
  /// Patches the header with the block count and the end time \p endTime;
  /// false when the output failed, now or before.
  [[nodiscard]] bool patchHeader(uint64_t endTime);
  /// After a block over the size limit: the header, when a block was
  /// written, gets the end time of the last one.
  void endAtSizeLimit();

  /// Bytes handed to the output so far.
  uint64_t bytesWritten() const { return written; }
  /// Value-change blocks written so far.
  uint64_t blocksWritten() const { return blockCount; }
  /// The end time of the last block written.
  uint64_t lastBlockEndTime() const { return lastBlockEnd; }
  /// True once an append or patch of the output has failed.
  bool failed() const { return hasFailed; }

private:
  /// The pool that is to compress the chains of \p chains, started or
  /// widened if need be, and in \p threads the most of its threads that
  /// the block takes; none when one thread does better.
  FSTCompressionPool *poolFor(const FSTBlockChains &chains, unsigned &threads);
  void appendHeader(ByteBuffer &dest, uint64_t endTime) const;
  [[nodiscard]] bool appendToOutput(const ByteBuffer &bytes);

  FSTCompressor compressor;
  FSTDynamicAliases aliases;
  FSTBlockWriter blocks;

  /// Where the bytes go, from `start` on.
  FSTOutput *output = nullptr;
  llvm::SmallVector<char, 128> versionText;
  llvm::SmallVector<char, 128> dateText;
  int8_t timescaleExponent = -15;
  uint64_t numScopes = 0;
  uint64_t numVars = 0;
  uint64_t numSignals = 0;

  uint64_t written = 0;
  uint64_t blockCount = 0;
  uint64_t lastBlockEnd = 0;
  uint64_t sizeLimit = UINT64_MAX;
  bool hasFailed = false;
  bool lastBlock = false;
  FSTCompressionThreads poolThreads;
  /// Declared last, so that its threads end before what they use goes.
  FSTCompressionPool pool;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTBLOCKOUTPUT_H
