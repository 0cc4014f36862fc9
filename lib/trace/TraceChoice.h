//===- TraceChoice.h - What a user chose to trace ---------------*- C++ -*-===//
//
// The part of a run that a trace file holds, for every format: a window of
// simulation time, the signals chosen by scope and depth, and the most bytes
// the file may take. With nothing chosen a trace holds every signal from
// time 0 to the end.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACECHOICE_H
#define DROVN_OZRA_TRACE_TRACECHOICE_H

#include "trace/TraceSelection.h"

#include <cstdint>
#include <optional>

namespace drovn::ozra::runtime::impl {

struct TraceChoice {
  explicit TraceChoice(llvm::StringRef modelName) : signals(modelName) {}

  /// The first time written, in femtoseconds: the first step at or after it
  /// writes the value of every chosen signal.
  std::optional<uint64_t> windowStart;
  /// The last time written: no step after it is.
  std::optional<uint64_t> windowEnd;
  /// The signals written.
  TraceSignalSelection signals;
  /// The most bytes the file may take.
  std::optional<uint64_t> maxFileSize;

  /// True when nothing was chosen: the whole run, every signal, any size.
  bool isEverything() const {
    return !windowStart && !windowEnd && signals.selectsEverything() &&
           !maxFileSize;
  }
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACECHOICE_H
