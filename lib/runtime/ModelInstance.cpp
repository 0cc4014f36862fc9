//===- ModelInstance.cpp - The runtime object of one instance -------------===//

#include "ModelInstance.h"
#include "FatalError.h"
#include "vcd/VCDTraceEncoder.h"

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
    std::string line = "[OzraRuntime] Created instance of model \"";
    line += displayName();
    line += "\" with ID ";
    line += std::to_string(instanceID);
    line += '\n';
    writeMessageLine(stdout, line);

    line = "[OzraRuntime] Model \"";
    line += displayName();
    line += instrumented ? "\" has trace instrumentation.\n"
                         : "\" does not have trace instrumentation.\n";
    writeMessageLine(stdout, line);
  }
  createTraceEncoder();
}

llvm::StringRef ModelInstance::displayName() const {
  return modelInfo->modelName ? llvm::StringRef(modelInfo->modelName)
                              : llvm::StringRef("<NULL>");
}

void ModelInstance::createTraceEncoder() {
  if (!modelInfo->traceInfo) {
    if (traceMode == TraceMode::None)
      return;
    std::string line = "[OzraRuntime] WARNING: Tracing has been requested but "
                       "model \"";
    line += displayName();
    line += "\" contains no instrumentation. No trace will be produced.\n"
            "\t\tMake sure to compile the model with tracing enabled and that "
            "it contains observed signals.\n";
    writeMessageLine(stderr, line);
    return;
  }

  if (traceMode == TraceMode::VCD) {
    try {
      traceEncoder = std::make_unique<VCDTraceEncoder>(
          modelInfo, state, getTraceFilePath(".vcd"), debug);
      return;
    } catch (const std::bad_alloc &) {
      fatalError("Out of memory: unable to allocate the VCD trace encoder");
    } catch (const std::exception &e) {
      // The model still gets buffers to write and hand over; they are
      // discarded.
      std::string line = "[OzraRuntime] WARNING: Unable to set up VCD tracing "
                         "for instance ID ";
      line += std::to_string(instanceID);
      line += ": ";
      line += e.what();
      line += ". No trace will be produced.\n";
      writeMessageLine(stderr, line);
    }
  } else if (traceMode == TraceMode::FST) {
    writeMessageLine(stderr,
                     "[OzraRuntime] ERROR: FST tracing was requested but DROVN "
                     "was not built with FST support "
                     "(DROVN_LIBFST_ENABLED=OFF).\n");
  }
  traceEncoder = std::make_unique<DummyTraceEncoder>(modelInfo, state);
}

ModelInstance::~ModelInstance() {
  if (debug) {
    std::string line = "[OzraRuntime] Deleting instance of model \"";
    line += displayName();
    line += "\" with ID ";
    line += std::to_string(instanceID);
    line += " after ";
    line += std::to_string(stepCounter);
    line += " step(s)\n";
    writeMessageLine(stdout, line);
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
    writeMessageLine(stdout, "[OzraRuntime] Instance with ID " +
                                 std::to_string(instanceID) + " initialized\n");
}

uint64_t *ModelInstance::swapTraceBuffer() {
  if (!traceEncoder)
    fatalError("swapTraceBuffer called on model without trace instrumentation");
  if (debug)
    writeMessageLine(stdout, "[OzraRuntime] Consuming trace buffer of size " +
                                 std::to_string(state->traceBufferSize) +
                                 " for instance ID " +
                                 std::to_string(instanceID) + "\n");
  return traceEncoder->dispatch(state->traceBufferSize);
}

} // namespace drovn::ozra::runtime::impl
