//===- FSTCompressionThread.cpp - FST blocks written beside the worker ----===//

#include "fst/FSTCompressionThread.h"
#include "fst/FSTBlockOutput.h"

#include <algorithm>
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
  stopRequested.store(false, std::memory_order_relaxed);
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

void FSTCompressionThread::prepare(size_t capacity, size_t touched) {
  preparedCapacity = capacity;
  touchedBytes = std::min(touched, capacity);
  postJob(Job::Prepare);
}

void FSTCompressionThread::post() { postJob(Job::WriteBlock); }

void FSTCompressionThread::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  toCaller.wait(lock, [this] { return job == Job::None; });
}

void FSTCompressionThread::prepareChains() {
  ByteBuffer &chains = block.chainBytes;
  chains.reserve(preparedCapacity);
  // A write per small page faults every page in, huge or small: the
  // kernel's zeroing of fresh memory happens here, not in the copy.
  constexpr size_t PageSize = 4096;
  // A stop comes when the trace ends: the memory is not needed then.
  constexpr size_t CheckBytes = size_t(1) << 21;
  uint8_t *storage = chains.data();
  for (size_t at = chains.size(); at < touchedBytes; at += PageSize) {
    if (at % CheckBytes == 0 && stopRequested.load(std::memory_order_relaxed))
      return;
    storage[at] = 0;
  }
}

void FSTCompressionThread::stop() {
  if (!thread)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  stopRequested.store(true, std::memory_order_relaxed);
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
    }
    lock.lock();
    job = Job::None;
    lock.unlock();
    toCaller.notify_one();
    lock.lock();
  }
}

} // namespace drovn::ozra::runtime::impl
