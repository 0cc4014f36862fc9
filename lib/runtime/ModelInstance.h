//===- ModelInstance.h - The runtime object of one instance -----*- C++ -*-===//
//
// One ModelInstance exists per allocated state block. It keeps the parsed
// runtime arguments, chooses the instance's trace encoder once, prints the
// instance's messages, counts evaluation steps and drives the encoder.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_RUNTIME_MODELINSTANCE_H
#define DROVN_OZRA_RUNTIME_MODELINSTANCE_H

#include "RuntimeArgs.h"
#include "TraceEncoderFactory.h"
#include "drovn/OzraRuntime.h"
#include "trace/TraceEncoder.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace drovn::ozra::runtime::impl {

class ModelInstance {
public:
  /// Runtime arguments: key to optional value, ordered byte-wise by key.
  using ArgMap = impl::ArgMap;

  /// Takes the next instance ID, parses \p argString (may be null), prints
  /// the creation messages and builds the trace encoder, which publishes its
  /// first buffer in \p state.
  ModelInstance(const OzraRuntimeModelInfo *modelInfo, const char *argString,
                OzraState *state);
  /// Prints the deletion message and finishes the trace.
  ~ModelInstance();

  ModelInstance(const ModelInstance &) = delete;
  ModelInstance &operator=(const ModelInstance &) = delete;

  /// The model has set up its initial state: starts the trace.
  void onInitialized(OzraState *state);
  /// One evaluation step has completed. Inline and free of exceptions, as
  /// it runs after every evaluation of the model.
  void onEval(const OzraState *stateOfCall) noexcept {
    ++stepCounter;
    if (traceEncoder)
      traceEncoder->step(stateOfCall);
  }
  /// Hands the active trace buffer over; returns the words to fill next.
  uint64_t *swapTraceBuffer();

  uint64_t getInstanceID() const { return instanceID; }
  const ArgMap &getArgs() const { return args; }
  bool isDebug() const { return debug; }
  TraceMode getTraceMode() const { return traceMode; }
  TraceEncoder *getTraceEncoder() const { return traceEncoder.get(); }

  /// Parses a runtime argument string into `args`, `debug` and `traceMode`,
  /// warning about every malformed argument.
  void parseArgs(const char *argString);

  /// The path of the trace file: the "traceFile" value, or
  /// <cwd>/<model name>_<id><suffix>.
  std::filesystem::path getTraceFilePath(const std::string &suffix) const;

private:
  /// The model name as messages show it.
  llvm::StringRef displayName() const;
  /// Chooses and builds the trace encoder; falls back to a DummyTraceEncoder
  /// when a trace file encoder cannot be built.
  void createTraceEncoder();

  uint64_t instanceID;
  const OzraRuntimeModelInfo *modelInfo;
  OzraState *state;
  ArgMap args;
  TraceMode traceMode = TraceMode::None;
  std::unique_ptr<TraceEncoder> traceEncoder;
  bool debug = false;
  uint64_t stepCounter = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_RUNTIME_MODELINSTANCE_H
