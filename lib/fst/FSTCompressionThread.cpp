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
  job = Job::None;
  stopping = false;
  try {
    thread.emplace([this] { run(); });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void FSTCompressionThread::postJob(Job next) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    job = next;
  }
  toThread.notify_one();
}

void FSTCompressionThread::prepare(size_t capacity) {
  preparedCapacity = capacity;
  postJob(Job::Prepare);
}

void FSTCompressionThread::post() { postJob(Job::WriteBlock); }

void FSTCompressionThread::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  toCaller.wait(lock, [this] { return job == Job::None; });
}

void FSTCompressionThread::prepareChains() {
  // Storage for the store to take at the next close: one chunk, whose
  // pages cost memory only as the chains of a block reach them.
  if (!block.storage.capacity())
    block.storage = FSTArena(preparedCapacity);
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
    toThread.wait(lock, [this] { return job != Job::None || stopping; });
    const Job current = job;
    if (current == Job::None)
      return;
    lock.unlock();
    if (current == Job::Prepare) {
      prepareChains();
    } else {
      // A failure stays in the output, where the caller finds it.
      FSTBlockChains chains(block, widths);
      (void)output->writeBlock(chains, block.frameText, block.times, block.end);
      // The block is in the file (or never will be): its chains' memory
      // goes back while the next block fills other storage.
      block.releaseChains();
    }
    lock.lock();
    job = Job::None;
    lock.unlock();
    toCaller.notify_one();
    lock.lock();
  }
}

} // namespace drovn::ozra::runtime::impl
