//===- TraceEncoderFactory.cpp - The encoder of each trace mode -----------===//

#include "TraceEncoderFactory.h"
#include "TraceChoiceArgs.h"
#include "saif/SAIFTraceEncoder.h"
#include "support/Messages.h"
#include "support/PrintOutput.h"
#include "trace/TraceScopeTree.h"
#include "vcd/VCDTraceEncoder.h"

#include "llvm/ADT/StringExtras.h"
#if OZRA_HAVE_FST
#include "fst/FSTTraceEncoder.h"
#endif

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

namespace drovn::ozra::runtime::impl {

namespace {

/// An encoder of type \p Encoder, writing the format \p formatName into the
/// file of \p suffix; null, with a warning, when it cannot be set up.
/// \p settings are the format's own constructor arguments.
template <class Encoder, class... Settings>
std::unique_ptr<TraceEncoder>
createFileEncoder(llvm::StringRef formatName, const std::string &suffix,
                  const TraceEncoderContext &c, const Settings &...settings) {
  // A file encoder reads every tap and name of the description; a model
  // that has taps but lacks either array cannot be traced.
  const OzraModelTraceInfo &traceInfo = *c.modelInfo->traceInfo;
  if (traceInfo.numTraceTaps != 0 &&
      (!traceInfo.traceTaps || !traceInfo.traceTapNames))
    fatalError("Trace tap array or names pool pointer is null");
  try {
    return std::make_unique<Encoder>(c.modelInfo, c.state, c.tracePath(suffix),
                                     c.debug, settings...);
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

/// A number of seconds of wall-clock time: a non-negative decimal number of
/// at most a year (so that the nanoseconds cannot overflow); none when
/// \p text is not one.
std::optional<std::chrono::nanoseconds> parseSeconds(llvm::StringRef text) {
  constexpr double MaxSeconds = 366.0 * 24 * 3600;
  double seconds = 0;
  if (text.empty() || !llvm::isDigit(text.front()) ||
      text.getAsDouble(seconds) || seconds > MaxSeconds)
    return std::nullopt;
  return std::chrono::nanoseconds(int64_t(seconds * 1e9));
}

/// The value of the argument at \p it as text: empty for a key without one.
llvm::StringRef valueText(const ArgMap::const_iterator &it) {
  return it->second ? llvm::StringRef(*it->second) : llvm::StringRef();
}

/// Reads the seconds of \p key, when given, into \p out. Returns false,
/// with \p bad set to the value as text, when it cannot be read.
bool readSecondsKey(const ArgMap &args, llvm::StringRef key,
                    std::chrono::nanoseconds &out, llvm::StringRef &bad) {
  auto it = args.find(key.str());
  if (it == args.end())
    return true;
  std::optional<std::chrono::nanoseconds> seconds;
  if (it->second)
    seconds = parseSeconds(valueText(it));
  if (!seconds) {
    bad = valueText(it);
    return false;
  }
  out = *seconds;
  return true;
}

#if OZRA_HAVE_FST
/// Sets the block size of \p options from "fstBlockSize", the bytes of
/// value changes gathered before a block is written: a positive decimal
/// number, taken to the nearest of its bounds when outside them (with a
/// warning); anything else is reported and the default kept.
void readFSTBlockSize(const ArgMap &args, FSTTraceOptions &options) {
  auto it = args.find("fstBlockSize");
  if (it == args.end())
    return;
  uint64_t size = 0;
  if (!it->second || valueText(it).getAsInteger(10, size) || size == 0) {
    printMessage(MessageLevel::Warning,
                 "Invalid value \"" + valueText(it) +
                     "\" for fstBlockSize, which takes a positive number of "
                     "bytes. Using the default of " +
                     llvm::Twine(options.writer.blockThreshold) + ".");
    return;
  }
  uint64_t bounded = std::clamp(size, FSTTraceOptions::MinBlockThreshold,
                                FSTTraceOptions::MaxBlockThreshold);
  if (bounded != size)
    printMessage(MessageLevel::Warning,
                 "Value \"" + valueText(it) +
                     "\" for fstBlockSize is out of its range of " +
                     llvm::Twine(FSTTraceOptions::MinBlockThreshold) + " to " +
                     llvm::Twine(FSTTraceOptions::MaxBlockThreshold) +
                     " bytes. Using " + llvm::Twine(bounded) + ".");
  options.writer.blockThreshold = bounded;
}

/// Sets the chain compression of \p options that "fstChains" forces ("lz4",
/// "zlib" or "none", for tests and measurements of every compression in one
/// build); anything else is reported and the build's default kept.
void readFSTChains(const ArgMap &args, FSTTraceOptions &options) {
  auto it = args.find("fstChains");
  if (it == args.end())
    return;
  if (std::optional<FSTChainCompression> forced =
          FSTCompressor::named(valueText(it))) {
    options.writer.compression = *forced;
    return;
  }
  printMessage(MessageLevel::Warning,
               "Invalid value \"" + valueText(it) +
                   "\" for fstChains, which takes lz4, zlib or none. Chains "
                   "are " +
                   FSTCompressor::describe(options.writer.compression) + ".");
}

/// The FST trace's settings from the runtime arguments: "fstBlockSize",
/// "fstFlushInterval", the seconds of wall-clock time after which a block
/// is written though not full (a non-negative decimal number, 0 for only
/// when full; anything else is reported and the default kept), and
/// "fstChains".
FSTTraceOptions fstOptions(const ArgMap &args) {
  FSTTraceOptions options;
  readFSTBlockSize(args, options);
  llvm::StringRef bad;
  if (!readSecondsKey(args, "fstFlushInterval", options.flushInterval, bad))
    printMessage(
        MessageLevel::Warning,
        "Invalid value \"" + bad +
            "\" for fstFlushInterval, which takes a number of seconds "
            "(0: only when a block is full). Using the default of " +
            llvm::Twine(FSTTraceOptions::DefaultFlushInterval.count()) + ".");
  readFSTChains(args, options);
  return options;
}
#endif

/// The SAIF writer's settings from the runtime arguments: "saifInterval",
/// the seconds of wall-clock time between two writes of the file (a
/// non-negative decimal number, 0 for only at the end; anything else is
/// reported and the default kept).
SAIFOptions saifOptions(const ArgMap &args) {
  SAIFOptions options;
  llvm::StringRef bad;
  if (readSecondsKey(args, "saifInterval", options.interval, bad))
    return options;
  printMessage(MessageLevel::Warning,
               "Invalid value \"" + bad +
                   "\" for saifInterval, which takes a number of seconds (0: "
                   "only at the end). Using the default of 60.");
  return options;
}

/// The number of taps of \p traceInfo with at least one name that
/// \p selection selects.
uint64_t countSelectedTaps(const OzraModelTraceInfo &traceInfo,
                           const TraceSignalSelection &selection) {
  std::vector<bool> selected(traceInfo.numTraceTaps, false);
  uint64_t count = 0;
  for (const TraceDeclaration &d :
       buildTraceDeclarations(traceInfo, &selection))
    if (d.kind == TraceDeclaration::Variable && !selected[d.tap]) {
      selected[d.tap] = true;
      ++count;
    }
  return count;
}

/// What the trace of the instance holds, from its arguments; none, with a
/// warning, when that is nothing: a window that ends before it starts, or a
/// selection of no signal. With "debug" and a choice, one line says what
/// will be written.
std::optional<TraceChoice> chooseTrace(const TraceEncoderContext &c) {
  TraceChoice choice = readTraceChoice(
      c.args, c.modelInfo->modelName ? c.modelInfo->modelName : "",
      [](llvm::StringRef line) { writeLineAfterPrintOutput(stderr, line); });
  if (choice.isEverything())
    return choice;
  if (choice.windowStart && choice.windowEnd &&
      *choice.windowStart > *choice.windowEnd) {
    printMessage(
        MessageLevel::Warning,
        "The trace window of instance ID " + llvm::Twine(c.instanceID) +
            " ends at " + llvm::Twine(*choice.windowEnd) +
            " fs, before it starts at " + llvm::Twine(*choice.windowStart) +
            " fs. No trace will be produced.");
    return std::nullopt;
  }
  const OzraModelTraceInfo &traceInfo = *c.modelInfo->traceInfo;
  uint64_t numSelected = countSelectedTaps(traceInfo, choice.signals);
  if (numSelected == 0) {
    printMessage(MessageLevel::Warning,
                 "traceScope, traceExclude and traceDepth select none of the " +
                     llvm::Twine(traceInfo.numTraceTaps) +
                     " signals of model \"" + c.displayName +
                     "\". No trace will be produced.");
    return std::nullopt;
  }
  if (c.debug) {
    std::string line = "Trace of instance ID " + std::to_string(c.instanceID) +
                       ": " + std::to_string(numSelected) + " of " +
                       std::to_string(traceInfo.numTraceTaps) +
                       " signals, from ";
    line += choice.windowStart ? std::to_string(*choice.windowStart) + " fs"
                               : std::string("the start");
    line += " to ";
    line += choice.windowEnd ? std::to_string(*choice.windowEnd) + " fs"
                             : std::string("the end");
    line += choice.maxFileSize
                ? ", at most " + std::to_string(*choice.maxFileSize) + " bytes"
                : std::string(", no size limit");
    printMessage(MessageLevel::Progress, line);
  }
  return choice;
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
  std::optional<TraceChoice> choice;
  if (mode != TraceMode::None)
    choice = chooseTrace(c);
  if (!choice)
    mode = TraceMode::None;
  switch (mode) {
  case TraceMode::None:
    break;
  case TraceMode::VCD:
    encoder = createFileEncoder<VCDTraceEncoder>("VCD", ".vcd", c, *choice);
    break;
  case TraceMode::FST:
#if OZRA_HAVE_FST
    encoder = createFileEncoder<FSTTraceEncoder>("FST", ".fst", c, *choice,
                                                 fstOptions(c.args));
#else
    printMessage(MessageLevel::Error,
                 "FST tracing was requested but DROVN was not built with FST "
                 "support (DROVN_LIBFST_ENABLED=OFF).");
#endif
    break;
  case TraceMode::SAIF:
    encoder = createFileEncoder<SAIFTraceEncoder>("SAIF", ".saif", c, *choice,
                                                  saifOptions(c.args));
    break;
  }
  if (!encoder)
    encoder = std::make_unique<DummyTraceEncoder>(c.modelInfo, c.state);
  return encoder;
}

} // namespace drovn::ozra::runtime::impl
