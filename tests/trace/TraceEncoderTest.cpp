//===- TraceEncoderTest.cpp - Buffer hand-over, pool and worker -----------===//

#include "trace/TraceEncoder.h"
#include "ChildProcess.h"
#include "TestModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <random>
#include <set>
#include <thread>

namespace drovn::ozra::runtime::impl {
bool operator==(const TraceStepMarker &a, const TraceStepMarker &b) {
  return a.wordOffset == b.wordOffset && a.time == b.time &&
         a.numSteps == b.numSteps;
}
void PrintTo(const TraceStepMarker &m, std::ostream *os) {
  *os << "{" << m.wordOffset << ", " << m.time << ", " << m.numSteps << "}";
}
} // namespace drovn::ozra::runtime::impl

using namespace drovn::ozra::runtime::impl;

namespace {

/// What one call of `encode` received.
struct Received {
  int64_t firstStep;
  uint64_t firstStepTime;
  std::vector<TraceStepMarker> markers;
  std::vector<uint64_t> words;
};

/// An encoder that records every hook call. `encode` can be held at a gate
/// and slowed down to make the model thread wait for buffers.
class RecordingEncoder : public TraceEncoder {
public:
  RecordingEncoder(const OzraRuntimeModelInfo *info, OzraState *state,
                   uint32_t numBuffers, bool startWorker = true,
                   BufferCount count = BufferCount::Exactly)
      : TraceEncoder(info, state, numBuffers, false, WordEviction::AfterEncode,
                     count),
        startWorker(startWorker) {}

  /// Blocks `encode` until `openGate`.
  void closeGate() {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateOpen = false;
  }
  void openGate() {
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      gateOpen = true;
    }
    gateCondition.notify_all();
  }
  /// Number of `encode` calls that have started.
  int encodesStarted() const { return started.load(); }

  std::vector<Received> received;
  std::vector<std::string> events;
  int slowEvery = 0;

protected:
  bool initialize(const OzraState *) override {
    events.push_back("initialize");
    return startWorker;
  }
  void startUpWorker() override { events.push_back("startUpWorker"); }
  void encode(TraceBuffer &buffer) override {
    started.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(gateMutex);
      gateCondition.wait(lock, [this] { return gateOpen; });
    }
    events.push_back("encode");
    received.push_back(
        Received{buffer.firstStep, buffer.firstStepTime, buffer.stepMarkers,
                 std::vector<uint64_t>(buffer.words.get(),
                                       buffer.words.get() + buffer.size)});
    if (slowEvery && received.size() % slowEvery == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  void windDownWorker() override { events.push_back("windDownWorker"); }
  void finalize(const OzraState *) override { events.push_back("finalize"); }

private:
  bool startWorker;
  std::atomic<int> started{0};
  std::mutex gateMutex;
  std::condition_variable gateCondition;
  bool gateOpen = true;
};

/// A state block with 16 bytes of storage; the first eight hold the time.
struct Block {
  alignas(16) unsigned char bytes[48] = {};
  OzraState *state() { return reinterpret_cast<OzraState *>(bytes); }
  void setTime(uint64_t t) { std::memcpy(state()->modelState, &t, 8); }
  void write(uint64_t word) {
    state()->traceBuffer[state()->traceBufferSize++] = word;
  }
};

/// A model of one 64-bit tap with trace buffers of \p capacity words; the
/// same one for every call, from any thread.
ozra_test::TestModel &modelWithCapacity(uint64_t capacity) {
  static std::mutex mutex;
  static std::map<uint64_t, std::unique_ptr<ozra_test::TestModel>> models;
  std::lock_guard<std::mutex> lock(mutex);
  auto &m = models[capacity];
  if (!m)
    m = std::make_unique<ozra_test::TestModel>(
        "m", 16, std::vector<ozra_test::TapSpec>{{8, 64, {"v"}}}, capacity);
  return *m;
}

TEST(TraceEncoder, ConstructionPublishesTheFirstBuffer) {
  Block b;
  RecordingEncoder enc(&modelWithCapacity(4).info, b.state(), 4);
  ASSERT_NE(b.state()->traceBuffer, nullptr);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(b.state()->traceBuffer[i], 0u);
  EXPECT_EQ(b.state()->traceBuffer[4], 0xABCD1234EFBA8765ull);
  enc.finish(b.state());
  EXPECT_EQ(enc.events, std::vector<std::string>{"finalize"});
}

TEST(TraceEncoder, StepBookkeeping) {
  Block b;
  RecordingEncoder enc(&modelWithCapacity(8).info, b.state(), 4);
  // Steps before the worker runs are counted but not recorded; run starts
  // the first buffer at step 0 and time 0 whatever the time word holds.
  b.setTime(99);
  enc.step(b.state());
  b.state()->traceBufferSize = 5;
  enc.run(b.state());
  EXPECT_EQ(b.state()->traceBufferSize, 0u);

  b.write(1), b.write(2);
  b.setTime(10), enc.step(b.state());
  b.setTime(20), enc.step(b.state()); // no words: merges into the marker
  b.setTime(30), enc.step(b.state());
  b.write(3), b.write(4);
  b.setTime(40), enc.step(b.state());
  uint64_t *second = enc.dispatch(b.state()->traceBufferSize);
  b.state()->traceBuffer = second;
  b.state()->traceBufferSize = 0;
  // Steps while the new buffer is still empty move its start forward.
  b.setTime(50), enc.step(b.state());
  b.setTime(60), enc.step(b.state());
  b.write(5);
  uint64_t *third = enc.dispatch(1);
  b.state()->traceBuffer = third;
  b.state()->traceBufferSize = 0;
  // A hand-over without steps in between starts the next buffer where the
  // previous one ended.
  b.write(6), b.write(7);
  b.setTime(70), enc.step(b.state());
  enc.finish(b.state()); // hands the partly filled third buffer over
  EXPECT_FALSE(enc.hasWorker());

  ASSERT_EQ(enc.received.size(), 3u);
  const Received &r0 = enc.received[0];
  EXPECT_EQ(r0.firstStep, 0);
  EXPECT_EQ(r0.firstStepTime, 0u);
  EXPECT_EQ(r0.words, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(r0.markers, (std::vector<TraceStepMarker>{{2, 30, 3}, {4, 40, 1}}));
  const Received &r1 = enc.received[1];
  EXPECT_EQ(r1.firstStep, 6);
  EXPECT_EQ(r1.firstStepTime, 60u);
  EXPECT_EQ(r1.words, (std::vector<uint64_t>{5}));
  EXPECT_TRUE(r1.markers.empty());
  const Received &r2 = enc.received[2];
  EXPECT_EQ(r2.firstStep, 6);
  EXPECT_EQ(r2.firstStepTime, 60u);
  EXPECT_EQ(r2.words, (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(r2.markers, (std::vector<TraceStepMarker>{{2, 70, 1}}));
  EXPECT_EQ(enc.events, (std::vector<std::string>{
                            "initialize", "startUpWorker", "encode", "encode",
                            "encode", "windDownWorker", "finalize"}));
}

TEST(TraceEncoder, StorageTooSmallForATimeWordGivesTimeZero) {
  // Four bytes of storage hold no time word: the bytes after them, which
  // here would read as 77, are not the model's and must not be read.
  ozra_test::TestModel small("small", 4,
                             std::vector<ozra_test::TapSpec>{{0, 1, {"b"}}}, 8);
  Block b;
  RecordingEncoder enc(&small.info, b.state(), 2);
  enc.run(b.state());
  b.setTime(77);
  b.write(0), b.write(1);
  enc.step(b.state());
  enc.finish(b.state());
  ASSERT_EQ(enc.received.size(), 1u);
  EXPECT_EQ(enc.received[0].markers, (std::vector<TraceStepMarker>{{2, 0, 1}}));
}

TEST(TraceEncoder, MarkersBeyondTheReservedOnesGrowTheList) {
  // Buffers reserve markers for 65536 words; a buffer of 131072 one-word
  // steps needs twice as many, and every one must arrive.
  constexpr uint32_t Words = 2 * TraceBuffer::MaxReservedMarkers;
  ozra_test::TestModel model(
      "big", 16, std::vector<ozra_test::TapSpec>{{8, 0, {"e"}}}, Words);
  Block b;
  RecordingEncoder enc(&model.info, b.state(), 2);
  enc.run(b.state());
  for (uint32_t i = 0; i < Words; ++i) {
    b.write(0);
    b.setTime(i + 1);
    enc.step(b.state());
  }
  enc.finish(b.state());
  ASSERT_EQ(enc.received.size(), 1u);
  const std::vector<TraceStepMarker> &markers = enc.received[0].markers;
  ASSERT_EQ(markers.size(), Words);
  for (uint32_t i = 0; i < Words; ++i)
    ASSERT_EQ(markers[i], TraceStepMarker(i + 1, i + 1, 1)) << i;
}

TEST(TraceEncoder, WorkerThatCannotStartLeavesAPassThroughEncoder) {
  ozra_test::ChildResult r = ozra_test::runInChild([] {
    // Threads made from now on ask for more stack than any machine has,
    // so that the worker cannot be created.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, size_t(1) << 46) != 0 ||
        pthread_setattr_default_np(&attr) != 0)
      ozra_test::failInChild("cannot set the default stack size");
    Block b;
    RecordingEncoder enc(&modelWithCapacity(4).info, b.state(), 4);
    enc.run(b.state());
    EXPECT_FALSE(enc.hasWorker());
    uint64_t *words = b.state()->traceBuffer;
    for (int i = 0; i < 10; ++i) {
      b.write(uint64_t(i)), b.write(0);
      enc.step(b.state());
      EXPECT_EQ(enc.dispatch(b.state()->traceBufferSize), words);
      b.state()->traceBufferSize = 0;
    }
    enc.finish(b.state());
    EXPECT_TRUE(enc.received.empty());
    EXPECT_EQ(enc.events, (std::vector<std::string>{"initialize", "finalize"}));
  });
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("[OzraRuntime] WARNING: Unable to start the trace "
                        "worker thread (",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("). No further trace data will be written.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(TraceEncoder, FinishHandsOverAPartlyFilledBuffer) {
  Block b;
  RecordingEncoder enc(&modelWithCapacity(8).info, b.state(), 2);
  enc.run(b.state());
  b.write(7), b.write(8), b.write(9);
  b.setTime(5), enc.step(b.state());
  enc.finish(b.state());
  ASSERT_EQ(enc.received.size(), 1u);
  EXPECT_EQ(enc.received[0].words, (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_EQ(enc.received[0].markers, (std::vector<TraceStepMarker>{{3, 5, 1}}));
  EXPECT_EQ(enc.events.back(), "finalize");
  EXPECT_EQ(enc.events[enc.events.size() - 2], "windDownWorker");
}

TEST(TraceEncoder, PassThroughReturnsTheSameWords) {
  for (uint32_t numBuffers : {0u, 1u, 4u}) {
    SCOPED_TRACE(numBuffers);
    Block b;
    RecordingEncoder enc(&modelWithCapacity(4).info, b.state(), numBuffers,
                         /*startWorker=*/false);
    uint64_t *words = b.state()->traceBuffer;
    enc.run(b.state());
    enc.run(b.state()); // initialize is tried again in pass-through mode
    EXPECT_FALSE(enc.hasWorker());
    for (unsigned size : {1u, 4u, 2u}) {
      b.state()->traceBufferSize = size;
      enc.step(b.state());
      EXPECT_EQ(enc.dispatch(size), words);
    }
    enc.finish(b.state());
    EXPECT_TRUE(enc.received.empty());
    EXPECT_EQ(enc.events, (std::vector<std::string>{"initialize", "initialize",
                                                    "finalize"}));
  }
}

TEST(TraceEncoder, DiscardingEncoderNeverStartsAWorker) {
  Block b;
  DummyTraceEncoder enc(&modelWithCapacity(4).info, b.state());
  uint64_t *words = b.state()->traceBuffer;
  enc.run(b.state());
  EXPECT_FALSE(enc.hasWorker());
  EXPECT_EQ(enc.dispatch(4), words);
  enc.finish(b.state());
}

TEST(TraceEncoder, SecondRunDoesNothingWhileRunning) {
  Block b;
  RecordingEncoder enc(&modelWithCapacity(4).info, b.state(), 2);
  enc.run(b.state());
  b.write(1);
  enc.step(b.state());
  enc.run(b.state());
  EXPECT_EQ(b.state()->traceBufferSize, 1u);
  enc.finish(b.state());
  EXPECT_EQ(std::count(enc.events.begin(), enc.events.end(), "initialize"), 1);
  ASSERT_EQ(enc.received.size(), 1u);
}

TEST(TraceEncoder, OneBufferMakesTheModelWaitForTheWorker) {
  Block b;
  RecordingEncoder enc(&modelWithCapacity(4).info, b.state(), 1);
  enc.run(b.state());
  uint64_t *words = b.state()->traceBuffer;
  b.write(11), b.write(12);
  enc.closeGate();
  std::atomic<bool> returned{false};
  uint64_t *next = nullptr;
  std::thread model([&] {
    next = enc.dispatch(2);
    returned = true;
  });
  // The worker holds the only buffer; the hand-over cannot return before the
  // gate opens, however long we wait here.
  while (enc.encodesStarted() == 0)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  enc.openGate();
  model.join();
  EXPECT_EQ(next, words);
  // The recycled buffer still holds the words of its previous use.
  EXPECT_EQ(next[0], 11u);
  EXPECT_EQ(next[1], 12u);
  b.state()->traceBufferSize = 0;
  enc.finish(b.state());
  ASSERT_EQ(enc.received.size(), 1u);
}

TEST(TraceEncoder, InternalErrors) {
  struct Case {
    const char *name;
    std::function<void(RecordingEncoder &, Block &)> body;
    std::string message;
  } cases[] = {
      {"empty dispatch", [](RecordingEncoder &e, Block &) { e.dispatch(0); },
       "Trace dispatch called on an empty buffer"},
      {"dispatch over capacity",
       [](RecordingEncoder &e, Block &) { e.dispatch(5); },
       "Trace buffer size exceeds capacity"},
      {"sentinel at step",
       [](RecordingEncoder &e, Block &b) {
         b.state()->traceBuffer[4] = 1;
         e.step(b.state());
       },
       "Trace buffer sentinel overwritten"},
      {"sentinel at dispatch before the size checks",
       [](RecordingEncoder &e, Block &b) {
         b.state()->traceBuffer[4] = 1;
         e.dispatch(0);
       },
       "Trace buffer sentinel overwritten"},
      {"sentinel at finish",
       [](RecordingEncoder &e, Block &b) {
         b.state()->traceBuffer[4] = 1;
         e.finish(b.state());
       },
       "Trace buffer sentinel overwritten"},
  };
  for (bool worker : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (worker ? ", worker" : ""));
      ozra_test::ChildResult r = ozra_test::runInChild([&] {
        Block b;
        RecordingEncoder enc(&modelWithCapacity(4).info, b.state(), 2, worker);
        enc.run(b.state());
        c.body(enc, b);
      });
      EXPECT_TRUE(r.aborted);
      EXPECT_EQ(r.err, "[OzraRuntime] Internal Error: " + c.message + "\n");
    }
  }
}

/// A word the model wrote, with the step and time it belongs to.
struct Written {
  uint64_t word;
  int64_t step;
  uint64_t time;
};

/// Drives \p enc as generated code does until \p total words are written:
/// every step writes 0 to 4 records of 1 to \p maxRecord words (at most the
/// capacity), handing the buffer over first when the next record would not
/// fit, and then reports the step at a time that grows by 1 to 3.
/// \p afterHandOver, when given, runs after every hand-over with its number.
std::vector<Written>
driveRandomSteps(RecordingEncoder &enc, Block &b, uint32_t capacity,
                 size_t total, uint64_t seed, uint32_t maxRecord = 7,
                 const std::function<void(uint64_t)> &afterHandOver = {}) {
  std::vector<Written> written;
  written.reserve(total + maxRecord * 4);
  std::mt19937_64 rng(seed);
  uint32_t longest = std::min(capacity, maxRecord);
  int64_t steps = 0;
  uint64_t time = 0, next = 0, handOvers = 0;
  while (written.size() < total) {
    int records = int(rng() % 5);
    for (int r = 0; r < records; ++r) {
      uint32_t length = 1 + uint32_t(rng() % longest);
      if (b.state()->traceBufferSize + length > capacity) {
        b.state()->traceBuffer = enc.dispatch(b.state()->traceBufferSize);
        b.state()->traceBufferSize = 0;
        if (afterHandOver)
          afterHandOver(handOvers);
        ++handOvers;
      }
      for (uint32_t w = 0; w < length; ++w) {
        written.push_back({next, steps, time});
        b.write(next++);
      }
    }
    time += 1 + rng() % 3;
    b.setTime(time);
    enc.step(b.state());
    ++steps;
  }
  return written;
}

/// "" when the buffers that \p enc received hold exactly \p written, in
/// order, each word placed at the step and time at which it was written;
/// otherwise what differs first.
std::string arrivalError(const RecordingEncoder &enc,
                         const std::vector<Written> &written) {
  size_t index = 0;
  for (const Received &r : enc.received) {
    int64_t step = r.firstStep;
    uint64_t t = r.firstStepTime;
    size_t marker = 0;
    for (size_t i = 0; i < r.words.size(); ++i) {
      while (marker < r.markers.size() && r.markers[marker].wordOffset == i) {
        step += r.markers[marker].numSteps;
        t = r.markers[marker].time;
        ++marker;
      }
      std::string at = "word " + std::to_string(index) + ": ";
      if (index >= written.size())
        return at + "more words arrived than were written";
      if (r.words[i] != written[index].word)
        return at + "arrived " + std::to_string(r.words[i]) + ", written " +
               std::to_string(written[index].word);
      if (step != written[index].step || t != written[index].time)
        return at + "at step " + std::to_string(step) + " time " +
               std::to_string(t) + ", written at step " +
               std::to_string(written[index].step) + " time " +
               std::to_string(written[index].time);
      ++index;
    }
  }
  if (index != written.size())
    return std::to_string(index) + " of " + std::to_string(written.size()) +
           " words arrived";
  return "";
}

TEST(TraceEncoder, StressEveryWordArrivesOnceInOrder) {
  // Many small buffers through a slow worker: the model thread keeps
  // running into back-pressure. Every word must arrive exactly once, in
  // order, and be placed at the step and time at which it was written.
  for (uint32_t capacity : {1u, 3u, 7u}) {
    SCOPED_TRACE(capacity);
    Block b;
    RecordingEncoder enc(&modelWithCapacity(capacity).info, b.state(), 3);
    enc.slowEvery = 997;
    enc.run(b.state());
    std::vector<Written> written =
        driveRandomSteps(enc, b, capacity, 300000, capacity, capacity);
    enc.finish(b.state());
    EXPECT_EQ(arrivalError(enc, written), "");
  }
}

TEST(TraceEncoder, BufferCountGrowsForSmallCapacities) {
  struct Case {
    uint32_t capacity;
    uint32_t requested;
    BufferCount count;
    uint32_t made;
  } cases[] = {
      // Enough buffers for 1 MiB of words, at most 512 of them.
      {256, 4, BufferCount::AtLeast, 512},
      {1024, 4, BufferCount::AtLeast, 128},
      {1000, 4, BufferCount::AtLeast, 132},
      {4096, 4, BufferCount::AtLeast, 32},
      {65536, 4, BufferCount::AtLeast, 4},
      {16384, 4, BufferCount::AtLeast, 8},
      {1, 4, BufferCount::AtLeast, 512},
      {0, 4, BufferCount::AtLeast, 512},
      {131072, 4, BufferCount::AtLeast, 4},
      {65536, 0, BufferCount::AtLeast, 2},
      // More than that when asked for.
      {256, 600, BufferCount::AtLeast, 600},
      {1 << 20, 6, BufferCount::AtLeast, 6},
      // Exactly as asked for, at least one.
      {256, 4, BufferCount::Exactly, 4},
      {1, 0, BufferCount::Exactly, 1},
      {1, 3, BufferCount::Exactly, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.capacity << " words, " << c.requested << " asked for, "
                 << (c.count == BufferCount::Exactly ? "exactly" : "at least"));
    EXPECT_EQ(TraceEncoder::buffersFor(c.capacity, c.requested, c.count),
              c.made);
  }
  // The encoder makes that many, and each is a buffer of its own.
  Block b;
  RecordingEncoder enc(&modelWithCapacity(1024).info, b.state(), 4, true,
                       BufferCount::AtLeast);
  EXPECT_EQ(enc.numBuffers(), 128u);
  enc.run(b.state());
  enc.closeGate();
  std::set<uint64_t *> arrays{b.state()->traceBuffer};
  for (int i = 0; i < 127; ++i) {
    b.write(uint64_t(i));
    b.state()->traceBuffer = enc.dispatch(1);
    b.state()->traceBufferSize = 0;
    arrays.insert(b.state()->traceBuffer);
  }
  EXPECT_EQ(arrays.size(), 128u);
  enc.openGate();
  enc.finish(b.state());
  EXPECT_EQ(enc.received.size(), 127u);
}

TEST(TraceEncoder, ModelWaitsOnlyOnceEveryBufferIsQueued) {
  // With the worker held in its first encode, the model can hand over one
  // buffer fewer than there are before it must wait; the next hand-over
  // returns only once the worker goes on, and then nothing is lost.
  struct Case {
    uint64_t capacity;
    uint32_t requested;
    BufferCount count;
  } cases[] = {{1, 2, BufferCount::Exactly},
               {4, 4, BufferCount::Exactly},
               {256, 4, BufferCount::AtLeast},
               {4096, 4, BufferCount::AtLeast},
               {65536, 4, BufferCount::AtLeast}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capacity);
    Block b;
    RecordingEncoder enc(&modelWithCapacity(c.capacity).info, b.state(),
                         c.requested, true, c.count);
    uint32_t n = enc.numBuffers();
    enc.run(b.state());
    enc.closeGate();
    std::atomic<uint32_t> returned{0};
    std::thread model([&] {
      for (uint32_t i = 0; i < n; ++i) {
        b.write(i);
        b.state()->traceBuffer = enc.dispatch(1);
        b.state()->traceBufferSize = 0;
        returned.fetch_add(1);
      }
    });
    while (returned.load() < n - 1)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(returned.load(), n - 1);
    enc.openGate();
    model.join();
    enc.finish(b.state());
    ASSERT_EQ(enc.received.size(), n);
    for (uint32_t i = 0; i < n; ++i)
      EXPECT_EQ(enc.received[i].words, std::vector<uint64_t>{i});
  }
}

TEST(TraceEncoder, EveryCapacityAndPaceDeliversEveryWordInOrder) {
  // From the smallest capacity to 65536 words, with the buffer counts the
  // formats get and with a few: a model that hands over as fast as it can
  // (the worker stays awake), one that pauses for longer than the worker
  // spins (it parks and is woken again) and a worker slower than the model
  // (the model waits for free buffers, and sleeps).
  enum Pace { Flat, Pausing, SlowWorker };
  struct Case {
    uint32_t capacity;
    uint32_t requested;
    BufferCount count;
    Pace pace;
  } cases[] = {
      {1, 2, BufferCount::Exactly, Flat},
      {1, 4, BufferCount::AtLeast, Pausing},
      {2, 1, BufferCount::Exactly, SlowWorker},
      {9, 4, BufferCount::AtLeast, SlowWorker},
      {256, 4, BufferCount::AtLeast, Flat},
      {256, 4, BufferCount::AtLeast, Pausing},
      {256, 2, BufferCount::Exactly, SlowWorker},
      {1024, 4, BufferCount::AtLeast, Flat},
      {4096, 4, BufferCount::AtLeast, SlowWorker},
      {4096, 3, BufferCount::Exactly, Pausing},
      {65536, 4, BufferCount::AtLeast, Flat},
      {65536, 4, BufferCount::AtLeast, Pausing},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.capacity << " words, pace " << int(c.pace));
    Block b;
    RecordingEncoder enc(&modelWithCapacity(c.capacity).info, b.state(),
                         c.requested, true, c.count);
    if (c.pace == SlowWorker)
      enc.slowEvery = 1;
    enc.run(b.state());
    // Long enough for a few dozen hand-overs at every capacity, and more
    // than all buffers hold.
    size_t total = size_t(c.capacity) * (std::max(enc.numBuffers(), 16u) + 8);
    total = std::max<size_t>(total, 4000);
    uint32_t handOvers = 0;
    std::function<void(uint64_t)> pause;
    if (c.pace == Pausing)
      pause = [&](uint64_t i) {
        ++handOvers;
        // Every fourth hand-over comes after a pause far longer than the
        // worker spins; up to 30 of them.
        if (i % 4 == 0 && i < 120)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
    std::vector<Written> written;
    if (c.pace == SlowWorker) {
      // The worker is held until the model, with every buffer queued, has
      // gone to sleep; from then on it sleeps in every encode.
      enc.closeGate();
      std::atomic<bool> done{false};
      std::thread model([&] {
        written = driveRandomSteps(enc, b, c.capacity, total, c.capacity, 9);
        done = true;
      });
      while (enc.modelParkCount() == 0 && !done.load())
        std::this_thread::yield();
      enc.openGate();
      model.join();
    } else {
      written =
          driveRandomSteps(enc, b, c.capacity, total, c.capacity, 9, pause);
    }
    enc.finish(b.state());
    EXPECT_EQ(arrivalError(enc, written), "");
    if (c.pace == Pausing) {
      ASSERT_GT(handOvers, 8u);
      EXPECT_GT(enc.workerParkCount(), 0u);
    }
    if (c.pace == SlowWorker) {
      EXPECT_GT(enc.modelParkCount(), 0u);
    }
  }
}

TEST(TraceEncoder, ManyInstancesAtOnceDeliverEveryWordInOrder) {
  // Instances on threads of their own, at different capacities and paces,
  // all at the same time.
  constexpr int NumInstances = 8;
  const uint32_t capacities[NumInstances] = {1,    5,    64,  256,
                                             1000, 4096, 256, 65536};
  std::string errors[NumInstances];
  std::vector<std::thread> threads;
  for (int k = 0; k < NumInstances; ++k)
    threads.emplace_back([&, k] {
      uint32_t capacity = capacities[k];
      Block b;
      RecordingEncoder enc(&modelWithCapacity(capacity).info, b.state(), 4,
                           true, BufferCount::AtLeast);
      if (k % 3 == 1)
        enc.slowEvery = 5;
      enc.run(b.state());
      auto pause = [k](uint64_t i) {
        if (k % 3 == 2 && i % 16 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(300));
      };
      std::vector<Written> written = driveRandomSteps(
          enc, b, capacity, std::max<size_t>(20000, size_t(capacity) * 8),
          100 + k, 9, pause);
      enc.finish(b.state());
      errors[k] = arrivalError(enc, written);
    });
  for (std::thread &t : threads)
    t.join();
  for (int k = 0; k < NumInstances; ++k)
    EXPECT_EQ(errors[k], "") << "instance " << k;
}

TEST(TraceEncoder, StressStartAndFinishWhileWorkersSpinOrPark) {
  // Encoders made, run and finished over and over on several threads: some
  // finish at once (the worker is still starting or spinning), some after
  // a pause in which the worker parks, some after hand-overs in between.
  constexpr int NumThreads = 4;
  constexpr int InstancesPerThread = 60;
  std::string errors[NumThreads];
  std::vector<std::thread> threads;
  for (int k = 0; k < NumThreads; ++k)
    threads.emplace_back([&, k] {
      std::mt19937_64 rng(7000 + k);
      for (int i = 0; i < InstancesPerThread && errors[k].empty(); ++i) {
        const uint32_t capacities[] = {1, 2, 5, 64, 300};
        uint32_t capacity = capacities[rng() % 5];
        Block b;
        RecordingEncoder enc(&modelWithCapacity(capacity).info, b.state(),
                             1 + uint32_t(rng() % 4), true,
                             rng() % 2 ? BufferCount::AtLeast
                                       : BufferCount::Exactly);
        enc.run(b.state());
        int pace = int(rng() % 4);
        if (pace == 1)
          std::this_thread::sleep_for(std::chrono::microseconds(
              rng() % 2 ? 20 : 200)); // spinning, or parked
        std::vector<Written> written;
        if (pace >= 2) {
          auto pause = [&](uint64_t) {
            if (pace == 3 && rng() % 8 == 0)
              std::this_thread::sleep_for(std::chrono::microseconds(150));
          };
          written = driveRandomSteps(enc, b, capacity, 20 + rng() % 2000, rng(),
                                     5, pause);
        }
        enc.finish(b.state());
        errors[k] = arrivalError(enc, written);
        if (!errors[k].empty())
          errors[k] += " (instance " + std::to_string(i) + ")";
      }
    });
  for (std::thread &t : threads)
    t.join();
  for (int k = 0; k < NumThreads; ++k)
    EXPECT_EQ(errors[k], "") << "thread " << k;
}

} // namespace
