//===- FSTBlockWriter.cpp - Value-change blocks of FST files --------------===//

#include "fst/FSTBlockWriter.h"
#include "fst/FSTBlockChains.h"
#include "fst/FSTChainStore.h"
#include "fst/FSTCompressionPool.h"
#include "fst/FSTCompressor.h"
#include "fst/FSTDynamicAliases.h"
#include "fst/FSTFormat.h"
#include "fst/FSTOutput.h"
#include "support/BitCharTable.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace drovn::ozra::runtime::impl {

using namespace fst;

namespace {
/// Raw chains shorter than this are copied next to the compressed ones;
/// longer ones are written from where they are.
constexpr size_t CopiedChainLimit = 4096;

/// Writes the \p width characters of the packed value \p packed (most
/// significant bit first) at \p out.
void expandPacked(const uint8_t *packed, uint32_t width, char *out) {
  uint32_t fullBytes = width / 8;
  for (uint32_t j = 0; j < fullBytes; ++j)
    std::memcpy(out + 8 * j, BitChars.row(packed[j]), 8);
  if (uint32_t rest = width % 8)
    std::memcpy(out + 8 * fullBytes, BitChars.row(packed[fullBytes]), rest);
}
} // namespace

void FSTBlockWriter::buildFrame(const FSTChainStore &store, bool first,
                                uint64_t frameLength, ByteBuffer &frameText) {
  frameText.clear();
  frameText.reserveExtra(size_t(frameLength));
  char *text = reinterpret_cast<char *>(frameText.data());
  uint64_t at = 0;
  for (uint32_t h = 1; h <= store.numSignals(); ++h) {
    const FSTChainStore::Signal &s = store.signalOfHandle(h);
    uint32_t width = store.widthOf(s);
    char *p = text + at;
    at += width;
    // The first block's frame is only read when the block does not start
    // at its first time entry, which it always does here: GTKWave's writer
    // fills it with x, and so does this one.
    if (first || !s.hasValue) {
      std::memset(p, 'x', width);
    } else if (width == 1) {
      *p = char('0' + (s.value >> 63));
    } else if (width <= 64) {
      uint8_t packed[8];
      putBigEndian64(packed, s.value);
      expandPacked(packed, width, p);
    } else {
      expandPacked(store.wideValueOf(s), width, p);
    }
  }
  frameText.commit(at);
}

void FSTBlockWriter::ChainPack::addPackedPiece(size_t offset, size_t size) {
  if (!pieces.empty()) {
    BlockPiece &last = pieces.back();
    if (!last.chain && last.offset + last.size == offset) {
      last.size += size;
      return;
    }
  }
  pieces.push_back(BlockPiece{nullptr, offset, size});
}

uint64_t FSTBlockWriter::emitChain(uint32_t i, llvm::ArrayRef<uint8_t> chain,
                                   FSTCompressor &compressor,
                                   FSTChainCoder &coder, ChainPack &pack) {
  const uint8_t *raw = chain.data();
  size_t n = chain.size();
  size_t prefix = uvarintLength(n);
  bool compress = compressor.tryChain(i, n);
  ByteBuffer &bytes = pack.bytes;
  // Room for the compressed form, which must be shorter than the raw one,
  // or for a raw chain copied here.
  bytes.reserveExtra(compress || n < CopiedChainLimit ? 1 + n : 1);
  size_t offset = bytes.size();
  if (compress) {
    uint8_t *p = bytes.end();
    size_t capacity = n - prefix; // prefix + data < 1 + n
    if (size_t compressed =
            compressor.compressChain(i, raw, n, p + prefix, capacity, coder)) {
      putUVarint(p, n);
      bytes.commit(prefix + compressed);
      pack.addPackedPiece(offset, prefix + compressed);
      return prefix + compressed;
    }
  }
  // Stored raw: a zero length prefix, then the chain. A long one is
  // written from where it is rather than copied.
  bytes.putByte(0);
  if (n < CopiedChainLimit) {
    if (n)
      std::memcpy(bytes.end(), raw, n);
    bytes.commit(n);
    pack.addPackedPiece(offset, 1 + n);
  } else {
    pack.addPackedPiece(offset, 1);
    pack.pieces.push_back(BlockPiece{raw, 0, n});
  }
  return 1 + n;
}

std::optional<uint64_t>
FSTBlockWriter::storeChains(FSTBlockChains &chains, FSTCompressor &compressor,
                            FSTDynamicAliases &aliases) {
  // Chains in handle order, back to back; the index gives each one's
  // position, counted from the byte before the first chain, as the
  // difference to the previous chain's, and counts runs of signals
  // without a chain. The aliases of a batch of chains are found at once.
  const uint32_t signalCount = chains.numSignals();
  chainPack.clear();
  uint64_t run = 0, previous = 0, position = 1;
  FSTDynamicAliases::Batch batch;
  for (uint32_t first = 0; first < signalCount; first = batch.end) {
    if (!nextBatch(chains, aliases, first, batch))
      return std::nullopt;
    for (uint32_t i = first; i < batch.end; ++i) {
      llvm::ArrayRef<uint8_t> chain = batch.bytes[i - first];
      if (chain.empty()) {
        ++run;
        continue;
      }
      if (run) {
        chainIndex.putULEB128(run << 1);
        run = 0;
      }
      if (uint32_t same = batch.same[i - first]) {
        // A dynamic alias: -2j - 1 names the chain of signal index j.
        chainIndex.putSLEB128(-2 * int64_t(same - 1) - 1);
        continue;
      }
      uint64_t stored =
          emitChain(i, chain, compressor, compressor.ownCoder(), chainPack);
      chainIndex.putSLEB128(int64_t(((position - previous) << 1) | 1));
      previous = position;
      position += stored;
    }
  }
  if (run)
    chainIndex.putULEB128(run << 1);
  aliases.releaseMemory();
  addPieces(chainPack);
  return position - 1;
}

bool FSTBlockWriter::nextBatch(FSTBlockChains &chains,
                               FSTDynamicAliases &aliases, uint32_t first,
                               FSTDynamicAliases::Batch &batch) {
  batch.begin = first;
  batch.end =
      std::min(chains.numSignals(), first + FSTDynamicAliases::Batch::MaxBatch);
  for (uint32_t i = first; i < batch.end; ++i) {
    if (!chains.complete(i))
      return false;
    batch.bytes[i - first] = chains.chain(i);
  }
  aliases.findSameChains(chains, batch);
  return true;
}

bool FSTBlockWriter::planChains(FSTBlockChains &chains,
                                FSTDynamicAliases &aliases,
                                uint64_t rangeBytes) {
  // The aliases are found in handle order, as `storeChains` finds them:
  // an alias names the first of the equal chains.
  const uint32_t signalCount = chains.numSignals();
  chainPlan.resize(signalCount);
  ranges.clear();
  uint32_t begin = 0;
  uint64_t bytes = 0;
  FSTDynamicAliases::Batch batch;
  for (uint32_t first = 0; first < signalCount; first = batch.end) {
    if (!nextBatch(chains, aliases, first, batch))
      return false;
    for (uint32_t i = first; i < batch.end; ++i) {
      size_t size = batch.bytes[i - first].size();
      if (!size) {
        chainPlan[i] = 0;
        continue;
      }
      if (uint32_t same = batch.same[i - first]) {
        chainPlan[i] = AliasMark | (same - 1);
        continue;
      }
      chainPlan[i] = ToStore;
      bytes += size;
      if (bytes >= rangeBytes) {
        ranges.push_back(ChainRange{begin, i + 1});
        begin = i + 1;
        bytes = 0;
      }
    }
  }
  if (begin < signalCount)
    ranges.push_back(ChainRange{begin, signalCount});
  return true;
}

std::optional<uint64_t> FSTBlockWriter::storeChainsPooled(
    FSTBlockChains &chains, FSTCompressor &compressor,
    FSTDynamicAliases &aliases, FSTCompressionPool &pool,
    unsigned poolThreads) {
  // Many ranges per thread, so that a thread that finishes early takes
  // another while a range of slow chains is still being stored, and the
  // threads end within a small range of each other: with four per thread,
  // the last range kept the others waiting some 10% of a block's time.
  constexpr uint64_t RangesPerThread = 16;
  constexpr uint64_t MinRangeBytes = uint64_t(64) << 10;
  // A thread for every `MinPooledBytes` beyond the first: a small block
  // leaves the other threads asleep, and their coders unmade.
  const unsigned threads = unsigned(std::min<uint64_t>(
      {pool.size(), poolThreads, 1 + chains.bytes() / MinPooledBytes}));
  uint64_t rangeBytes =
      std::max(chains.bytes() / (RangesPerThread * threads), MinRangeBytes);
  if (!planChains(chains, aliases, rangeBytes))
    return std::nullopt;
  // The aliases are found: the table's memory is not held while the
  // chains are compressed.
  aliases.releaseMemory();
  if (rangePacks.size() < ranges.size())
    rangePacks.resize(ranges.size());

  // The threads take the ranges in order, as each is done with the last.
  std::atomic<size_t> nextRange{0};
  pool.run([&](unsigned participant) {
    if (participant >= threads)
      return;
    FSTChainCoder &coder = pool.coder(participant);
    for (size_t r = nextRange.fetch_add(1, std::memory_order_relaxed);
         r < ranges.size();
         r = nextRange.fetch_add(1, std::memory_order_relaxed)) {
      ChainPack &pack = rangePacks[r];
      pack.clear();
      for (uint32_t i = ranges[r].begin; i < ranges[r].end; ++i)
        if (chainPlan[i] == ToStore)
          chainPlan[i] =
              uint32_t(emitChain(i, chains.chain(i), compressor, coder, pack));
    }
  });

  // The index, as `storeChains` makes it.
  const uint32_t signalCount = chains.numSignals();
  uint64_t run = 0, previous = 0, position = 1;
  for (uint32_t i = 0; i < signalCount; ++i) {
    uint32_t plan = chainPlan[i];
    if (plan == 0) {
      ++run;
      continue;
    }
    if (run) {
      chainIndex.putULEB128(run << 1);
      run = 0;
    }
    if (plan & AliasMark) {
      chainIndex.putSLEB128(-2 * int64_t(plan & ~AliasMark) - 1);
      continue;
    }
    chainIndex.putSLEB128(int64_t(((position - previous) << 1) | 1));
    previous = position;
    position += plan;
  }
  if (run)
    chainIndex.putULEB128(run << 1);
  for (size_t r = 0; r < ranges.size(); ++r)
    addPieces(rangePacks[r]);
  return position - 1;
}

void FSTBlockWriter::addPieces(const ChainPack &pack) {
  for (const BlockPiece &piece : pack.pieces) {
    const uint8_t *data =
        piece.chain ? piece.chain : pack.bytes.data() + piece.offset;
    blockIO.push_back(iovec{const_cast<uint8_t *>(data), piece.size});
  }
}

bool FSTBlockWriter::assemble(FSTBlockChains &chains, FSTCompressor &compressor,
                              FSTDynamicAliases &aliases,
                              const ByteBuffer &frameText,
                              const FSTTimeTable &times, uint64_t end,
                              FSTCompressionPool *pool, unsigned poolThreads) {
  const uint32_t signalCount = chains.numSignals();
  frameStored.clear();
  compressor.appendTable(frameStored, frameText.data(), frameText.size());
  head.clear();
  head.reserveExtra(BlockFixedHeadSize + BlockFrameVarints +
                    frameStored.size() + BlockChainsHeadSize);
  head.putByte(TagBeingWritten);
  head.putBigEndian64(0); // section length, filled in below
  head.putBigEndian64(times.begin);
  head.putBigEndian64(end);
  // The reader unpacks all chains of the block into one buffer of this
  // size (plus a little); it must cover every uncompressed chain.
  head.putBigEndian64(chains.bytes());
  head.putULEB128(frameText.size());
  head.putULEB128(frameStored.size());
  head.putULEB128(signalCount);
  if (frameStored.size()) // empty, and null, without signals
    std::memcpy(head.end(), frameStored.data(), frameStored.size());
  head.commit(frameStored.size());
  head.putULEB128(signalCount);
  head.putByte(compressor.chainCompression() == FSTChainCompression::LZ4
                   ? PackLZ4
                   : PackZlib);

  // One gathered write: the head, the chains from where they are (copies
  // and compressed forms in the packs, long raw ones in their storage),
  // the index and the time table.
  blockIO.clear();
  blockIO.push_back(iovec{head.data(), head.size()});
  chainIndex.clear();
  chainIndex.reserveExtra(size_t(signalCount) * MaxVarintLength);
  aliases.startBlock();
  bool pooled = pool && pool->size() > 1 && chains.bytes() >= MinPooledBytes;
  std::optional<uint64_t> chainBytes =
      pooled
          ? storeChainsPooled(chains, compressor, aliases, *pool, poolThreads)
          : storeChains(chains, compressor, aliases);
  if (!chainBytes)
    return false;

  blockEnd.clear();
  blockEnd.append(chainIndex.data(), chainIndex.size());
  blockEnd.reserveExtra(ChainIndexTailSize);
  blockEnd.putBigEndian64(chainIndex.size());
  size_t storedTimes = compressor.appendTable(blockEnd, times.deltas.data(),
                                              times.deltas.size());
  blockEnd.reserveExtra(TimeTableTailSize);
  blockEnd.putBigEndian64(times.deltas.size());
  blockEnd.putBigEndian64(storedTimes);
  blockEnd.putBigEndian64(times.entries);
  blockSize = head.size() + *chainBytes + blockEnd.size();
  putBigEndian64(head.data() + BlockTagSize, blockSize - BlockTagSize);
  blockIO.push_back(iovec{blockEnd.data(), blockEnd.size()});
  return true;
}

bool FSTBlockWriter::patchTag(FSTOutput &out, uint64_t offset) {
  const uint8_t tag = TagValueChanges;
  return out.patch(offset, &tag, 1);
}

} // namespace drovn::ozra::runtime::impl
