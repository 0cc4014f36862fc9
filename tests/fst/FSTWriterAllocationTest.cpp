//===- FSTWriterAllocationTest.cpp - No heap per value in steady state ----===//
//
// Once every chain has grown to what a block needs, the FST writer encodes
// values and closes blocks without touching the heap: chains, the block
// buffer, the frame and the compressor states are all reused. This binary
// is linked with malloc, calloc and realloc wrapped and with its own
// operator new, so that allocations by the writer, zlib and LZ4 are all
// counted while a counter is armed.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTWriter.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <vector>

using namespace drovn::ozra::runtime::impl;

using ozra_test::AllocationCounter;

namespace {

/// Counts bytes and keeps none of them.
class DiscardingOutput : public FSTOutput {
public:
  bool append(const void *, size_t n) override {
    bytes += n;
    return true;
  }
  bool appendPieces(const iovec *pieces, size_t count) override {
    for (size_t i = 0; i < count; ++i)
      bytes += pieces[i].iov_len;
    return true;
  }
  bool patch(uint64_t, const void *, size_t) override { return true; }
  uint64_t bytes = 0;
};

/// Signals of 1, 8, 64 and 1000 bits and a block's worth of random values,
/// played the same way in every block so that every block needs the same
/// room.
class SteadyTrace {
public:
  static constexpr uint32_t Signals = 64;
  static constexpr unsigned StepsPerBlock = 40;

  SteadyTrace() {
    std::mt19937_64 rng(11);
    values.resize(StepsPerBlock * Signals * 16);
    for (uint64_t &v : values)
      v = rng();
  }

  /// Declares the signals and begins the file on \p out with the chains'
  /// \p compression and \p options otherwise.
  bool begin(FSTWriter &w, FSTOutput &out, FSTChainCompression compression,
             FSTWriter::Options options = FSTWriter::Options()) {
    w.pushScope("top");
    for (uint32_t i = 0; i < Signals; ++i)
      w.addSignal("s" + std::to_string(i), widthOf(i));
    w.popScope();
    options.compression = compression;
    return w.begin(out, "steady", -15, options);
  }

  /// One block: every signal set at every step, then the block closed.
  void playBlock(FSTWriter &w) {
    for (unsigned step = 0; step < StepsPerBlock; ++step) {
      w.advanceTime(++now);
      for (uint32_t i = 0; i < Signals; ++i)
        w.setValue(i + 1, &values[(step * Signals + i) * 16]);
    }
    ASSERT_TRUE(w.flushBlock());
  }

private:
  static uint32_t widthOf(uint32_t i) {
    static const uint32_t widths[] = {1, 8, 64, 1000};
    return widths[i % 4];
  }
  std::vector<uint64_t> values;
  uint64_t now = 0;
};

class FSTWriterAllocationTest
    : public ::testing::TestWithParam<FSTChainCompression> {};

/// Whoever writes the blocks: the caller, or the writer's own thread, which
/// reuses its closed block.
TEST_P(FSTWriterAllocationTest, SteadyBlocksAllocateNothing) {
  for (FSTBlockThread thread :
       {FSTBlockThread::Caller, FSTBlockThread::Beside}) {
    SCOPED_TRACE(thread == FSTBlockThread::Caller ? "caller" : "beside");
    SteadyTrace trace;
    DiscardingOutput out;
    FSTWriter w;
    FSTWriter::Options options;
    options.blockThread = thread;
    ASSERT_TRUE(trace.begin(w, out, GetParam(), options));
    // The first blocks grow the chains and the block buffers (and start
    // the thread).
    for (int i = 0; i < 3; ++i)
      trace.playBlock(w);
    long count;
    {
      AllocationCounter counter;
      for (int i = 0; i < 10; ++i)
        trace.playBlock(w);
      // The last block is written while the counter still counts.
      EXPECT_EQ(w.blocksWritten(), 13u);
      count = counter.count();
    }
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(w.finish(1000000));
    EXPECT_GT(out.bytes, 10000u);
  }
}

/// The counter must see the writer's allocations where there are some, or
/// the test above would pass whatever the writer does. With a block
/// threshold this small the first block outgrows what the writer set up at
/// the start: the storage of the chains takes more chunks and the block's
/// buffers grow.
TEST_P(FSTWriterAllocationTest, CounterSeesTheFirstBlock) {
  SteadyTrace trace;
  DiscardingOutput out;
  FSTWriter w;
  FSTWriter::Options options;
  options.blockThreshold = SteadyTrace::Signals;
  ASSERT_TRUE(trace.begin(w, out, GetParam(), options));
  long count;
  {
    AllocationCounter counter;
    trace.playBlock(w);
    count = counter.count();
  }
  EXPECT_GT(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Compressions, FSTWriterAllocationTest,
                         ::testing::Values(FSTChainCompression::None,
                                           FSTChainCompression::Zlib,
                                           FSTChainCompression::LZ4),
                         [](const auto &info) {
                           switch (info.param) {
                           case FSTChainCompression::None:
                             return std::string("None");
                           case FSTChainCompression::Zlib:
                             return std::string("Zlib");
                           default:
                             return std::string("LZ4");
                           }
                         });

} // namespace
