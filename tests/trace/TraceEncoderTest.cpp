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
#include <pthread.h>
#include <random>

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

ozra_test::TestModel &modelWithCapacity(uint64_t capacity) {
  static std::map<uint64_t, std::unique_ptr<ozra_test::TestModel>> models;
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

    struct Written {
      uint64_t word;
      int64_t step;
      uint64_t time;
    };
    std::vector<Written> written;
    std::mt19937_64 rng(capacity);
    int64_t steps = 0;
    uint64_t time = 0;
    uint64_t next = 0;
    const size_t total = 300000;
    while (written.size() < total) {
      // One step writes 0 to 4 records of 1 to `capacity` words.
      int records = int(rng() % 5);
      for (int r = 0; r < records; ++r) {
        uint32_t length = 1 + uint32_t(rng() % capacity);
        if (b.state()->traceBufferSize + length > capacity) {
          b.state()->traceBuffer = enc.dispatch(b.state()->traceBufferSize);
          b.state()->traceBufferSize = 0;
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
    enc.finish(b.state());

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
        ASSERT_LT(index, written.size());
        ASSERT_EQ(r.words[i], written[index].word);
        ASSERT_EQ(step, written[index].step) << "word " << index;
        ASSERT_EQ(t, written[index].time) << "word " << index;
        ++index;
      }
    }
    EXPECT_EQ(index, written.size());
  }
}

} // namespace
