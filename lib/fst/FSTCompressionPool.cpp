//===- FSTCompressionPool.cpp - Threads that compress FST chains ----------===//

#include "fst/FSTCompressionPool.h"

#include <algorithm>
#include <system_error>

namespace drovn::ozra::runtime::impl {

unsigned FSTCompressionPool::threadsFor(const FSTCompressionThreads &threads) {
  if (threads.wanted)
    return std::min(threads.wanted, MaxThreads);
  // Half the cores: the model and the worker run beside the block's
  // writer, and other processes may share the machine.
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 1u, MaxThreads);
}

unsigned FSTCompressionPool::waitedBlockThreadsFor(
    const FSTCompressionThreads &threads) {
  if (threads.wanted)
    return std::min(threads.wanted, MaxWaitedBlockThreads);
  // The model waits for the worker, or has finished: every core but the
  // one of whatever else runs.
  unsigned cores = std::thread::hardware_concurrency();
  return std::max(threadsFor(threads),
                  std::min(cores > 1 ? cores - 1 : 1, MaxWaitedBlockThreads));
}

void FSTCompressionPool::start(const FSTCompressionThreads &wanted,
                               FSTChainCompression compression) {
  if (hasStarted)
    return;
  hasStarted = true;
  this->compression = compression;
  coders.emplace_back();
  addThreads(threadsFor(wanted), wanted.startable);
}

void FSTCompressionPool::widenForWaitedBlock(
    const FSTCompressionThreads &wanted, FSTChainCompression compression) {
  start(wanted, compression);
  addThreads(waitedBlockThreadsFor(wanted), wanted.startable);
}

void FSTCompressionPool::addThreads(unsigned count, unsigned startable) {
  // A stopped pool stays stopped.
  if (stopping)
    return;
  for (unsigned p = unsigned(coders.size()); p < count && p - 1 < startable;
       ++p) {
    // The coder's place first, so that a thread finds its own; a thread
    // the system does not give leaves the pool at the threads it has. A
    // thread started now takes the works handed out from now on only.
    coders.emplace_back();
    try {
      threads.emplace_back(
          [this, p, done = generation] { threadMain(p, done); });
    } catch (const std::system_error &) {
      coders.pop_back();
      break;
    }
  }
}

FSTChainCoder &FSTCompressionPool::coder(unsigned p) {
  std::unique_ptr<FSTChainCoder> &made = coders[p];
  if (!made) {
    made = std::make_unique<FSTChainCoder>();
    made->start(compression);
  }
  return *made;
}

unsigned FSTCompressionPool::codersMade() const {
  return unsigned(std::count_if(coders.begin(), coders.end(),
                                [](const auto &coder) { return !!coder; }));
}

void FSTCompressionPool::run(llvm::function_ref<void(unsigned)> toRun) {
  if (threads.empty()) {
    toRun(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    work = toRun;
    busy = unsigned(threads.size());
    ++generation;
  }
  toThreads.notify_all();
  toRun(0);
  std::unique_lock<std::mutex> lock(mutex);
  toCaller.wait(lock, [this] { return busy == 0; });
}

void FSTCompressionPool::stop() {
  if (threads.empty())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  toThreads.notify_all();
  for (std::thread &thread : threads)
    thread.join();
  threads.clear();
  coders.resize(1);
}

void FSTCompressionPool::threadMain(unsigned participant, uint64_t done) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    toThreads.wait(lock, [&] { return generation != done || stopping; });
    if (stopping)
      return;
    done = generation;
    llvm::function_ref<void(unsigned)> current = work;
    lock.unlock();
    current(participant);
    lock.lock();
    if (--busy == 0) {
      lock.unlock();
      toCaller.notify_one();
      lock.lock();
    }
  }
}

} // namespace drovn::ozra::runtime::impl
