//===- FSTBlockOutput.cpp - The blocks of an FST file, written ------------===//
//
// The header and the order of the blocks; see FSTFormat.h for the layout of
// the file and the rules of the reader behind it.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTBlockOutput.h"
#include "fst/FSTBlockChains.h"
#include "fst/FSTFormat.h"
#include "fst/FSTHierarchy.h"
#include "fst/FSTOutput.h"

#include <cstring>

namespace drovn::ozra::runtime::impl {

using namespace fst;

void FSTBlockOutput::start(FSTOutput &destination,
                           const FSTHierarchy &hierarchy,
                           llvm::StringRef version, llvm::StringRef date,
                           int8_t timescale, FSTChainCompression compression) {
  output = &destination;
  versionText.assign(version.begin(), version.end());
  dateText.assign(date.begin(), date.end());
  timescaleExponent = timescale;
  numScopes = hierarchy.numScopes();
  numVars = hierarchy.numVars();
  numSignals = hierarchy.numSignals();
  compressor.start(compression, hierarchy.numSignals());
  aliases.start(hierarchy.numSignals());
}

bool FSTBlockOutput::appendToOutput(const ByteBuffer &bytes) {
  if (hasFailed)
    return false;
  if (!output->append(bytes.data(), bytes.size())) {
    hasFailed = true;
    return false;
  }
  written += bytes.size();
  return true;
}

void FSTBlockOutput::appendHeader(ByteBuffer &dest, uint64_t endTime) const {
  dest.reserveExtra(HeaderSize);
  uint8_t *h = dest.end();
  std::memset(h, 0, HeaderSize);
  h[0] = TagHeader;
  putBigEndian64(h + BlockTagSize, HeaderSize - BlockTagSize);
  // The start time is always 0.
  putBigEndian64(h + header::StartTime, 0);
  putBigEndian64(h + header::EndTime, endTime);
  const double e = EndianTestValue;
  std::memcpy(h + header::EndianTest, &e, sizeof e);
  putBigEndian64(h + header::WriterMemory, 0);
  putBigEndian64(h + header::NumScopes, numScopes);
  putBigEndian64(h + header::NumVars, numVars);
  putBigEndian64(h + header::MaxHandle, numSignals);
  putBigEndian64(h + header::NumBlocks, blockCount);
  h[header::Timescale] = uint8_t(timescaleExponent);
  std::memcpy(h + header::Version, versionText.data(), versionText.size());
  std::memcpy(h + header::Date, dateText.data(), dateText.size());
  // The file type (Verilog) and the time zero stay zero.
  dest.commit(HeaderSize);
}

FSTBlockOutput::Outcome
FSTBlockOutput::writeHead(const FSTHierarchy &hierarchy) {
  ByteBuffer head;
  appendHeader(head, 0);
  if (!hierarchy.appendHierarchyBlock(head)) {
    hasFailed = true;
    return Outcome::Failed;
  }
  hierarchy.appendGeometryBlock(head, compressor);
  if (head.size() > sizeLimit)
    return Outcome::OverLimit;
  return appendToOutput(head) ? Outcome::Written : Outcome::Failed;
}

FSTCompressionPool *FSTBlockOutput::poolFor(const FSTBlockChains &chains,
                                            unsigned &threads) {
  FSTChainCompression compression = compressor.chainCompression();
  if (compression == FSTChainCompression::None ||
      chains.bytes() < FSTBlockWriter::MinPooledBytes)
    return nullptr;
  // LZ4 keeps up with the worker on one thread: beside the worker, more
  // threads would only take cores from it and from the model. A block
  // that its filler waits for (the first, the last, or every block without
  // a block thread) is worth them.
  if (compression == FSTChainCompression::LZ4 && !chains.inStore())
    return nullptr;
  // The threads are started for the first block that they take: a trace
  // of small blocks, or of raw chains, never needs them. A block of zlib
  // chains that the worker waits for (the last, or one in the store),
  // while the model waits for the worker, takes more (with LZ4 more
  // threads did not make it faster); one beside the worker keeps to the
  // pool's usual threads, so as to leave the worker and the model theirs.
  threads = FSTCompressionPool::threadsFor(poolThreads);
  if ((lastBlock || chains.inStore()) &&
      compression == FSTChainCompression::Zlib) {
    pool.widenForWaitedBlock(poolThreads, compression);
    threads = pool.size();
  } else if (!pool.started()) {
    pool.start(poolThreads, compression);
  }
  return &pool;
}

FSTBlockOutput::Outcome FSTBlockOutput::writeBlock(FSTBlockChains &chains,
                                                   const ByteBuffer &frameText,
                                                   const FSTTimeTable &times,
                                                   uint64_t end) {
  if (hasFailed)
    return Outcome::Failed;
  unsigned chainThreads = 0;
  FSTCompressionPool *chainPool = poolFor(chains, chainThreads);
  if (!blocks.assemble(chains, compressor, aliases, frameText, times, end,
                       chainPool, chainThreads))
    return Outcome::Failed;
  if (blocks.size() > sizeLimit - written)
    return Outcome::OverLimit;
  // Out with tag 255, so that a reader of a file cut short here stops
  // before this block; the real tag once all of it is written.
  uint64_t offset = written;
  llvm::ArrayRef<iovec> pieces = blocks.pieces();
  if (!output->appendPieces(pieces.data(), pieces.size())) {
    hasFailed = true;
    return Outcome::Failed;
  }
  written += blocks.size();
  if (!FSTBlockWriter::patchTag(*output, offset)) {
    hasFailed = true;
    return Outcome::Failed;
  }
  ++blockCount;
  lastBlockEnd = end;
  return Outcome::Written;
}

bool FSTBlockOutput::patchHeader(uint64_t endTime) {
  if (hasFailed)
    return false;
  ByteBuffer head;
  appendHeader(head, endTime);
  if (!output->patch(0, head.data(), head.size())) {
    hasFailed = true;
    return false;
  }
  return true;
}

void FSTBlockOutput::endAtSizeLimit() {
  // The header stays as `writeHead` wrote it when no block fits: the
  // caller decides what becomes of such a file.
  if (blockCount)
    (void)patchHeader(lastBlockEnd);
}

} // namespace drovn::ozra::runtime::impl
