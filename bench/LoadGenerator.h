//===- LoadGenerator.h - A model driven as generated code -------*- C++ -*-===//
//
// A synthetic model with a given number of trace taps of one width, and a
// driver that runs it through the exported C functions the way generated
// code does: every step advances the time word, changes the value of each
// tap it records in the storage, appends one trace record per such tap
// (handing the buffer over first when the record would not fit), and
// reports the step. A dense shape records every tap at every step, a sparse
// one the next taps of its SparseTapWalk.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_BENCH_LOADGENERATOR_H
#define OZRA_BENCH_LOADGENERATOR_H

#include "BenchCommon.h"
#include "TestModel.h"
#include "drovn/OzraRuntime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ozra_bench {

/// The constant description of a synthetic model, as generated code would
/// emit it: the time word first, then each tap's value in whole words.
class LoadModel {
public:
  LoadModel(TraceShape shape, uint64_t capacity = StandardCapacity);
  LoadModel(const LoadModel &) = delete;
  LoadModel &operator=(const LoadModel &) = delete;

  const OzraRuntimeModelInfo *info() const { return &model.info; }
  TraceShape shape() const { return traceShape; }
  /// Words of the value of one tap.
  unsigned valueWords() const { return (traceShape.bits + 63) / 64; }
  /// Bytes of one value line of tap \p tap.
  uint64_t lineLength(unsigned tap) const;
  /// Bytes of the VCD value lines of one step, on average over a round of
  /// the sparse walk (exact for every step of a dense shape).
  double stepTextLength() const;

private:
  TraceShape traceShape;
  ozra_test::TestModel model;
};

/// The trace formats the load generator can ask for.
enum class TraceFormat { VCD, FST, SAIF };

/// The runtime argument that selects \p format ("vcd", "fst", "saif").
const char *formatKey(TraceFormat format);

/// What one run of a model measured.
struct LoadResult {
  uint64_t steps = 0;
  uint64_t valueChanges = 0;
  uint64_t swaps = 0;
  /// Bytes the file grew by from the end of the initialisation to the end.
  uint64_t textBytes = 0;
  /// Bytes of the whole file at the end.
  uint64_t fileBytes = 0;
  /// From the first step until the deletion returned (file closed).
  double wallNs = 0;
  /// CPU time of the model thread in the loop of steps, deletion excluded.
  double modelCpuNs = 0;
};

/// Allocates an instance of \p model tracing into \p path in \p format,
/// with \p extraArgs appended to its runtime arguments, runs \p steps steps
/// and deletes it. The file is left in place.
LoadResult runLoad(const LoadModel &model, const std::string &path,
                   uint64_t steps, TraceFormat format = TraceFormat::VCD,
                   const std::string &extraArgs = "");

} // namespace ozra_bench

#endif // OZRA_BENCH_LOADGENERATOR_H
