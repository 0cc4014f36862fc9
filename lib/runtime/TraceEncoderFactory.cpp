//===- TraceEncoderFactory.cpp - The encoder of each trace mode -----------===//

#include "TraceEncoderFactory.h"
#include "support/Messages.h"
#include "vcd/VCDTraceEncoder.h"

#include <exception>
#include <new>

namespace drovn::ozra::runtime::impl {

namespace {

/// An encoder of type \p Encoder, writing the format \p formatName into the
/// file of \p suffix; null, with a warning, when it cannot be set up.
template <class Encoder>
std::unique_ptr<TraceEncoder> createFileEncoder(llvm::StringRef formatName,
                                                const std::string &suffix,
                                                const TraceEncoderContext &c) {
  try {
    return std::make_unique<Encoder>(c.modelInfo, c.state, c.tracePath(suffix),
                                     c.debug);
  } catch (const std::bad_alloc &) {
    fatalError(("Out of memory: unable to allocate the " + formatName +
                " trace encoder")
                   .str());
  } catch (const std::exception &e) {
    // The model still gets buffers to write and hand over; they are
    // discarded.
    printMessage(MessageLevel::Warning,
                 "Unable to set up " + formatName +
                     " tracing for instance ID " + llvm::Twine(c.instanceID) +
                     ": " + e.what() + ". No trace will be produced.");
  }
  return nullptr;
}

} // namespace

std::unique_ptr<TraceEncoder> createTraceEncoder(TraceMode mode,
                                                 const TraceEncoderContext &c) {
  if (!c.modelInfo->traceInfo) {
    if (mode != TraceMode::None)
      printMessage(MessageLevel::Warning,
                   "Tracing has been requested but model \"" + c.displayName +
                       "\" contains no instrumentation. No trace will be "
                       "produced.\n\t\tMake sure to compile the model with "
                       "tracing enabled and that it contains observed "
                       "signals.");
    return nullptr;
  }

  std::unique_ptr<TraceEncoder> encoder;
  switch (mode) {
  case TraceMode::None:
    break;
  case TraceMode::VCD:
    encoder = createFileEncoder<VCDTraceEncoder>("VCD", ".vcd", c);
    break;
  case TraceMode::FST:
    printMessage(MessageLevel::Error,
                 "FST tracing was requested but DROVN was not built with FST "
                 "support (DROVN_LIBFST_ENABLED=OFF).");
    break;
  }
  if (!encoder)
    encoder = std::make_unique<DummyTraceEncoder>(c.modelInfo, c.state);
  return encoder;
}

} // namespace drovn::ozra::runtime::impl
