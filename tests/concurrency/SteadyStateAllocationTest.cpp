//===- SteadyStateAllocationTest.cpp - No allocation while tracing --------===//
//
// Once a traced model runs, neither the model thread nor the trace worker
// may allocate: steps, record writes and buffer hand-overs reuse what was
// set up. This test replaces the global allocation functions to count every
// allocation per thread.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements below pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> modelThreadAllocations{0};
std::atomic<long> otherThreadAllocations{0};
thread_local bool onModelThread = false;

void countAllocation() {
  if (onModelThread)
    modelThreadAllocations.fetch_add(1, std::memory_order_relaxed);
  else
    otherThreadAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

void *operator new(std::size_t size) {
  countAllocation();
  if (void *p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  countAllocation();
  return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &t) noexcept {
  return operator new(size, t);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

// Without a sanitizer (which brings its own allocator), the C allocation
// functions are counted as well.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OZRA_SANITIZED_ALLOCATOR
#endif
#endif
#else
#define OZRA_SANITIZED_ALLOCATOR
#endif

#ifndef OZRA_SANITIZED_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t size) {
  countAllocation();
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
  countAllocation();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
  countAllocation();
  return __libc_realloc(p, size);
}
}
#endif

using namespace ozra_test;

namespace {

TEST(SteadyState, TracingAllocatesNothingOnEitherThread) {
  TempDir dir;
  TestModel model("alloc", 128,
                  {{8, 1, {"clk"}},
                   {16, 8, {"a/byte", "alias"}},
                   {24, 64, {"a/word"}},
                   {32, 100, {"a/b/wide"}},
                   {48, 0, {"empty"}},
                   {56, 13, {"odd"}}},
                  /*capacity=*/1024);
  onModelThread = true;
  TracedInstance instance(model, "vcd;traceFile=" + dir.file("t.vcd"));
  instance.initialize();

  std::vector<uint64_t> values[6] = {{1},      {0x5A}, {~0ull},
                                     {3, 0xF}, {},     {0x1FFF}};
  auto run = [&](int steps) {
    for (int s = 0; s < steps; ++s) {
      instance.step(uint64_t(s) * 7);
      // A varying number of records per step, and some steps without any.
      for (int tap = 0; tap < 6; ++tap)
        if ((s + tap) % 3)
          instance.record(tap, values[tap]);
    }
  };
  run(50000); // warm-up: buffers, marker lists and the worker's text buffer
  uint64_t swapsBefore = instance.numSwaps;
  modelThreadAllocations = 0;
  otherThreadAllocations = 0;
  run(300000);
  long onModel = modelThreadAllocations.load();
  long onWorker = otherThreadAllocations.load();
  uint64_t swaps = instance.numSwaps - swapsBefore;
  instance.remove();
  onModelThread = false;

  EXPECT_GT(swaps, 1000u);
  EXPECT_EQ(onModel, 0) << "allocations on the model thread";
  EXPECT_EQ(onWorker, 0) << "allocations on the worker thread";
  EXPECT_GT(readFile(dir.file("t.vcd")).size(), 1000000u);
}

} // namespace
