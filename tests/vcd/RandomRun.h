//===- RandomRun.h - A long random run of a traced model --------*- C++ -*-===//
//
// A model with taps of many widths (0 among them), aliases and, on request,
// names that the trace has to rewrite, driven with random records, empty
// steps, repeated times and early hand-overs through the C interface.
// Everything follows from the seed, so a child that runs the model and the
// parent that checks its trace see the same values. The VCD and FST tests
// both run it.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_VCD_RANDOMRUN_H
#define OZRA_TESTS_VCD_RANDOMRUN_H

#include "ChildProcess.h"
#include "TestModel.h"
#include "VCDTestSupport.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace ozra_test {

/// One value the model wrote: at which time, for which tap, which bits.
struct WrittenValue {
  uint64_t time;
  size_t tap;
  std::string bits;
  bool operator==(const WrittenValue &o) const {
    return time == o.time && tap == o.tap && bits == o.bits;
  }
};

inline std::ostream &operator<<(std::ostream &os, const WrittenValue &v) {
  return os << "(time " << v.time << ", tap " << v.tap << ", " << v.bits << ")";
}

/// Widths around every word and byte boundary, and 0.
inline const std::vector<unsigned> MixedWidths = {
    0,  1,  1,  2,  3,  7,   8,   9,   16,  31, 32,
    33, 63, 64, 65, 99, 100, 127, 128, 129, 300};

class RandomRun {
public:
  enum class Names {
    /// "sN/tK", some under "deep/er/": `pathOf` gives their paths.
    Plain,
    /// Also spaces, control and high bytes, empty scope parts, a range
    /// suffix and dots, which the trace shows in their printable form.
    Odd,
  };

  RandomRun(std::vector<unsigned> widths, uint64_t numRecords,
            uint32_t extraCapacity, uint64_t seed, Names names = Names::Plain);

  /// The first name of \p tap in the style \p names; aliases are
  /// "alias_tK" in the top scope.
  static std::string nameOf(size_t tap, Names names = Names::Plain);
  /// The full path of \p tap's first name in the trace, for plain names.
  static std::string pathOf(size_t tap);

  /// Drives the model: calls \p onRecord for every record, with the time
  /// it belongs to, \p onStep with the time that every step reports, and
  /// \p swapNow between records where the run hands a buffer over early.
  template <typename RecordFn, typename StepFn, typename SwapFn>
  void drive(RecordFn onRecord, StepFn onStep, SwapFn swapNow) const {
    std::mt19937_64 rng(seed);
    uint64_t time = 0, written = 0;
    while (written < numRecords) {
      unsigned count = rng() % 10 < 3 ? 0 : 1 + unsigned(rng() % 6);
      for (unsigned r = 0; r < count && written < numRecords; ++r, ++written) {
        size_t tap = rng() % widths.size();
        std::vector<uint64_t> value((widths[tap] + 63) / 64);
        for (uint64_t &word : value)
          word = rng(); // bits above the width too
        onRecord(time, tap, value);
        if (rng() % 50 == 0)
          swapNow();
      }
      switch (rng() % 4) {
      case 0:
        break; // the next step at the same time
      case 1:
        time += 1;
        break;
      default:
        time += rng() % 1000000;
        break;
      }
      onStep(time);
    }
  }

  /// Runs the model on \p instance from its initial values to its last
  /// step (the caller deletes it); \p afterStep(n) is called after the
  /// n-th step.
  template <typename AfterStepFn>
  void driveInstance(TracedInstance &instance, AfterStepFn afterStep) const {
    std::vector<uint8_t> initial = initialStorage();
    std::copy(initial.begin(), initial.end(), instance.storage());
    instance.initialize();
    uint64_t steps = 0;
    drive(
        [&](uint64_t, size_t tap, const std::vector<uint64_t> &value) {
          instance.record(tap, value);
        },
        [&](uint64_t time) {
          instance.step(time);
          afterStep(++steps);
        },
        [&] {
          if (instance.header()->traceBufferSize)
            instance.swap();
        });
  }

  /// The initial values, from the same seed as the run.
  std::vector<uint8_t> initialStorage() const;

  /// The bits of \p tap's initial value.
  std::string initialBits(size_t tap) const;

  /// Runs the model in a child with the runtime arguments \p args; the
  /// child prints "swaps N" with the number of hand-overs.
  ChildResult runWith(const std::string &args) const;
  /// Runs the model in a child, writing the VCD file \p path.
  ChildResult run(const std::string &path) const {
    return runWith("vcd;traceFile=" + path);
  }

  /// Every record of the run in order, and the time of the last step.
  std::vector<WrittenValue> expectedValues(uint64_t &finalTime) const;

  std::vector<unsigned> widths;
  uint64_t numRecords;
  uint64_t seed;
  Names names;
  uint64_t storageSize = 8;
  std::unique_ptr<TestModel> model;
};

} // namespace ozra_test

#endif // OZRA_TESTS_VCD_RANDOMRUN_H
