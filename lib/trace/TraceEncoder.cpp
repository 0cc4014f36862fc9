//===- TraceEncoder.cpp - Trace buffer hand-over and worker ---------------===//

#include "TraceEncoder.h"
#include "CacheEviction.h"
#include "support/Messages.h"

#include "llvm/Support/MathExtras.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

namespace drovn::ozra::runtime::impl {

namespace {
/// The capacity of the model's trace buffers. Larger capacities than a
/// 32-bit count minus the sentinel word were refused at allocation.
uint32_t modelBufferCapacity(const OzraRuntimeModelInfo *modelInfo) {
  return static_cast<uint32_t>(modelInfo->traceInfo->traceBufferCapacity);
}
} // namespace

uint32_t TraceEncoder::buffersFor(uint32_t capacity, uint32_t numBuffers,
                                  BufferCount count) {
  uint32_t asked = std::max<uint32_t>(numBuffers, 1);
  if (count == BufferCount::Exactly)
    return asked;
  uint64_t words = std::max<uint32_t>(capacity, 1);
  uint64_t filling = llvm::divideCeil(MinBufferedWords, words);
  return uint32_t(
      std::max<uint64_t>(asked, std::min<uint64_t>(filling, MaxBuffers)));
}

TraceEncoder::TraceEncoder(const OzraRuntimeModelInfo *modelInfo,
                           OzraState *state, uint32_t numBuffers, bool debug,
                           WordEviction eviction, BufferCount count)
    : model(modelInfo), debug(debug),
      // Evictions in between the reads pay only where they overlap.
      encodeEvicts(eviction == WordEviction::WhileReading &&
                   lineEvictionOfProcessor() == LineEviction::FlushOpt),
      capacity(modelBufferCapacity(modelInfo)),
      queuedBuffers(buffersFor(capacity, numBuffers, count)),
      freeBuffers(buffersFor(capacity, numBuffers, count)) {
  uint32_t made = buffersFor(capacity, numBuffers, count);
  // A model thread that waits is woken once half of the buffers are free,
  // so that it sleeps once per many buffers when it outruns the worker.
  wakeModelAt = std::max<uint32_t>(made / 2, 1);
  // Every buffer is made now: none is allocated while the model runs, and
  // each ring has room for all of them.
  buffers.reserve(made);
  for (uint32_t i = 0; i < made; ++i)
    buffers.emplace_back(capacity);
  activeBuffer = &buffers[0];
  for (uint32_t i = 1; i < made; ++i)
    freeBuffers.push(&buffers[i]);
  state->traceBuffer = activeBuffer->words.get();
  watchActiveSentinel();
  timeWord = modelInfo->numStateBytes >= sizeof(uint64_t) ? state->modelState
                                                          : noTimeWord;
}

TraceEncoder::~TraceEncoder() = default;

void TraceEncoder::run(OzraState *state) {
  if (workerThread)
    return;
  if (!initialize(state))
    return;
  state->traceBufferSize = 0;
  stepCount = 0;
  activeBuffer->firstStep = 0;
  activeBuffer->firstStepTime = 0;
  if (debug)
    printMessage(MessageLevel::Progress, "Starting trace worker thread.");
  try {
    workerThread.emplace([this] { workLoop(); });
    workerRunning = true;
  } catch (const std::system_error &e) {
    // Without a worker the encoder passes buffers straight back; the output
    // that initialize prepared is completed by finalize as usual.
    printMessage(MessageLevel::Warning,
                 llvm::Twine("Unable to start the trace worker thread (") +
                     e.what() + "). No further trace data will be written.");
  }
}

void TraceEncoder::appendMarkerGrowing(uint32_t size, uint64_t time) noexcept {
  try {
    activeBuffer->stepMarkers.push_back(TraceStepMarker{size, time, 1});
  } catch (const std::bad_alloc &) {
    fatalError("Out of memory: unable to record the steps of a trace buffer");
  }
  lastMarkerOffset = size;
  lastMarkerBase = stepCount - 1;
}

void TraceEncoder::reportOverwrittenSentinel() {
  fatalError("Trace buffer sentinel overwritten");
}

uint64_t *TraceEncoder::dispatch(unsigned size) {
  if (!activeBuffer->sentinelIntact())
    reportOverwrittenSentinel();
  if (size == 0)
    fatalError("Trace dispatch called on an empty buffer");
  if (size > capacity)
    fatalError("Trace buffer size exceeds capacity");
  if (!workerThread)
    return activeBuffer->words.get();
  activeBuffer->size = size;
  // What taking the next free buffer reads travels while this one is
  // queued.
  freeBuffers.prefetchNext();
  enqueueBuffer(activeBuffer);
  activeBuffer = getBuffer();
  // Recycled here rather than by the worker, which then only reads a
  // buffer's bookkeeping: its cache line stays with the model thread.
  activeBuffer->recycle();
  watchActiveSentinel();
  lastMarkerOffset = 0;
  activeBuffer->firstStep = stepCount;
  activeBuffer->firstStepTime = lastStepTime;
  // And for the next hand-over, while the model fills this buffer.
  freeBuffers.prefetchNext();
  return activeBuffer->words.get();
}

void TraceEncoder::enqueueBuffer(TraceBuffer *buffer) {
  queuedBuffers.push(buffer);
  // Only a parked worker costs a system call; a busy or spinning one finds
  // the buffer by itself.
  workerSpot.wake();
}

bool TraceEncoder::freeBuffersRefilled() {
  uint32_t free = freeBuffers.freshSizeAtPopper();
  return free >= wakeModelAt ||
         (free != 0 && queuedBuffers.sizeAtPusher() == 0);
}

TraceBuffer *TraceEncoder::getBuffer() {
  if (TraceBuffer *buffer = freeBuffers.pop())
    return buffer;
  // Every buffer is queued or being encoded: the back-pressure on a model
  // thread that outruns the worker. It waits for a batch of free buffers,
  // so that it sleeps once per many buffers rather than running in step
  // with the worker, one buffer at a time.
  if (!spinUntil(ModelSpin, [this] { return freeBuffersRefilled(); })) {
    for (;;) {
      modelSpot.prepare();
      if (freeBuffersRefilled()) {
        modelSpot.cancel();
        break;
      }
      modelSpot.park();
      if (freeBuffersRefilled())
        break;
    }
  }
  return freeBuffers.pop();
}

TraceBuffer *TraceEncoder::takeQueuedBuffer() {
  auto ready = [this] { return !queuedBuffers.empty() || stopWorker.load(); };
  for (;;) {
    if (TraceBuffer *buffer = queuedBuffers.pop())
      return buffer;
    // The stop is requested after the last hand-over, so once it is seen,
    // what the queue holds now is all that will come.
    if (stopWorker.load())
      return queuedBuffers.pop();
    // The model thread's next buffer is usually near; an idle model's
    // worker parks after a while.
    if (spinUntil(WorkerSpin, ready))
      continue;
    workerSpot.prepare();
    if (ready()) {
      workerSpot.cancel();
      continue;
    }
    workerSpot.park();
  }
}

void TraceEncoder::returnBuffer(TraceBuffer *buffer) {
  freeBuffers.push(buffer);
  // The same test as freeBuffersRefilled: while the model thread sleeps,
  // both ends see the same counts.
  if (modelSpot.sleeperWaiting() &&
      (freeBuffers.sizeAtPusher() >= wakeModelAt || queuedBuffers.empty()))
    modelSpot.wakeSleeper();
}

void TraceEncoder::workLoop() {
  startUpWorker();
  while (TraceBuffer *buffer = takeQueuedBuffer()) {
    workOnBuffer(*buffer);
    returnBuffer(buffer);
  }
  windDownWorker();
}

void TraceEncoder::workOnBuffer(TraceBuffer &buffer) {
  // A buffer that is not read is not in this thread's caches either: an
  // eviction would only take the model's own lines away from it.
  if (skipsBuffers()) {
    buffer.recycle();
    return;
  }
  encode(buffer);
  // The model thread writes this buffer again next: what this thread read
  // of it leaves the caches (see CacheEviction.h).
  if (!encodeEvicts)
    evictFromCaches(buffer.words.get(), size_t(buffer.size) * sizeof(uint64_t));
  evictFromCaches(buffer.stepMarkers.data(),
                  buffer.stepMarkers.size() * sizeof(TraceStepMarker));
  buffer.recycle();
}

void TraceEncoder::finish(const OzraState *state) {
  if (!activeBuffer->sentinelIntact())
    reportOverwrittenSentinel();
  if (workerThread) {
    if (state->traceBufferSize != 0)
      dispatch(state->traceBufferSize);
    stopWorker.store(true);
    workerSpot.wake();
    workerThread->join();
    workerThread.reset();
    workerRunning = false;
    // Every buffer has been read: what `finalize` writes (the last FST
    // block, compressed then) does not take its memory beside theirs.
    for (TraceBuffer &buffer : buffers)
      buffer.releaseMemory();
    if (debug)
      printMessage(MessageLevel::Progress, "Trace worker thread finished.");
  }
  finalize(state);
}

} // namespace drovn::ozra::runtime::impl
