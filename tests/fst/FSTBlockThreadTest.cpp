//===- FSTBlockThreadTest.cpp - FST blocks written beside the caller ------===//
//
// A writer whose blocks are compressed and written by a thread of its own
// (from the second block on) makes the same file, byte for byte, as one
// whose caller writes them, at every block size from 1 KiB to the default,
// and so does one whose thread cannot be started. The caller goes on while
// a block is being written; `finish` and the destructor wait for it; an
// output that fails while a block is in flight leaves the same bytes as
// when the caller writes, and sees no call after the failure. Run under
// ThreadSanitizer by the tsan preset.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTWriter.h"

#include "FSTTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace drovn::ozra::runtime::impl;
using namespace fst_test;

namespace {

using Bytes = std::vector<uint8_t>;

/// Signals of 1 to 1000 bits given random values, some of them sparse so
/// that chains compress, and flushed whenever the writer asks: the same
/// calls for the same seed.
class RandomSteps {
public:
  static constexpr uint32_t Widths[] = {1, 1, 3, 8, 16, 64, 65, 1000, 1000};

  explicit RandomSteps(uint64_t seed) : rng(seed) {}

  /// Declares the signals and begins the file on \p out.
  bool begin(FSTWriter &w, FSTOutput &out, const FSTWriterOptions &options) {
    w.pushScope("top");
    for (size_t i = 0; i < std::size(Widths); ++i)
      w.addSignal("s" + std::to_string(i), Widths[i]);
    w.popScope();
    return w.begin(out, "thread test", -15, options);
  }
  /// Gives \p steps more steps; false when a flush failed.
  bool play(FSTWriter &w, uint64_t steps) {
    bool ok = true;
    for (uint64_t step = 0; step < steps; ++step) {
      w.advanceTime(now += 1 + rng() % 5);
      for (uint32_t h = 1; h <= std::size(Widths); ++h) {
        if (rng() % 3 == 0)
          continue;
        uint64_t words[16];
        for (uint32_t i = 0; i <= Widths[h - 1] / 64; ++i)
          words[i] = h % 2 ? rng() : rng() & 3;
        w.setValue(h, words);
      }
      if (w.blockFull())
        ok &= w.flushBlock();
    }
    return ok;
  }
  uint64_t endTime() const { return now + 1; }

private:
  std::mt19937_64 rng;
  uint64_t now = 0;
};

/// Options of a file whose blocks \p thread writes, their chains
/// compressed by \p compressionThreads.
FSTWriterOptions optionsWith(FSTBlockThread thread, uint64_t blockThreshold,
                             FSTChainCompression compression,
                             FSTCompressionThreads compressionThreads = {
                                 1, UINT_MAX}) {
  FSTWriterOptions options;
  options.blockThread = thread;
  options.blockThreshold = blockThreshold;
  options.compression = compression;
  options.compressionThreads = compressionThreads;
  return options;
}

TEST(FSTBlockThreadTest, SameBytesWhoeverWritesTheBlocks) {
  struct Case {
    const char *name;
    uint64_t blockThreshold;
    FSTChainCompression compression;
    uint64_t steps;
    /// Fewest value-change blocks the file must have.
    uint64_t minBlocks;
  } cases[] = {
      {"1 KiB, LZ4", 1024, FSTChainCompression::LZ4, 3000, 300},
      {"1 KiB, zlib", 1024, FSTChainCompression::Zlib, 3000, 300},
      {"64 KiB, raw", 64 << 10, FSTChainCompression::None, 20000, 30},
      {"1 MiB, LZ4", 1 << 20, FSTChainCompression::LZ4, 40000, 5},
      {"1 MiB, zlib", 1 << 20, FSTChainCompression::Zlib, 40000, 5},
      // About 170 bytes a step: two blocks of the default size and the
      // last one.
      {"default, LZ4", FSTWriterOptions().blockThreshold,
       FSTChainCompression::LZ4, 450000, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto write = [&](FSTBlockThread thread, uint64_t &blocks,
                     FSTCompressionThreads compressionThreads = {1, UINT_MAX}) {
      MemoryOutput out;
      FSTWriter w;
      RandomSteps steps(7);
      EXPECT_TRUE(steps.begin(w, out,
                              optionsWith(thread, c.blockThreshold,
                                          c.compression, compressionThreads)));
      EXPECT_TRUE(steps.play(w, c.steps));
      EXPECT_TRUE(w.finish(steps.endTime()));
      blocks = w.blocksWritten();
      EXPECT_EQ(w.bytesWritten(), out.bytes.size());
      EXPECT_EQ(out.badPatches, 0u);
      return out.bytes;
    };
    uint64_t blocks = 0, besideBlocks = 0, unavailableBlocks = 0;
    Bytes reference = write(FSTBlockThread::Caller, blocks);
    EXPECT_GE(blocks, c.minBlocks);
    EXPECT_EQ(checkStructure(reference), "");
    EXPECT_TRUE(write(FSTBlockThread::Beside, besideBlocks) == reference);
    EXPECT_EQ(besideBlocks, blocks);
    // Without a thread the caller writes every block, as it does above.
    EXPECT_TRUE(write(FSTBlockThread::BesideUnavailable, unavailableBlocks) ==
                reference);
    EXPECT_EQ(unavailableBlocks, blocks);
    // Chains compressed by several threads, whoever writes the blocks, and
    // by fewer than wanted when the system gives fewer: blocks large enough
    // for a pool, and not so large that the run takes long under the
    // sanitizers.
    if (c.blockThreshold < FSTBlockWriter::MinPooledBytes ||
        c.blockThreshold >= FSTWriterOptions().blockThreshold)
      continue;
    struct Pooled {
      FSTBlockThread thread;
      FSTCompressionThreads threads;
    } pooled[] = {
        {FSTBlockThread::Caller, {4, UINT_MAX}},
        {FSTBlockThread::Beside, {}},
        {FSTBlockThread::Beside, {4, 1}},
        {FSTBlockThread::BesideUnavailable, {4, 0}},
    };
    for (const Pooled &p : pooled) {
      SCOPED_TRACE(p.threads.wanted);
      uint64_t pooledBlocks = 0;
      EXPECT_TRUE(write(p.thread, pooledBlocks, p.threads) == reference);
      EXPECT_EQ(pooledBlocks, blocks);
    }
  }
}

/// Holds the value-change blocks (the gathered appends) after the first
/// at the gate until it opens; the first block, which the caller writes,
/// the head and the patches go through at once.
class GatedOutput : public FSTOutput {
public:
  explicit GatedOutput(FSTOutput &target) : target(target) {}

  bool append(const void *data, size_t n) override {
    return target.append(data, n);
  }
  bool patch(uint64_t offset, const void *data, size_t n) override {
    return target.patch(offset, data, n);
  }
  bool appendPieces(const iovec *pieces, size_t count) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (++arrived > 1) {
        changed.notify_all();
        // Bounded, so that a writer that blocks its caller here fails the
        // test instead of hanging it.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
      }
    }
    bool ok = FSTOutput::appendPieces(pieces, count);
    std::lock_guard<std::mutex> lock(mutex);
    ++through;
    return ok;
  }

  /// Waits (up to a bound) until a block has reached the closed gate; false
  /// when none did.
  bool waitForHeldBlock() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return arrived > 1; });
  }
  /// Blocks written whole so far.
  unsigned blocksThrough() {
    std::lock_guard<std::mutex> lock(mutex);
    return through;
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    changed.notify_all();
  }

private:
  FSTOutput &target;
  std::mutex mutex;
  std::condition_variable changed;
  unsigned arrived = 0;
  unsigned through = 0;
  bool open = false;
};

/// Opens \p gate from another thread a little later, while the caller
/// waits for the block held there.
std::thread openLater(GatedOutput &gate) {
  return std::thread([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.openGate();
  });
}

/// The caller writes the first block and goes on with the next one while
/// the thread writes the second; `finish` writes the last block after it,
/// as a caller writing them would.
TEST(FSTBlockThreadTest, FinishWaitsForTheBlockInFlight) {
  auto play = [](FSTWriter &w, FSTOutput &out, FSTBlockThread thread,
                 auto &&whileInFlight) {
    RandomSteps steps(3);
    ASSERT_TRUE(steps.begin(
        w, out, optionsWith(thread, 1 << 20, FSTChainCompression::Default)));
    for (int block = 0; block < 2; ++block) {
      ASSERT_TRUE(steps.play(w, 50));
      ASSERT_TRUE(w.flushBlock());
    }
    whileInFlight();
    ASSERT_TRUE(steps.play(w, 50));
    ASSERT_TRUE(w.finish(steps.endTime()));
  };
  MemoryOutput reference;
  {
    FSTWriter w;
    play(w, reference, FSTBlockThread::Caller, [] {});
  }
  MemoryOutput memory;
  GatedOutput gated(memory);
  std::thread opener;
  {
    FSTWriter w;
    play(w, gated, FSTBlockThread::Beside, [&] {
      // The second block is held at the gate, and this thread runs on.
      EXPECT_TRUE(gated.waitForHeldBlock());
      EXPECT_EQ(gated.blocksThrough(), 1u);
      opener = openLater(gated);
    });
    EXPECT_EQ(w.blocksWritten(), 3u);
  }
  if (opener.joinable())
    opener.join();
  EXPECT_TRUE(memory.bytes == reference.bytes);
}

/// A writer deleted while a block is in flight waits for it: the file ends
/// with that complete block and the header unpatched, as after a kill.
TEST(FSTBlockThreadTest, DestructionWaitsForTheBlockInFlight) {
  MemoryOutput memory;
  GatedOutput gated(memory);
  std::thread opener;
  {
    FSTWriter w;
    RandomSteps steps(5);
    ASSERT_TRUE(steps.begin(w, gated,
                            optionsWith(FSTBlockThread::Beside, 1 << 20,
                                        FSTChainCompression::Default)));
    for (int block = 0; block < 2; ++block) {
      ASSERT_TRUE(steps.play(w, 80));
      ASSERT_TRUE(w.flushBlock());
    }
    ASSERT_TRUE(gated.waitForHeldBlock());
    EXPECT_EQ(gated.blocksThrough(), 1u);
    ASSERT_TRUE(steps.play(w, 80)); // lost with the writer
    opener = openLater(gated);
  }
  if (opener.joinable())
    opener.join();
  EXPECT_EQ(gated.blocksThrough(), 2u);
  bool truncated = true;
  std::vector<Block> blocks = splitBlocks(memory.bytes, &truncated);
  EXPECT_FALSE(truncated);
  ASSERT_EQ(blocks.size(), 5u); // header, hierarchy, geometry, two blocks
  EXPECT_EQ(blocks[3].tag, 8);
  EXPECT_EQ(blocks[4].tag, 8);
  EXPECT_EQ(llvm::support::endian::read64be(blocks[0].payload.data() + 8),
            0u); // end time not patched
}

/// An output that fails at any one call, also on the block thread: the
/// same calls reach it, and the same bytes, as when the caller writes the
/// blocks; none after the failure, and the writer reports it by `finish`.
TEST(FSTBlockThreadTest, FailureInFlightEndsTheFileAsTheCallerWould) {
  struct Case {
    const char *name;
    uint64_t blockThreshold;
    uint64_t steps;
    /// The compression threads of the writer whose block thread is tested.
    FSTCompressionThreads threads;
    /// Fewest calls of the output (appends and patches) of the file.
    unsigned minCalls;
  } cases[] = {
      {"small blocks", 2048, 300, {}, 20},
      // Blocks large enough for their chains to be compressed on several
      // threads.
      {"pooled chains", 1 << 20, 30000, {4, UINT_MAX}, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = [&](FSTOutput &out, FSTBlockThread thread,
                     FSTCompressionThreads threads) {
      FSTWriter w;
      RandomSteps steps(11);
      bool begun =
          steps.begin(w, out,
                      optionsWith(thread, c.blockThreshold,
                                  FSTChainCompression::Default, threads));
      steps.play(w, c.steps);
      bool finished = w.finish(steps.endTime());
      EXPECT_EQ(w.failed(), !(begun && finished));
      return begun && finished;
    };
    MemoryOutput reference;
    ASSERT_TRUE(drive(reference, FSTBlockThread::Caller, {1, UINT_MAX}));
    unsigned total = reference.appends + reference.patches;
    ASSERT_GT(total, c.minCalls);
    for (unsigned failAt = 1; failAt <= total + 1; ++failAt) {
      SCOPED_TRACE(failAt);
      MemoryOutput callerMemory, besideMemory;
      FaultyOutput callerFaulty(callerMemory, failAt),
          besideFaulty(besideMemory, failAt);
      bool callerOk =
          drive(callerFaulty, FSTBlockThread::Caller, {1, UINT_MAX});
      bool besideOk = drive(besideFaulty, FSTBlockThread::Beside, c.threads);
      EXPECT_EQ(besideOk, failAt > total);
      EXPECT_EQ(besideOk, callerOk);
      EXPECT_EQ(besideFaulty.callsAfterFailure, 0u);
      EXPECT_EQ(besideFaulty.calls, callerFaulty.calls);
      EXPECT_TRUE(besideMemory.bytes == callerMemory.bytes);
    }
  }
}

} // namespace
