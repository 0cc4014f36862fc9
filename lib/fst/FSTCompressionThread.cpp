//===- FSTCompressionThread.cpp - FST blocks written beside the worker ----===//

#include "fst/FSTCompressionThread.h"
#include "fst/FSTBlockOutput.h"

#include <system_error>

namespace drovn::ozra::runtime::impl {

bool FSTCompressionThread::start(FSTBlockOutput &blockOutput,
                                 llvm::ArrayRef<uint32_t> signalWidths,
                                 bool failForTesting) {
  if (thread || failForTesting)
    return false;
  output = &blockOutput;
  widths = signalWidths;
  inFlight = false;
  stopping = false;
  try {
    thread.emplace([this] { run(); });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void FSTCompressionThread::post() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    inFlight = true;
  }
  toThread.notify_one();
}

void FSTCompressionThread::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  toCaller.wait(lock, [this] { return !inFlight; });
}

void FSTCompressionThread::stop() {
  if (!thread)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  toThread.notify_one();
  // The thread writes the block in flight before it sees the stop.
  thread->join();
  thread.reset();
}

void FSTCompressionThread::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    toThread.wait(lock, [this] { return inFlight || stopping; });
    if (!inFlight)
      return;
    lock.unlock();
    // A failure stays in the output, where the caller finds it.
    FSTBlockChains chains(block, widths);
    (void)output->writeBlock(chains, block.frameText, block.times, block.end);
    lock.lock();
    inFlight = false;
    lock.unlock();
    toCaller.notify_one();
    lock.lock();
  }
}

} // namespace drovn::ozra::runtime::impl
