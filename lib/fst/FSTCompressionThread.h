//===- FSTCompressionThread.h - FST blocks beside the worker ----*- C++ -*-===//
//
// The second thread of an FST writer: it compresses and writes one closed
// block while the thread that fills the chains goes on with the next. There
// is one closed block: the filling thread waits until the block before has
// been written before it closes the next one, so memory stays at the chain
// store plus one closed block, however far the compression lags behind.
// The closed block takes the storage of its chains from the store, which
// takes other storage for the next block: nothing is copied. Once a block
// is written its storage gives its memory back, so that the chains hold the
// memory of the block being filled, and of the closed one only while it is
// being written.
//
// The two threads meet once per block, under one mutex with a condition
// variable for each direction; every notification follows the unlock.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTCOMPRESSIONTHREAD_H
#define DROVN_OZRA_FST_FSTCOMPRESSIONTHREAD_H

#include "fst/FSTBlockChains.h"

#include "llvm/ADT/ArrayRef.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace drovn::ozra::runtime::impl {

class FSTBlockOutput;

/// Writes closed blocks through an FSTBlockOutput on a thread of its own.
///
/// Between `start` and `stop`, the output and the closed block belong to
/// this thread while a block is in flight, and to the caller once
/// `waitIdle` has returned.
class FSTCompressionThread {
public:
  FSTCompressionThread() = default;
  /// Stops the thread, after the block in flight.
  ~FSTCompressionThread() { stop(); }
  FSTCompressionThread(const FSTCompressionThread &) = delete;
  FSTCompressionThread &operator=(const FSTCompressionThread &) = delete;

  /// Starts the thread that writes the closed blocks through \p output,
  /// for signals of \p widths (handle 1 first; they must outlive the
  /// thread). False, and nothing started, when the system gives no thread,
  /// or with \p failForTesting, which tests of that case set.
  [[nodiscard]] bool start(FSTBlockOutput &output,
                           llvm::ArrayRef<uint32_t> widths,
                           bool failForTesting);
  /// True between a successful `start` and `stop`.
  bool running() const { return thread.has_value(); }

  /// The closed block: the caller fills it while the thread is idle.
  FSTClosedBlock &closedBlock() { return block; }
  /// Lets the thread make storage of \p capacity bytes of chains for the
  /// store to take at the next close, in one chunk rather than in the
  /// growing chunks of a fresh store; call when it is idle.
  void prepare(size_t capacity);
  /// Hands the closed block to the thread; call when it is idle.
  void post();
  /// Waits until the block in flight (or the preparation), if any, is
  /// done.
  void waitIdle();
  /// Waits for the block in flight and ends the thread; nothing when it
  /// does not run.
  void stop();

private:
  /// What the thread is asked to do.
  enum class Job : uint8_t { None, Prepare, WriteBlock };

  void run();
  /// Hands \p job to the thread.
  void postJob(Job job);
  /// Makes the closed block's storage of `preparedCapacity` bytes.
  void prepareChains();

  FSTBlockOutput *output = nullptr;
  llvm::ArrayRef<uint32_t> widths;
  FSTClosedBlock block;
  std::mutex mutex;
  /// Tells the thread that a block was posted or the stop requested.
  std::condition_variable toThread;
  /// Tells the caller that the block was written.
  std::condition_variable toCaller;
  Job job = Job::None;
  size_t preparedCapacity = 0;
  bool stopping = false;
  std::optional<std::thread> thread;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTCOMPRESSIONTHREAD_H
