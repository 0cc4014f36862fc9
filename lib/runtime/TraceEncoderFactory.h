//===- TraceEncoderFactory.h - The encoder of each trace mode ---*- C++ -*-===//
//
// The one place that knows the trace formats: it maps an instance's trace
// mode to the encoder that writes it and to the suffix of its file, and
// reports what cannot be traced. A new format is one case here.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_RUNTIME_TRACEENCODERFACTORY_H
#define DROVN_OZRA_RUNTIME_TRACEENCODERFACTORY_H

#include "RuntimeArgs.h"
#include "drovn/OzraRuntime.h"
#include "trace/TraceEncoder.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace drovn::ozra::runtime::impl {

/// What the factory needs to know of the instance.
struct TraceEncoderContext {
  const OzraRuntimeModelInfo *modelInfo;
  OzraState *state;
  uint64_t instanceID;
  bool debug;
  /// The instance's runtime arguments (format settings such as
  /// "fstBlockSize").
  const ArgMap &args;
  /// The model name as messages show it.
  llvm::StringRef displayName;
  /// The path of the trace file for a file name suffix such as ".vcd".
  llvm::function_ref<std::filesystem::path(const std::string &suffix)>
      tracePath;
};

/// The trace encoder of an instance that asked for \p mode: none for a
/// model without trace instrumentation (with a warning unless \p mode is
/// None); for an instrumented model the writer of the format, or a
/// DummyTraceEncoder when the mode writes nothing, this build has no writer
/// for it, or the writer cannot be set up (each reported). Ends the process
/// when a writer is due but the model's taps or names pool is null.
std::unique_ptr<TraceEncoder> createTraceEncoder(TraceMode mode,
                                                 const TraceEncoderContext &);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_RUNTIME_TRACEENCODERFACTORY_H
