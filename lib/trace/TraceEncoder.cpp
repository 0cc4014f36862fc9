//===- TraceEncoder.cpp - Trace buffer hand-over and worker ---------------===//

#include "TraceEncoder.h"
#include "CacheEviction.h"
#include "support/Messages.h"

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

TraceEncoder::TraceEncoder(const OzraRuntimeModelInfo *modelInfo,
                           OzraState *state, uint32_t numBuffers, bool debug,
                           WordEviction eviction)
    : model(modelInfo), debug(debug),
      // Evictions in between the reads pay only where they overlap.
      encodeEvicts(eviction == WordEviction::WhileReading &&
                   lineEvictionOfProcessor() == LineEviction::FlushOpt),
      bufferQueue(std::max<uint32_t>(numBuffers, 1)),
      activeBuffer(modelBufferCapacity(modelInfo)) {
  state->traceBuffer = activeBuffer.words.get();
  watchActiveSentinel();
  timeWord = modelInfo->numStateBytes >= sizeof(uint64_t) ? state->modelState
                                                          : noTimeWord;
  // Every buffer fits in the queue and in the pool at once, so neither
  // allocates while the model runs.
  bufferPool.reserve(std::max<uint32_t>(numBuffers, 1));
  for (uint32_t i = 1; i < numBuffers; ++i)
    bufferPool.emplace_back(activeBuffer.capacity);
}

TraceEncoder::~TraceEncoder() = default;

void TraceEncoder::run(OzraState *state) {
  if (workerThread)
    return;
  if (!initialize(state))
    return;
  state->traceBufferSize = 0;
  stepCount = 0;
  activeBuffer.firstStep = 0;
  activeBuffer.firstStepTime = 0;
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
    activeBuffer.stepMarkers.push_back(TraceStepMarker{size, time, 1});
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
  if (!activeBuffer.sentinelIntact())
    fatalError("Trace buffer sentinel overwritten");
  if (size == 0)
    fatalError("Trace dispatch called on an empty buffer");
  if (size > activeBuffer.capacity)
    fatalError("Trace buffer size exceeds capacity");
  if (!workerThread)
    return activeBuffer.words.get();
  activeBuffer.size = size;
  enqueueBuffer(std::move(activeBuffer));
  activeBuffer = getBuffer();
  watchActiveSentinel();
  lastMarkerOffset = 0;
  activeBuffer.firstStep = stepCount;
  activeBuffer.firstStepTime = lastStepTime;
  return activeBuffer.words.get();
}

void TraceEncoder::enqueueBuffer(TraceBuffer &&buffer) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    bufferQueue.push_back(std::move(buffer));
  }
  queueCondition.notify_one();
}

TraceBuffer TraceEncoder::getBuffer() {
  std::unique_lock<std::mutex> lock(poolMutex);
  poolCondition.wait(lock, [this] { return !bufferPool.empty(); });
  TraceBuffer buffer = std::move(bufferPool.back());
  bufferPool.pop_back();
  return buffer;
}

void TraceEncoder::workLoop() {
  startUpWorker();
  for (;;) {
    std::unique_lock<std::mutex> lock(queueMutex);
    queueCondition.wait(
        lock, [this] { return stopWorker.load() || !bufferQueue.empty(); });
    if (bufferQueue.empty())
      break;
    TraceBuffer buffer = std::move(bufferQueue.front());
    bufferQueue.pop_front();
    lock.unlock();

    encode(buffer);
    // The model thread writes this buffer again next: what this thread
    // read of it leaves the caches (see CacheEviction.h).
    if (!encodeEvicts)
      evictFromCaches(buffer.words.get(),
                      size_t(buffer.size) * sizeof(uint64_t));
    evictFromCaches(buffer.stepMarkers.data(),
                    buffer.stepMarkers.size() * sizeof(TraceStepMarker));
    buffer.recycle();

    {
      std::lock_guard<std::mutex> poolLock(poolMutex);
      bufferPool.push_back(std::move(buffer));
    }
    poolCondition.notify_one();
  }
  windDownWorker();
}

void TraceEncoder::finish(const OzraState *state) {
  if (!activeBuffer.sentinelIntact())
    fatalError("Trace buffer sentinel overwritten");
  if (workerThread) {
    if (state->traceBufferSize != 0)
      dispatch(state->traceBufferSize);
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      stopWorker.store(true);
    }
    queueCondition.notify_one();
    workerThread->join();
    workerThread.reset();
    workerRunning = false;
    if (debug)
      printMessage(MessageLevel::Progress, "Trace worker thread finished.");
  }
  finalize(state);
}

} // namespace drovn::ozra::runtime::impl
