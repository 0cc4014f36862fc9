//===- TraceEncoder.h - Trace buffer hand-over and worker -------*- C++ -*-===//
//
// The abstract trace encoder owns a fixed set of trace buffers. The model
// thread fills the active one; a full buffer goes through a lock-free ring
// to a worker thread, which passes it to the concrete encoder's `encode` and
// then returns it through a second ring. A thread that finds nothing to take
// spins for a short, bounded time and then parks until the other wakes it.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEENCODER_H
#define DROVN_OZRA_TRACE_TRACEENCODER_H

#include "ThreadParking.h"
#include "TraceBuffer.h"
#include "TraceBufferRing.h"
#include "drovn/OzraRuntime.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// Who evicts the words of a handed-over buffer from the caches once they
/// have been read (see CacheEviction.h).
enum class WordEviction : uint8_t {
  /// The base, after `encode`.
  AfterEncode,
  /// `encode` itself, as it reads them, where the processor lets evictions
  /// overlap (see TraceEncoder::evictsWhileReading); the base elsewhere.
  WhileReading,
};

/// How many buffers an encoder makes of the number its format asks for.
enum class BufferCount : uint8_t {
  /// At least that many, and more for small capacities, so that the buffers
  /// hold TraceEncoder::MinBufferedWords words (up to MaxBuffers of them):
  /// a model thread that outruns the worker then sleeps and wakes once per
  /// many buffers, not once per buffer.
  AtLeast,
  /// Exactly that many (at least one).
  Exactly,
};

/// The base of every trace encoder: the buffers, their hand-over from the
/// model thread to a worker thread and back, and the bookkeeping of steps
/// and times. A format derives from it and implements the hooks.
class TraceEncoder {
public:
  /// Words that the buffers of an encoder hold together at least, when
  /// their count may grow (1 MiB).
  static constexpr uint64_t MinBufferedWords = uint64_t(1) << 17;
  /// The most buffers an encoder makes to reach MinBufferedWords.
  static constexpr uint32_t MaxBuffers = 512;
  /// How long a worker that finds no buffer queued spins before it parks.
  static constexpr std::chrono::nanoseconds WorkerSpin{50000};
  /// How long a model thread that finds no buffer free spins for a batch of
  /// them before it parks: about what sleeping and being woken costs it.
  static constexpr std::chrono::nanoseconds ModelSpin{2000};

  /// The number of buffers of \p capacity words made for \p numBuffers
  /// requested with \p count.
  static uint32_t buffersFor(uint32_t capacity, uint32_t numBuffers,
                             BufferCount count);

  /// Creates the buffers (see BufferCount; at least one) of the model's
  /// trace buffer capacity and publishes the first one in
  /// `state->traceBuffer`. The model must have trace instrumentation.
  TraceEncoder(const OzraRuntimeModelInfo *modelInfo, OzraState *state,
               uint32_t numBuffers, bool debug,
               WordEviction eviction = WordEviction::AfterEncode,
               BufferCount count = BufferCount::AtLeast);
  virtual ~TraceEncoder();

  TraceEncoder(const TraceEncoder &) = delete;
  TraceEncoder &operator=(const TraceEncoder &) = delete;

  /// Calls `initialize` and, when it succeeds, starts the worker thread.
  /// Does nothing while a worker runs.
  void run(OzraState *state);

  /// Per-evaluation bookkeeping: checks the sentinel, counts the step and,
  /// while a worker runs, records where the step ended and at which time.
  /// Inline, as it runs after every evaluation of the model.
  void step(const OzraState *state) noexcept {
    if (*activeSentinel != TraceBuffer::Sentinel)
      reportOverwrittenSentinel();
    ++stepCount;
    if (!workerRunning)
      return;
    uint64_t time = readTimeWord();
    lastStepTime = time;
    uint32_t size = state->traceBufferSize;
    if (size == 0) {
      // Nothing written yet: the buffer starts at this step.
      activeBuffer->firstStep = stepCount;
      activeBuffer->firstStepTime = time;
      return;
    }
    std::vector<TraceStepMarker> &markers = activeBuffer->stepMarkers;
    if (size == lastMarkerOffset) {
      // Steps that write nothing merge into one marker. Its step count is
      // stored rather than incremented, which keeps the marker's old value
      // out of the way of the next step.
      TraceStepMarker &last = markers.back();
      last.numSteps = uint32_t(stepCount - lastMarkerBase);
      last.time = time;
      return;
    }
    if (markers.size() == markers.capacity())
      return appendMarkerGrowing(size, time);
    markers.push_back(TraceStepMarker{size, time, 1});
    lastMarkerOffset = size;
    lastMarkerBase = stepCount - 1;
  }

  /// Hands over the active buffer holding `size` words and returns the words
  /// of the buffer to fill next (the same ones when no worker runs). May wait
  /// for the worker to free a buffer.
  uint64_t *dispatch(unsigned size);

  /// Hands over what is left, stops and joins the worker, then `finalize`.
  void finish(const OzraState *state);

  /// True between a successful `run` and `finish`.
  bool hasWorker() const { return workerThread.has_value(); }
  /// The number of buffers this encoder made.
  uint32_t numBuffers() const { return uint32_t(buffers.size()); }
  /// How often the worker went to sleep for want of a queued buffer, and
  /// the model thread for want of a free one (tests and diagnostics).
  uint64_t workerParkCount() const { return workerSpot.parks(); }
  uint64_t modelParkCount() const { return modelSpot.parks(); }

protected:
  /// Prepares the output on the model thread. True starts the worker; false
  /// leaves the encoder passing buffers straight back.
  virtual bool initialize(const OzraState *state) = 0;
  /// First call on the worker thread.
  virtual void startUpWorker() {}
  /// Consumes one handed-over buffer on the worker thread, with no lock held.
  /// Its words are then evicted from the caches, unless `evictsWhileReading`
  /// says that `encode` does so itself.
  virtual void encode(TraceBuffer &buffer) { (void)buffer; }
  /// True when `encode` would read nothing of any buffer from now on (the
  /// trace wrote all it will): the worker then hands buffers back at once,
  /// without calling it. Asked once per buffer, before `encode`.
  virtual bool skipsBuffers() const { return false; }
  /// The worker's work on a handed-over buffer before it goes back: its
  /// `encode`, the eviction of what that read, its recycling.
  void workOnBuffer(TraceBuffer &buffer);
  /// Last call on the worker thread, after the last `encode`.
  virtual void windDownWorker() {}
  /// Completes the output on the model thread after the worker was joined;
  /// called by every `finish`.
  virtual void finalize(const OzraState *state) { (void)state; }

  /// The simulation time in the first eight bytes of the instance's
  /// storage, or 0 for a model whose storage is too small to hold it.
  uint64_t readTimeWord() const noexcept {
    uint64_t time;
    std::memcpy(&time, timeWord, sizeof(time));
    return time;
  }
  /// The description of the traced model.
  const OzraRuntimeModelInfo *modelInfo() const { return model; }
  /// True when the instance prints debug lines.
  bool debugEnabled() const { return debug; }
  /// Words of every trace buffer, sentinel excluded.
  uint32_t bufferCapacity() const { return capacity; }
  /// True when `encode` is to evict the words it reads as it goes: it was
  /// built with WordEviction::WhileReading and the processor has CLFLUSHOPT.
  bool evictsWhileReading() const { return encodeEvicts; }

private:
  /// Model thread: queues `buffer` for the worker and wakes the worker if
  /// it has parked.
  void enqueueBuffer(TraceBuffer *buffer);
  /// Model thread: takes a free buffer; when there is none, waits until
  /// `wakeModelAt` are free, or some and the worker has nothing queued.
  TraceBuffer *getBuffer();
  /// Model thread: true when a waiting getBuffer may go on.
  bool freeBuffersRefilled();
  /// Worker: takes the next queued buffer, waiting while there is none;
  /// null once a stop was requested and every buffer has been taken.
  TraceBuffer *takeQueuedBuffer();
  /// Worker: returns an encoded buffer and wakes the model thread if it
  /// waits for one and enough are free (or the worker has run dry).
  void returnBuffer(TraceBuffer *buffer);
  /// Body of the worker thread.
  void workLoop();

  /// Makes `activeBuffer` the buffer whose sentinel `step` checks.
  void watchActiveSentinel() {
    activeSentinel = activeBuffer->words.get() + capacity;
  }
  /// What `step` does for a new marker, at \p size words and \p time, when
  /// the marker list of `activeBuffer` is full; ends the process when the
  /// list cannot grow. Out of line, so that `step` needs no stack frame.
  void appendMarkerGrowing(uint32_t size, uint64_t time) noexcept;
  /// Ends the process: the model wrote into the sentinel word.
  [[noreturn]] static void reportOverwrittenSentinel();

  // The model thread's own, which `step` writes at every evaluation: a
  // cache line that the worker never reads, not even while it spins.

  /// The buffer whose words the generated code is filling.
  alignas(CacheLineSize) TraceBuffer *activeBuffer = nullptr;
  /// The sentinel word of `activeBuffer`, kept at hand for `step`.
  const uint64_t *activeSentinel = nullptr;
  /// Where `readTimeWord` reads the time: the time word of the instance's
  /// storage, or `noTimeWord` for a model whose storage is too small to
  /// hold it (under eight bytes).
  const uint8_t *timeWord = nullptr;
  static constexpr uint8_t noTimeWord[8] = {};
  int64_t stepCount = 0;
  uint64_t lastStepTime = 0;
  /// `stepCount` before the first step of the last marker of
  /// `activeBuffer`.
  int64_t lastMarkerBase = 0;
  /// The word offset of that marker; 0 while there is none (a marker's
  /// offset is at least 1).
  uint32_t lastMarkerOffset = 0;
  /// Mirrors `workerThread.has_value()` for `step`.
  bool workerRunning = false;

  // Fixed at construction and read by both threads.

  alignas(CacheLineSize) const OzraRuntimeModelInfo *model;
  bool debug;
  /// Decided once, at construction; see evictsWhileReading.
  bool encodeEvicts;
  /// Words of every buffer.
  const uint32_t capacity;
  /// Free buffers at which a worker wakes a model thread that waits.
  uint32_t wakeModelAt;
  /// Every buffer of the encoder; each is the active one, queued, being
  /// encoded or free, and moves only as a pointer.
  std::vector<TraceBuffer> buffers;
  std::optional<std::thread> workerThread;

  // Where the threads meet; each part that one thread writes has cache
  // lines of its own.

  /// Handed-over buffers, in hand-over order: model thread to worker.
  TraceBufferRing queuedBuffers;
  /// Encoded buffers, in the order they were returned: worker to model.
  TraceBufferRing freeBuffers;
  /// Where the worker sleeps when nothing is queued for a while. The
  /// worker pays for the ordering when it parks, so that a hand-over only
  /// loads the spot's state.
  alignas(CacheLineSize) ParkingSpot workerSpot;
  /// Where the model thread sleeps when no buffer is free for a while. Its
  /// sides are ordered with read-modify-writes: the worker pays a little
  /// for every buffer it returns, and a waiting model thread makes no
  /// system call but the sleep, which it makes often when it outruns the
  /// worker. (A process-wide barrier interrupts every core that runs a
  /// thread of the process, and waits for each; on a busy virtual machine
  /// that cost the model thread tens of microseconds per sleep.)
  alignas(CacheLineSize) ParkingSpot modelSpot{false};
  /// Set by `finish` once the last buffer is queued.
  alignas(CacheLineSize) std::atomic<bool> stopWorker{false};
};

/// The encoder of an instrumented model that writes no trace: one buffer,
/// validated at every hand-over and handed straight back.
class DummyTraceEncoder final : public TraceEncoder {
public:
  DummyTraceEncoder(const OzraRuntimeModelInfo *modelInfo, OzraState *state)
      : TraceEncoder(modelInfo, state, 1, false, WordEviction::AfterEncode,
                     BufferCount::Exactly) {}
  ~DummyTraceEncoder() override = default;

protected:
  bool initialize(const OzraState *) override { return false; }
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEENCODER_H
