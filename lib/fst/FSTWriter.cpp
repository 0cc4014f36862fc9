//===- FSTWriter.cpp - Streaming writer of FST waveform files -------------===//
//
// The header, the time table and the order of the blocks; see FSTFormat.h
// for the layout of the file and the rules of the reader behind it.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTWriter.h"

#include <algorithm>
#include <cstring>

namespace drovn::ozra::runtime::impl {

using namespace fst;

bool FSTWriter::appendToOutput(const ByteBuffer &bytes) {
  if (hasFailed)
    return false;
  if (!output->append(bytes.data(), bytes.size())) {
    fail();
    return false;
  }
  written += bytes.size();
  return true;
}

void FSTWriter::appendHeader(ByteBuffer &dest, uint64_t startTime,
                             uint64_t endTime) const {
  dest.reserveExtra(HeaderSize);
  uint8_t *h = dest.end();
  std::memset(h, 0, HeaderSize);
  h[0] = TagHeader;
  putBigEndian64(h + BlockTagSize, HeaderSize - BlockTagSize);
  putBigEndian64(h + header::StartTime, startTime);
  putBigEndian64(h + header::EndTime, endTime);
  const double e = EndianTestValue;
  std::memcpy(h + header::EndianTest, &e, sizeof e);
  putBigEndian64(h + header::WriterMemory, 0);
  putBigEndian64(h + header::NumScopes, hierarchy.numScopes());
  putBigEndian64(h + header::NumVars, hierarchy.numVars());
  putBigEndian64(h + header::MaxHandle, hierarchy.numSignals());
  putBigEndian64(h + header::NumBlocks, blockCount);
  h[header::Timescale] = uint8_t(timescaleExponent);
  std::memcpy(h + header::Version, versionText.data(), versionText.size());
  std::memcpy(h + header::Date, dateText.data(), dateText.size());
  // The file type (Verilog) and the time zero stay zero.
  dest.commit(HeaderSize);
}

bool FSTWriter::begin(FSTOutput &destination, llvm::StringRef version,
                      int8_t timescale, const Options &options) {
  if (started)
    return false;
  started = true;
  output = &destination;
  hierarchy.popAllScopes();
  timescaleExponent = timescale;
  // The fields are NUL-padded: a NUL ends a text, and the last byte of a
  // field stays 0.
  auto fieldText = [](llvm::StringRef text, size_t fieldSize) {
    return text.take_until([](char c) { return c == '\0'; })
        .take_front(fieldSize - 1);
  };
  version = fieldText(version, header::VersionSize);
  versionText.assign(version.begin(), version.end());
  llvm::StringRef date = fieldText(options.date, header::DateSize);
  dateText.assign(date.begin(), date.end());
  threshold =
      std::clamp<uint64_t>(options.blockThreshold, 1, uint64_t(1) << 31);

  const uint32_t signalCount = hierarchy.numSignals();
  llvm::ArrayRef<uint32_t> widths = hierarchy.signalWidths();
  chains.start(widths, threshold, options.initialChainBytes);
  compressor.start(options.compression, signalCount);
  aliases.start(signalCount);
  uint64_t frameLength = 0;
  for (uint32_t width : widths)
    frameLength += width;
  blocks.start(frameLength);

  // Header, hierarchy and geometry go out together.
  ByteBuffer head;
  appendHeader(head, 0, 0);
  if (!hierarchy.appendHierarchyBlock(head)) {
    fail();
    return false;
  }
  hierarchy.appendGeometryBlock(head, compressor);
  // The declarations are in the blocks now: only their counts are kept.
  hierarchy.release();
  if (head.size() > sizeLimit) {
    limitReached = true;
    finished = true;
    return false;
  }
  if (!appendToOutput(head))
    return false;
  startBlock(/*first=*/true);
  return !hasFailed;
}

void FSTWriter::appendTimeDelta(uint64_t delta) {
  // A caller that never flushes still gets blocks that the reader takes.
  if (LLVM_UNLIKELY(times.entries >= MaxTimeEntries))
    (void)flushBlock();
  times.deltas.reserveExtra(MaxVarintLength);
  times.deltas.putULEB128(delta);
  ++timeIndex;
  ++times.entries;
}

void FSTWriter::startBlock(bool first) {
  times.begin = now;
  times.deltas.clear();
  times.deltas.reserveExtra(MaxVarintLength);
  // The first entry is the absolute time (its difference to 0).
  times.deltas.putULEB128(now);
  timeIndex = 0;
  times.entries = 1;
  blocks.buildFrame(chains, compressor, first);
  if (!first && chains.numSignals() &&
      !chains.appendCurrentValue(chains.signalOfHandle(1), timeIndex))
    return;
  startBytes = chains.bytes();
}

bool FSTWriter::closeBlock() {
  if (!blocks.assemble(chains, compressor, aliases, times, now)) {
    fail();
    return false;
  }
  if (blocks.size() > sizeLimit - written) {
    endAtSizeLimit();
    return false;
  }
  // Out with tag 255, so that a reader of a file cut short here stops
  // before this block; the real tag once all of it is written.
  uint64_t offset = written;
  llvm::ArrayRef<iovec> pieces = blocks.pieces();
  if (hasFailed || !output->appendPieces(pieces.data(), pieces.size())) {
    fail();
    return false;
  }
  written += blocks.size();
  if (!FSTBlockWriter::patchTag(*output, offset)) {
    fail();
    return false;
  }
  ++blockCount;
  lastBlockEnd = now;
  chains.reset();
  return true;
}

bool FSTWriter::patchHeader(uint64_t endTime) {
  ByteBuffer head;
  appendHeader(head, 0, endTime);
  if (!output->patch(0, head.data(), head.size())) {
    fail();
    return false;
  }
  return true;
}

void FSTWriter::endAtSizeLimit() {
  limitReached = true;
  finished = true;
  chains.reset();
  // The header stays as `begin` wrote it when no block fits: the caller
  // decides what becomes of such a file.
  if (blockCount)
    (void)patchHeader(lastBlockEnd);
}

bool FSTWriter::flushBlock() {
  if (!started || finished)
    return false;
  if (hasFailed) {
    // Nothing can be written any more; dropping the values keeps memory
    // bounded while the caller winds down.
    chains.reset();
    times.deltas.clear();
    times.entries = 1;
    timeIndex = 0;
    return false;
  }
  if (!closeBlock())
    return false;
  startBlock(/*first=*/false);
  return !hasFailed;
}

bool FSTWriter::finish(uint64_t endTime) {
  if (!started || finished)
    return false;
  advanceTime(endTime);
  finished = true;
  if (hasFailed)
    return false;
  // A block that holds nothing but the repeated value of handle 1 at the
  // end time of the block before it adds nothing.
  bool empty = blockCount && timeIndex == 0 && chains.bytes() == startBytes;
  if (!empty && !closeBlock())
    return false;
  return patchHeader(now);
}

} // namespace drovn::ozra::runtime::impl
