//===- FSTCompressionPool.h - Threads that compress FST chains --*- C++ -*-===//
//
// The chains of one value-change block are independent units: each is
// compressed on its own. A block's chains are therefore compressed by a
// small set of threads, the thread that writes the block among them, each
// with a coder of its own. The pool is bounded (a few threads, fewer on a
// machine with few cores): blocks of many megabytes are compressed in a
// fraction of the time, while the model and the worker keep their cores.
// A block that the worker waits for (the first, the last of a trace, or
// any block written without a block thread), while the model waits for the
// worker, may widen the pool to more threads.
//
// The threads sleep between blocks. The writer of a block hands all of
// them the same work and takes part itself; the work ends when every one
// has returned, so that nothing of a block outlives its writing. A coder
// (a few hundred kilobytes of tables) is made by its thread the first time
// the thread compresses: a trace whose blocks need fewer threads than the
// pool has never makes the others'.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTCOMPRESSIONPOOL_H
#define DROVN_OZRA_FST_FSTCOMPRESSIONPOOL_H

#include "fst/FSTCompressor.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/SmallVector.h"

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace drovn::ozra::runtime::impl {

/// How many threads compress the chains of an FST block.
struct FSTCompressionThreads {
  /// The threads wanted, the writer of the block included; 0: as many as
  /// the machine's cores allow, up to `FSTCompressionPool::MaxThreads`
  /// (`MaxWaitedBlockThreads` for a block that the worker waits for). 1:
  /// the writer alone.
  unsigned wanted = 0;
  /// For tests of a system that gives fewer threads: the most that can be
  /// started beside the writer.
  unsigned startable = UINT_MAX;
};

/// Threads that run the same work beside the thread that asks for it.
class FSTCompressionPool {
public:
  /// The most threads of a pool, the caller included: beyond four, the
  /// writing of a block is no longer bound by its compression on the
  /// machines measured, and the cores are the model's.
  static constexpr unsigned MaxThreads = 4;
  /// The most threads for a block that the worker waits for: the last
  /// block of a trace, written once the model has finished, and a block
  /// written by the worker itself, while the model waits for it too.
  /// Nothing else of the trace runs then.
  static constexpr unsigned MaxWaitedBlockThreads = 8;

  FSTCompressionPool() = default;
  /// Ends the threads.
  ~FSTCompressionPool() { stop(); }
  FSTCompressionPool(const FSTCompressionPool &) = delete;
  FSTCompressionPool &operator=(const FSTCompressionPool &) = delete;

  /// The threads that \p threads asks for on this machine, the caller
  /// included: at least 1.
  static unsigned threadsFor(const FSTCompressionThreads &threads);
  /// The threads that \p threads asks for on this machine for a block that
  /// the worker waits for, the caller included: all cores but one, up to
  /// `MaxWaitedBlockThreads`, at least `threadsFor(threads)`.
  static unsigned waitedBlockThreadsFor(const FSTCompressionThreads &threads);

  /// Starts the threads that \p threads asks for, beside the caller, each
  /// to have a coder of chains of \p compression (resolved) once it asks
  /// for it; as many as the system gives, none when it gives none. Call
  /// once.
  void start(const FSTCompressionThreads &threads,
             FSTChainCompression compression);
  /// Starts the threads that \p threads asks for a block that the worker
  /// waits for, beside those already there (the pool is started if it was not);
  /// as many as the system gives. Call between runs.
  void widenForWaitedBlock(const FSTCompressionThreads &threads,
                           FSTChainCompression compression);
  /// True once `start` was called.
  bool started() const { return hasStarted; }
  /// The threads that take part in `run`, the caller included.
  unsigned size() const { return unsigned(coders.size()); }
  /// The coder of participant \p p (0: the caller), made at its first
  /// call; call on the thread of participant \p p only.
  FSTChainCoder &coder(unsigned p);
  /// The coders made so far.
  unsigned codersMade() const;

  /// Calls \p work with every participant's number, 0 on the calling thread
  /// and the others on the threads, and returns once every call returned.
  void run(llvm::function_ref<void(unsigned)> work);
  /// Ends the threads; later runs call the work on the caller alone.
  void stop();

private:
  /// Adds threads until the pool has \p count participants, at most
  /// \p startable of them threads; fewer when the system gives fewer.
  void addThreads(unsigned count, unsigned startable);
  /// Runs the works handed out after the \p done-th, as participant
  /// \p participant.
  void threadMain(unsigned participant, uint64_t done);

  std::mutex mutex;
  /// Tells the threads of new work or of the stop.
  std::condition_variable toThreads;
  /// Tells the caller that the last thread finished the work.
  std::condition_variable toCaller;
  llvm::function_ref<void(unsigned)> work;
  /// Counts the works handed out; a thread runs each once.
  uint64_t generation = 0;
  /// Threads still running the current work.
  unsigned busy = 0;
  bool stopping = false;
  bool hasStarted = false;
  FSTChainCompression compression = FSTChainCompression::None;
  /// The coder of each participant, null until it asks for it.
  llvm::SmallVector<std::unique_ptr<FSTChainCoder>, MaxThreads> coders;
  llvm::SmallVector<std::thread, MaxThreads> threads;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTCOMPRESSIONPOOL_H
