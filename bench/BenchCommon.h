//===- BenchCommon.h - What the benchmark programs share --------*- C++ -*-===//
//
// The trace shapes every trace benchmark measures and the clock they read.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_BENCH_BENCHCOMMON_H
#define OZRA_BENCH_BENCHCOMMON_H

#include <cstdint>
#include <ctime>

namespace ozra_bench {

/// A trace shape: number of taps and their width in bits.
struct TraceShape {
  unsigned numTaps;
  unsigned bits;
};

/// 1000 taps of 1, 8 and 64 bits, and 100 taps of 1000 bits.
inline constexpr TraceShape StandardShapes[4] = {
    {1000, 1}, {1000, 8}, {1000, 64}, {100, 1000}};

/// Trace buffer capacity of the benchmarked models, in words.
inline constexpr uint64_t StandardCapacity = 65536;

/// Nanoseconds of the clock \p clock (CLOCK_MONOTONIC,
/// CLOCK_THREAD_CPUTIME_ID, ...).
inline double clockNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

} // namespace ozra_bench

#endif // OZRA_BENCH_BENCHCOMMON_H
