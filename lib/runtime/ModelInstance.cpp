//===- ModelInstance.cpp - The runtime object of one instance -------------===//

#include "ModelInstance.h"
#include "support/Messages.h"

#include <exception>
#include <new>

namespace drovn::ozra::runtime::impl {

std::atomic<uint64_t> instanceIDsGlobal{0};

ModelInstance::ModelInstance(const OzraRuntimeModelInfo *modelInfo,
                             const char *argString, OzraState *state)
    : instanceID(instanceIDsGlobal.fetch_add(1)), modelInfo(modelInfo),
      state(state) {
  parseArgs(argString);

  bool instrumented = modelInfo->traceInfo != nullptr;
  if (debug) {
    printMessage(MessageLevel::Progress, "Created instance of model \"" +
                                             displayName() + "\" with ID " +
                                             llvm::Twine(instanceID));
    printMessage(MessageLevel::Progress,
                 "Model \"" + displayName() +
                     (instrumented
                          ? "\" has trace instrumentation."
                          : "\" does not have trace instrumentation."));
  }
  createTraceEncoder();
}

llvm::StringRef ModelInstance::displayName() const {
  return modelInfo->modelName ? llvm::StringRef(modelInfo->modelName)
                              : llvm::StringRef("<NULL>");
}

void ModelInstance::createTraceEncoder() {
  traceEncoder = impl::createTraceEncoder(
      traceMode,
      TraceEncoderContext{modelInfo, state, instanceID, debug, args,
                          displayName(), [this](const std::string &suffix) {
                            return getTraceFilePath(suffix);
                          }});
}

ModelInstance::~ModelInstance() {
  if (debug) {
    printMessage(MessageLevel::Progress,
                 "Deleting instance of model \"" + displayName() +
                     "\" with ID " + llvm::Twine(instanceID) + " after " +
                     llvm::Twine(stepCounter) + " step(s)");
  }
  if (traceEncoder) {
    traceEncoder->finish(state);
    traceEncoder.reset();
  }
  args.clear();
}

void ModelInstance::onInitialized(OzraState *state) {
  if (traceEncoder)
    traceEncoder->run(state);
  if (debug)
    printMessage(MessageLevel::Progress, "Instance with ID " +
                                             llvm::Twine(instanceID) +
                                             " initialized");
}

uint64_t *ModelInstance::swapTraceBuffer() {
  if (!traceEncoder)
    fatalError("swapTraceBuffer called on model without trace instrumentation");
  if (debug)
    printMessage(MessageLevel::Progress,
                 "Consuming trace buffer of size " +
                     llvm::Twine(state->traceBufferSize) + " for instance ID " +
                     llvm::Twine(instanceID));
  return traceEncoder->dispatch(state->traceBufferSize);
}

} // namespace drovn::ozra::runtime::impl
