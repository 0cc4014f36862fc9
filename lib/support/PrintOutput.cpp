//===- PrintOutput.cpp - The one way onto the print output stream ---------===//

#include "PrintOutput.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <time.h>

namespace drovn::ozra::runtime::impl {

namespace {

/// Guards llvm::outs() and the order of the lines on standard output.
std::mutex printMutex;

/// The thread that holds `printMutex`, or a zero id while none does. Only
/// the holder writes it, and a thread reading it sees its own id only when
/// it wrote it itself, so relaxed accesses are enough.
std::atomic<pthread_t> printLockOwner{};

/// Whether print text ever went into llvm::outs(). Until then the runtime's
/// lines leave the stream alone, so that a program that never prints never
/// creates it. Guarded by `printMutex`.
bool printOutputUsed = false;

bool heldByThisThread() {
  return pthread_equal(printLockOwner.load(std::memory_order_relaxed),
                       pthread_self());
}

/// Long text a thread has printed keeps its storage for the next call, up
/// to this size; storage grown beyond it is given back after the call.
constexpr size_t MaxKeptSpillCapacity = 64 * 1024;

llvm::SmallVector<char, 0> &threadSpillStorage() {
  thread_local llvm::SmallVector<char, 0> storage;
  return storage;
}

} // namespace

PrintOutputLock::PrintOutputLock() {
  pthread_t self = pthread_self();
  acquired =
      !pthread_equal(printLockOwner.load(std::memory_order_relaxed), self);
  if (!acquired)
    return;
  printMutex.lock();
  printLockOwner.store(self, std::memory_order_relaxed);
}

PrintOutputLock::~PrintOutputLock() {
  if (!acquired)
    return;
  printLockOwner.store(pthread_t(), std::memory_order_relaxed);
  printMutex.unlock();
}

bool PrintOutputLock::isHeldByThisThread() { return heldByThisThread(); }

void writePrintText(llvm::StringRef text) {
  PrintOutputLock lock;
  printOutputUsed = true;
  llvm::outs().write(text.data(), text.size());
}

void writeLineAfterPrintOutput(std::FILE *stream, llvm::StringRef line) {
  PrintOutputLock lock;
  if (printOutputUsed)
    llvm::outs().flush();
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

bool flushPrintOutputBeforeAbort() {
  if (!heldByThisThread()) {
    // Another writer lets go within microseconds; one that does not may be
    // blocked on a full pipe, and then the stream is left alone.
    unsigned waited = 0;
    while (!printMutex.try_lock()) {
      if (waited++ == AbortLockWaitMilliseconds)
        return false;
      timespec millisecond{0, 1000 * 1000};
      nanosleep(&millisecond, nullptr);
    }
    // Kept until the process ends.
    printLockOwner.store(pthread_self(), std::memory_order_relaxed);
  }
  if (printOutputUsed)
    llvm::outs().flush();
  return true;
}

PrintText::PrintText() : llvm::raw_ostream(/*unbuffered=*/true) {
  SetBuffer(inlineBuffer, InlineSize);
}

PrintText::~PrintText() {
  // Left filled only when formatting threw; the base class wants the
  // buffer empty.
  discarding = true;
  flush();
}

void PrintText::write_impl(const char *ptr, size_t size) {
  if (discarding)
    return;
  if (emitting && (!spill || spill->empty())) {
    // All of the text is in this piece: no copy.
    writePrintText(llvm::StringRef(ptr, size));
    return;
  }
  if (!spill) {
    spill = &threadSpillStorage();
    spill->clear();
  }
  spill->append(ptr, ptr + size);
}

uint64_t PrintText::current_pos() const { return spill ? spill->size() : 0; }

void PrintText::emit() {
  emitting = true;
  flush();
  emitting = false;
  if (!spill)
    return;
  if (!spill->empty())
    writePrintText(llvm::StringRef(spill->data(), spill->size()));
  spill->clear();
  if (spill->capacity() > MaxKeptSpillCapacity)
    threadSpillStorage() = llvm::SmallVector<char, 0>();
  spill = nullptr;
}

} // namespace drovn::ozra::runtime::impl
