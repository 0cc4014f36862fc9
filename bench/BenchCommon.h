//===- BenchCommon.h - What the benchmark programs share --------*- C++ -*-===//
//
// The trace shapes every trace benchmark measures, which taps a step records,
// and the clock they read.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_BENCH_BENCHCOMMON_H
#define OZRA_BENCH_BENCHCOMMON_H

#include <cstdint>
#include <ctime>

namespace ozra_bench {

/// A trace shape: number of taps, their width in bits and how many of them
/// every step records (0: all of them, in tap order).
struct TraceShape {
  unsigned numTaps;
  unsigned bits;
  unsigned perStep = 0;

  bool sparse() const { return perStep != 0 && perStep < numTaps; }
  /// Records of one step.
  unsigned recordsPerStep() const { return sparse() ? perStep : numTaps; }
};

/// 1000 taps of 1, 8 and 64 bits and 100 taps of 1000 bits, every tap
/// recorded at every step; then 10 000 taps of 8 bits of which every step
/// records 1%.
inline constexpr unsigned NumShapes = 5;
inline constexpr TraceShape StandardShapes[NumShapes] = {
    {1000, 1}, {1000, 8}, {1000, 64}, {100, 1000}, {10000, 8, 100}};

/// The taps that a sparse shape records, in the order it records them: a
/// fixed pseudo-random walk through all taps, so that every tap is recorded
/// once in every numTaps / perStep steps, never two neighbours in a row.
class SparseTapWalk {
public:
  /// A prime: coprime with every number of taps that it does not divide,
  /// so that the walk visits every tap once per round of numTaps records.
  static constexpr unsigned Stride = 7919;

  explicit SparseTapWalk(unsigned numTaps) : numTaps(numTaps) {}
  /// The next tap to record.
  unsigned next() {
    unsigned tap = current;
    current += Stride % numTaps;
    if (current >= numTaps)
      current -= numTaps;
    return tap;
  }

private:
  unsigned numTaps;
  unsigned current = 0;
};

/// Added to the first value word of a tap whenever it is recorded: odd, so
/// that bit 0 toggles each time and the higher bits change as a counter
/// would. The other words of a wide value keep their starting contents.
inline constexpr uint64_t ValueIncrement = 0x9E3779B97F4A7C15ull;

/// Writes the starting contents of the taps' values, \p numWords words
/// after the time word: distinct in every word.
inline void fillStartingValues(uint64_t *words, uint64_t numWords) {
  uint64_t seed = 0x243F6A8885A308D3ull;
  for (uint64_t i = 0; i < numWords; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    words[i] = seed;
  }
}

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
