//===- ModelInstance.cpp - The runtime object of one instance -------------===//

#include "ModelInstance.h"
#include "support/Messages.h"
#include "support/PrintOutput.h"

#include <atomic>
#include <cstring>

namespace drovn::ozra::runtime::impl {

/// Source of instance IDs: 0, 1, 2, ... in order of creation, never reused.
/// Advanced atomically, so instances may be created from several threads.
static std::atomic<uint64_t> instanceIDsGlobal{0};

// Runs before `allocateInstance` has stored the instance in `state->impl` or set the magic, so
// code called from here can't yet reach the instance through the state block.
ModelInstance::ModelInstance(const OzraRuntimeModelInfo *modelInfo,
                             const char *argString, OzraState *state)
    : instanceID(instanceIDsGlobal.fetch_add(1)), modelInfo(modelInfo),
      state(state) {
  // Comes first because it sets `debug`, `traceMode` and `args`, which the messages below and the
  // choice of encoder read.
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

// A null string leaves `args`, `debug` and `traceMode` as they were before the call.
void ModelInstance::parseArgs(const char *argString) {
  if (!argString)
    return;
  size_t length = std::strlen(argString);

  // Filled locally and moved into `args` only once parsing has returned, so an exception on the
  // way leaves the member untouched.
  ArgMap parsed;
  parseArgString(
      llvm::StringRef(argString, length), parsed,
      [](llvm::StringRef line) { writeLineAfterPrintOutput(stderr, line); });
  args = std::move(parsed);
  // The key's presence alone counts; a value given with it is ignored.
  if (args.count("debug"))
    debug = true;
  traceMode = traceModeOf(args);
  if (!debug)
    return;

  printMessage(MessageLevel::Progress, "Argument string for instance ID " +
                                           llvm::Twine(instanceID) + ": " +
                                           llvm::StringRef(argString, length));
  printMessage(MessageLevel::Progress, "Parsed argument(s):");
  for (const auto &[argKey, argValue] : args) {
    if (argValue)
      printMessage(MessageLevel::Progress,
                   "  " + argKey + " = \"" + *argValue + "\"");
    else
      printMessage(MessageLevel::Progress, "  " + argKey);
  }
}

// A `traceFile` argument with a value is used as it stands, without `suffix` or instance ID.
// Without a value it counts as not given, and a name in the current directory is built.
std::filesystem::path
ModelInstance::getTraceFilePath(const std::string &suffix) const {
  auto it = args.find("traceFile");
  if (it != args.end() && it->second)
    return std::filesystem::path(*it->second);

  std::string name = modelInfo->modelName ? modelInfo->modelName : "";
  // Separators would otherwise turn the name into a path with directories. Model "top/cpu core"
  // with ID 3 and suffix ".x" gives "top_cpu_core_3.x"; the ID keeps instances of one model in a
  // process apart.
  for (char &c : name)
    if (c == ' ' || c == '/' || c == '\\')
      c = '_';
  name += '_';
  name += std::to_string(instanceID);
  name += suffix;
  return std::filesystem::current_path() / name;
}

llvm::StringRef ModelInstance::displayName() const {
  return modelInfo->modelName ? llvm::StringRef(modelInfo->modelName)
                              : llvm::StringRef("<NULL>");
}

void ModelInstance::createTraceEncoder() {
  // The qualifier is needed: inside the class, the plain name finds this member function, which
  // hides the namespace's function.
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
    // The state block is still allocated here, since `deleteInstance` frees it only after this
    // destructor; the encoder must finish before it is destroyed.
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
  // `fatalError` doesn't return, so the encoder is non-null below.
  if (!traceEncoder)
    fatalError("swapTraceBuffer called on model without trace instrumentation");
  if (debug)
    printMessage(MessageLevel::Progress,
                 "Consuming trace buffer of size " +
                     llvm::Twine(state->traceBufferSize) + " for instance ID " +
                     llvm::Twine(instanceID));
  // The fill size comes from the state block, and the pointer returned goes unchanged to the
  // caller of `ozraRuntimeIR_swapTraceBuffer`.
  return traceEncoder->dispatch(state->traceBufferSize);
}

} // namespace drovn::ozra::runtime::impl
