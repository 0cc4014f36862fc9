//===- FSTCompressionPoolTest.cpp - Chains of a block on several threads --===//
//
// The chains of a block stored by the threads of a pool come out in handle
// order and byte for byte as one thread stores them, block after block (a
// chain left raw is not tried in the blocks after it, whichever thread
// judged it), for blocks of one chain, of many tiny chains and dynamic
// aliases, of a few huge chains and of chains left raw. A pool whose
// threads the system does not give runs with those it has, or with the
// caller alone. A pool widened for a block that the worker waits for runs
// every work once on each of its threads, the late ones included. A block
// takes threads (and their coders) by its bytes, and no more than it is
// given. Run
// under ThreadSanitizer by the tsan preset.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTCompressionPool.h"
#include "fst/FSTBlockChains.h"
#include "fst/FSTBlockWriter.h"
#include "fst/FSTCompressor.h"
#include "fst/FSTDynamicAliases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <random>
#include <thread>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

using Bytes = std::vector<uint8_t>;

/// A chain of \p n bytes that compresses: a short pattern, varied by
/// \p seed.
Bytes patterned(size_t n, uint64_t seed) {
  Bytes chain(n);
  for (size_t k = 0; k < n; ++k)
    chain[k] = uint8_t((k % (5 + seed % 7)) * 17 + seed);
  return chain;
}
/// A chain of \p n random bytes, which does not.
Bytes random(size_t n, std::mt19937_64 &rng) {
  Bytes chain(n);
  for (uint8_t &byte : chain)
    byte = uint8_t(rng());
  return chain;
}

/// The chains of one block, one per signal (empty: no change), all of
/// signals of 8 bits.
struct BlockShape {
  const char *name;
  std::function<std::vector<Bytes>()> chains;
};

std::vector<BlockShape> blockShapes() {
  return {
      {"one chain", [] { return std::vector<Bytes>{patterned(600 << 10, 1)}; }},
      {"many tiny chains, empty ones and aliases",
       [] {
         std::vector<Bytes> chains;
         for (uint64_t i = 0; i < 12000; ++i)
           chains.push_back(i % 11 == 3  ? Bytes()
                            : i % 7 == 5 ? patterned(40, 2) // aliases
                                         : patterned(20 + i % 50, i));
         return chains;
       }},
      {"a few huge chains among small ones",
       [] {
         std::vector<Bytes> chains;
         for (uint64_t i = 0; i < 300; ++i)
           chains.push_back(i % 100 == 50 ? patterned(300 << 10, i)
                                          : patterned(100 + i, i));
         return chains;
       }},
      {"chains left raw, long and short",
       [] {
         std::mt19937_64 rng(9);
         std::vector<Bytes> chains;
         for (uint64_t i = 0; i < 600; ++i)
           chains.push_back(random(i % 10 == 0 ? 20000 : 500, rng));
         // A long chain whose first bytes do not shrink, the rest would.
         Bytes sampled = random(1024, rng);
         Bytes rest = patterned(40000, 3);
         sampled.insert(sampled.end(), rest.begin(), rest.end());
         chains.push_back(sampled);
         return chains;
       }},
  };
}

/// Assembles blocks of the same chains, one after another, with one
/// compressor: the bytes of each block as the gathered write takes them.
class BlockAssembler {
public:
  BlockAssembler(const std::vector<Bytes> &chains,
                 FSTChainCompression compression)
      : widths(chains.size(), 8), chains(chains) {
    for (const Bytes &chain : this->chains) {
      block.chainStarts.push_back(chain.data());
      block.chainSizes.push_back(uint32_t(chain.size()));
      block.storedBytes += chain.size();
    }
    block.frameText.append(std::string(8 * chains.size(), '0').data(),
                           8 * chains.size());
    const uint8_t firstTime = 0;
    block.times.deltas.append(&firstTime, 1);
    block.times.entries = 1;
    compressor.start(compression, uint32_t(chains.size()));
    aliases.start(uint32_t(chains.size()));
  }

  /// The bytes of the next block; \p pool stores its chains when given,
  /// on at most \p poolThreads of its threads.
  Bytes next(FSTCompressionPool *pool, unsigned poolThreads = UINT_MAX) {
    FSTBlockChains chains(block, widths);
    EXPECT_TRUE(writer.assemble(chains, compressor, aliases, block.frameText,
                                block.times, 1, pool, poolThreads));
    Bytes bytes;
    for (const iovec &piece : writer.pieces()) {
      const auto *from = static_cast<const uint8_t *>(piece.iov_base);
      bytes.insert(bytes.end(), from, from + piece.iov_len);
    }
    EXPECT_EQ(bytes.size(), writer.size());
    return bytes;
  }

  uint64_t chainBytes() const { return block.storedBytes; }

private:
  std::vector<uint32_t> widths;
  /// Where the closed block's chains are.
  std::vector<Bytes> chains;
  FSTClosedBlock block;
  FSTCompressor compressor;
  FSTDynamicAliases aliases;
  FSTBlockWriter writer;
};

/// Threads asked of a pool, and the threads it then has.
struct PoolCase {
  const char *name;
  FSTCompressionThreads threads;
  unsigned size;
};

TEST(FSTCompressionPoolTest, BlocksTakeThreadsByTheirBytes) {
  // A thread for every MinPooledBytes beyond the first, up to the pool's
  // four; the others make no coder. The blocks are those of one thread.
  struct SizeCase {
    uint64_t chainBytes;
    unsigned coders;
  };
  const uint64_t unit = FSTBlockWriter::MinPooledBytes;
  const SizeCase sizes[] = {
      {unit + unit / 2, 2}, {2 * unit + unit / 2, 3}, {8 * unit, 4}};
  for (const SizeCase &size : sizes) {
    SCOPED_TRACE(size.chainBytes);
    std::vector<Bytes> chains;
    for (uint64_t i = 0; i < size.chainBytes / 4096; ++i)
      chains.push_back(patterned(4096, i));
    BlockAssembler reference(chains, FSTChainCompression::Zlib);
    Bytes expected = reference.next(nullptr);
    FSTCompressionPool pool;
    pool.start({4, UINT_MAX}, FSTChainCompression::Zlib);
    ASSERT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool.codersMade(), 0u);
    BlockAssembler pooled(chains, FSTChainCompression::Zlib);
    EXPECT_TRUE(pooled.next(&pool) == expected);
    EXPECT_EQ(pool.codersMade(), size.coders);
  }
}

TEST(FSTCompressionPoolTest, BlocksTakeNoMoreThreadsThanTheyAreGiven) {
  // A pool widened for a block that the worker waits for keeps its
  // threads; a block written beside the worker after it is given fewer,
  // and the others make no coder. The blocks are those of one thread.
  std::vector<Bytes> chains;
  for (uint64_t i = 0; i < 16 * FSTBlockWriter::MinPooledBytes / 4096; ++i)
    chains.push_back(patterned(4096, i));
  BlockAssembler reference(chains, FSTChainCompression::Zlib);
  Bytes expected = reference.next(nullptr);
  for (unsigned given : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(given);
    FSTCompressionPool pool;
    pool.widenForWaitedBlock({6, UINT_MAX}, FSTChainCompression::Zlib);
    ASSERT_EQ(pool.size(), 6u);
    BlockAssembler pooled(chains, FSTChainCompression::Zlib);
    EXPECT_TRUE(pooled.next(&pool, given) == expected);
    EXPECT_EQ(pool.codersMade(), given);
  }
}

TEST(FSTCompressionPoolTest, PooledBlocksAreThoseOfOneThread) {
  const PoolCase pools[] = {
      {"two threads", {2, UINT_MAX}, 2},
      {"four threads", {4, UINT_MAX}, 4},
      {"four wanted, one more startable", {4, 1}, 2},
  };
  // Nine blocks: a chain left raw is tried again in the ninth.
  constexpr int Blocks = 9;
  for (FSTChainCompression compression :
       {FSTChainCompression::Zlib, FSTChainCompression::LZ4}) {
    for (const BlockShape &shape : blockShapes()) {
      SCOPED_TRACE(shape.name);
      std::vector<Bytes> chains = shape.chains();
      BlockAssembler reference(chains, compression);
      ASSERT_GE(reference.chainBytes(), FSTBlockWriter::MinPooledBytes);
      std::vector<Bytes> expected;
      for (int b = 0; b < Blocks; ++b)
        expected.push_back(reference.next(nullptr));
      for (const PoolCase &p : pools) {
        SCOPED_TRACE(p.name);
        FSTCompressionPool pool;
        pool.start(p.threads, FSTCompressor::resolve(compression));
        ASSERT_EQ(pool.size(), p.size);
        BlockAssembler pooled(chains, compression);
        for (int b = 0; b < Blocks; ++b) {
          SCOPED_TRACE(b);
          EXPECT_TRUE(pooled.next(&pool) == expected[b]);
        }
      }
    }
  }
}

TEST(FSTCompressionPoolTest, EveryParticipantRunsOncePerWork) {
  // A pool widened for a waited-for block runs each work once on every
  // thread, those started late included, which take no work handed out
  // before.
  struct WidenCase {
    const char *name;
    FSTCompressionThreads threads;
    unsigned size;
    unsigned widened;
  };
  const WidenCase cases[] = {
      {"four threads", {4, UINT_MAX}, 4, 4},
      {"more wanted than a pool has",
       {9, UINT_MAX},
       FSTCompressionPool::MaxThreads,
       FSTCompressionPool::MaxWaitedBlockThreads},
      {"six wanted, four until a waited-for block", {6, UINT_MAX}, 4, 6},
      {"six wanted, two more startable", {6, 2}, 3, 3},
      {"no thread startable", {4, 0}, 1, 1},
      {"the writer alone", {1, UINT_MAX}, 1, 1},
  };
  auto runWorks = [](FSTCompressionPool &pool) {
    for (int work = 0; work < 200; ++work) {
      std::vector<std::atomic<int>> runs(pool.size());
      pool.run([&](unsigned p) { runs[p].fetch_add(1); });
      for (unsigned p = 0; p < pool.size(); ++p)
        ASSERT_EQ(runs[p].load(), 1) << "participant " << p;
    }
  };
  for (const WidenCase &c : cases) {
    SCOPED_TRACE(c.name);
    FSTCompressionPool pool;
    pool.start(c.threads, FSTChainCompression::Zlib);
    ASSERT_EQ(pool.size(), c.size);
    runWorks(pool);
    pool.widenForWaitedBlock(c.threads, FSTChainCompression::Zlib);
    ASSERT_EQ(pool.size(), c.widened);
    runWorks(pool);
    // Once stopped, the caller alone runs the work, widened or not.
    pool.stop();
    pool.widenForWaitedBlock(c.threads, FSTChainCompression::Zlib);
    EXPECT_EQ(pool.size(), 1u);
    int runs = 0;
    pool.run([&](unsigned p) { runs += p == 0; });
    EXPECT_EQ(runs, 1);
  }
}

TEST(FSTCompressionPoolTest, WideningStartsAPoolNotStarted) {
  FSTCompressionPool pool;
  pool.widenForWaitedBlock({6, UINT_MAX}, FSTChainCompression::Zlib);
  EXPECT_TRUE(pool.started());
  EXPECT_EQ(pool.size(), 6u);
}

TEST(FSTCompressionPoolTest, AutomaticSizeIsBounded) {
  unsigned threads = FSTCompressionPool::threadsFor(FSTCompressionThreads());
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, FSTCompressionPool::MaxThreads);
  EXPECT_LE(threads, std::max(1u, std::thread::hardware_concurrency()));
  unsigned last =
      FSTCompressionPool::waitedBlockThreadsFor(FSTCompressionThreads());
  EXPECT_GE(last, threads);
  EXPECT_LE(last, FSTCompressionPool::MaxWaitedBlockThreads);
  EXPECT_LE(last, std::max(threads, std::thread::hardware_concurrency()));
}

} // namespace
