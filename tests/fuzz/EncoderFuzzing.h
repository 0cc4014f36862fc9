//===- EncoderFuzzing.h - Random models and runs for encoder fuzzers -*- C++
//-*-//
//
// What the fuzzers of the trace encoders share: a random traced model made
// from the input, a run of it through the public C interface as generated
// code drives it (well-formed and malformed buffers, steps before and after
// the initialisation), what the trace must hold afterwards, and the capture
// of standard error during the run. See VCDEncoderFuzzer.cpp for what the
// models and runs contain.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_FUZZ_ENCODERFUZZING_H
#define OZRA_TESTS_FUZZ_ENCODERFUZZING_H

#include "drovn/OzraRuntime.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace encoder_fuzz {

/// Most models have up to this many taps; a few have up to `ManyTaps`, so
/// that codes of two characters occur.
constexpr size_t MaxTaps = 64;
constexpr size_t ManyTaps = 200;
constexpr uint32_t MaxBits = 400;
constexpr size_t MaxOperations = 400;

//===----------------------------------------------------------------------===//
// The process and its standard error
//===----------------------------------------------------------------------===//

/// The process's own standard error, kept while the run's goes to a file.
extern int savedStderr;
/// The trace file of every run.
extern std::string tracePath;

/// Sets up the capture of standard error and the trace path,
/// `<dir>/ozra-<name>-encoder-fuzz-<pid><suffix>` in /dev/shm or /tmp,
/// removed at exit; \p failurePrefix begins every failure report.
void setUpProcess(const std::string &name, const std::string &suffix,
                  const std::string &failurePrefix);

//===----------------------------------------------------------------------===//
// Text helpers
//===----------------------------------------------------------------------===//

std::string escaped(const std::string &text);
/// The identifier code of a tap index in our VCD files: base 94, least
/// significant digit first, digits '!' to '~'.
std::string codeOf(uint64_t index);
/// A scope or variable name as it appears in the trace.
std::string printableName(const std::string &raw);
/// The lines of \p text, without their line ends.
std::vector<std::string> splitLines(const std::string &text);
/// The fields of \p text between single spaces.
std::vector<std::string> splitFields(const std::string &text);

/// Bulk values (storage bytes, value words) come from a generator seeded by
/// the input, so that the input's bytes go to the shape of the model and
/// the run.
class Bits {
public:
  explicit Bits(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

private:
  uint64_t state;
};

//===----------------------------------------------------------------------===//
// The model
//===----------------------------------------------------------------------===//

struct TapDesc {
  uint32_t bits = 0;
  uint64_t stateOffset = 0;
  std::vector<std::string> names;
  uint64_t valueWords() const { return (uint64_t(bits) + 63) / 64; }
  uint64_t recordWords() const { return 1 + valueWords(); }
};

/// A model description as generated code would emit it, each record in a
/// heap block of its own size.
struct Model {
  std::vector<TapDesc> taps;
  bool hasName = false;
  std::string name;
  uint64_t numStateBytes = 0;
  uint64_t capacity = 0;

  std::unique_ptr<char[]> nameBlock;
  std::unique_ptr<OzraTraceTap[]> tapBlock;
  std::unique_ptr<char[]> poolBlock;
  std::unique_ptr<OzraModelTraceInfo> trace;
  std::unique_ptr<OzraRuntimeModelInfo> info;

  std::string describe() const;
};

/// The declarations of our VCD file from the top scope line to the end of
/// the definitions, by the naming and sorting rules.
std::string expectedDeclarations(const Model &model);

//===----------------------------------------------------------------------===//
// The run
//===----------------------------------------------------------------------===//

/// A value line the trace must hold: which tap (by its VCD code), its bits
/// and its time.
struct ValueEvent {
  uint64_t time;
  std::string code;
  std::string bits;
  bool operator==(const ValueEvent &other) const {
    return time == other.time && code == other.code && bits == other.bits;
  }
};

std::string describeEvent(const ValueEvent &event);

struct RunResult {
  /// The model reported its initialisation, so there is a file.
  bool initialized = false;
  std::vector<std::string> initialValues;
  std::vector<ValueEvent> events;
  uint64_t finalTime = 0;
  bool malformed = false;
  std::string log;
};

/// Runs one fuzz input: builds the model, allocates an instance with the
/// arguments that \p makeArgs gives (it may take bytes from the input),
/// drives it with standard error captured, and deletes it. Fills \p model
/// and \p result; \p errors gets what the run printed on standard error.
void runInput(const uint8_t *bytes, size_t size,
              const std::function<std::string(FuzzedDataProvider &)> &makeArgs,
              Model &model, RunResult &result, std::string &errors);

/// Reports a failure with the model and the run's log, and aborts.
[[noreturn]] void failRun(const std::string &what, const Model &model,
                          const RunResult &result);

} // namespace encoder_fuzz

#endif // OZRA_TESTS_FUZZ_ENCODERFUZZING_H
