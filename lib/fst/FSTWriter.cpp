//===- FSTWriter.cpp - Streaming writer of FST waveform files -------------===//
//
// The time table, the frames and the closing of the blocks, on the thread
// that fills the chains; FSTBlockOutput writes what they become.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTWriter.h"
#include "fst/FSTBlockChains.h"

#include <algorithm>
#include <utility>

namespace drovn::ozra::runtime::impl {

using namespace fst;

bool FSTWriter::begin(FSTOutput &destination, llvm::StringRef version,
                      int8_t timescale, const Options &options) {
  if (started)
    return false;
  started = true;
  hierarchy.popAllScopes();
  // The fields are NUL-padded: a NUL ends a text, and the last byte of a
  // field stays 0.
  auto fieldText = [](llvm::StringRef text, size_t fieldSize) {
    return text.take_until([](char c) { return c == '\0'; })
        .take_front(fieldSize - 1);
  };
  threshold =
      std::clamp<uint64_t>(options.blockThreshold, 1, uint64_t(1) << 31);
  // Under a size limit the caller must know at once whether a block fitted.
  blockThreadWanted =
      sizeLimit == UINT64_MAX ? options.blockThread : FSTBlockThread::Caller;

  llvm::ArrayRef<uint32_t> widths = hierarchy.signalWidths();
  blockOutput.start(destination, hierarchy,
                    fieldText(version, header::VersionSize),
                    fieldText(options.date, header::DateSize), timescale,
                    options.compression);
  blockOutput.setSizeLimit(sizeLimit);
  blockOutput.setCompressionThreads(options.compressionThreads);
  frameLength = 0;
  for (uint32_t width : widths)
    frameLength += width;

  // Header, hierarchy and geometry go out together. The declarations are
  // in the blocks then: only their counts and widths are kept, and the
  // memory of the records (and of the head) goes to the states and chains
  // of the signals, set up after it.
  FSTBlockOutput::Outcome head = blockOutput.writeHead(hierarchy);
  hierarchy.release();
  chains.start(widths, threshold, options.initialChainBytes);
  switch (head) {
  case FSTBlockOutput::Outcome::Written:
    break;
  case FSTBlockOutput::Outcome::Failed:
    hasFailed = true;
    return false;
  case FSTBlockOutput::Outcome::OverLimit:
    limitReached = true;
    finished = true;
    return false;
  }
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
  if (LLVM_UNLIKELY(pendingBytes() >= blockThreadMark))
    startBlockThread(/*prepare=*/true);
}

void FSTWriter::startBlockThread(bool prepare) {
  if (blockThreadWanted == FSTBlockThread::Caller)
    return;
  // Tried once; without a thread the blocks are written by the caller.
  bool started =
      blockThread.start(blockOutput, hierarchy.signalWidths(),
                        blockThreadWanted == FSTBlockThread::BesideUnavailable);
  blockThreadWanted = FSTBlockThread::Caller;
  blockThreadMark = UINT64_MAX;
  // A block takes its threshold and what the step that reached it added:
  // room for a quarter more, which costs nothing until it is used.
  if (started && prepare)
    blockThread.prepare(size_t(threshold + threshold / 4));
}

void FSTWriter::startBlock(bool first) {
  times.begin = now;
  times.deltas.clear();
  times.deltas.reserveExtra(MaxVarintLength);
  // The first entry is the absolute time (its difference to 0).
  times.deltas.putULEB128(now);
  timeIndex = 0;
  times.entries = 1;
  FSTBlockWriter::buildFrame(chains, first, frameLength, frameText);
  if (!first && chains.numSignals() &&
      !chains.appendCurrentValue(chains.signalOfHandle(1), timeIndex))
    return;
  startBytes = chains.bytes();
}

bool FSTWriter::closeBlock() {
  if (blockThread.running()) {
    // The thread is idle (settled): the block goes to it, and the chains
    // are free for the next one at once.
    FSTClosedBlock &closed = blockThread.closedBlock();
    if (!closed.takeChains(chains))
      return false;
    std::swap(closed.frameText, frameText);
    std::swap(closed.times, times);
    closed.end = now;
    blockThread.post();
    chains.reset();
    return true;
  }
  FSTBlockChains blockChains(chains);
  switch (blockOutput.writeBlock(blockChains, frameText, times, now)) {
  case FSTBlockOutput::Outcome::Written:
    chains.reset();
    return true;
  case FSTBlockOutput::Outcome::Failed:
    hasFailed = true;
    return false;
  case FSTBlockOutput::Outcome::OverLimit:
    endAtSizeLimit();
    return false;
  }
  return false;
}

void FSTWriter::endAtSizeLimit() {
  limitReached = true;
  finished = true;
  chains.reset();
  blockOutput.endAtSizeLimit();
  hasFailed |= blockOutput.failed();
}

bool FSTWriter::flushBlock() {
  if (!started || finished)
    return false;
  settle();
  if (hasFailed) {
    // Nothing can be written any more; dropping the values keeps memory
    // bounded while the caller winds down.
    chains.reset();
    times.deltas.clear();
    times.entries = 1;
    timeIndex = 0;
    return false;
  }
  // The first block is written here: a thread and a closed block pay off
  // once blocks follow each other, and a run that ends soon after one
  // block would only pay for a second storage of chains. The thread
  // starts when the second block is half full (and that storage is made
  // while the block fills) or, at the latest, when it closes.
  if (firstBlockClosed)
    startBlockThread(/*prepare=*/false);
  if (!closeBlock())
    return false;
  startBlock(/*first=*/false);
  if (!firstBlockClosed) {
    firstBlockClosed = true;
    if (blockThreadWanted != FSTBlockThread::Caller)
      blockThreadMark = threshold / 2;
  }
  return !hasFailed;
}

bool FSTWriter::finish(uint64_t endTime) {
  if (!started || finished)
    return false;
  // No thread is started for the last block.
  blockThreadMark = UINT64_MAX;
  advanceTime(endTime);
  finished = true;
  // The block in flight is written before the last one, which is written
  // here.
  blockThread.stop();
  settle();
  if (hasFailed)
    return false;
  // A block that holds nothing but the repeated value of handle 1 at the
  // end time of the block before it adds nothing.
  bool empty = blockOutput.blocksWritten() && timeIndex == 0 &&
               chains.bytes() == startBytes;
  blockOutput.markLastBlock();
  if (!empty && !closeBlock())
    return false;
  if (!blockOutput.patchHeader(now)) {
    hasFailed = true;
    return false;
  }
  return true;
}

} // namespace drovn::ozra::runtime::impl
