//===- VCDTraceEncoder.cpp - Trace encoder writing VCD files --------------===//

#include "VCDTraceEncoder.h"
#include "runtime/FatalError.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace drovn::ozra::runtime::impl {

namespace {

/// One name of a tap: which tap bears it and where it starts in the pool.
struct SignalNameRef {
  uint64_t tapIndex;
  uint64_t nameOffset;
};

/// Appends \p count spaces.
void indent(std::string &out, size_t count) { out.append(count, ' '); }

} // namespace

VCDTraceEncoder::VCDTraceEncoder(const OzraRuntimeModelInfo *modelInfo,
                                 OzraState *state,
                                 const std::filesystem::path &outFilePath,
                                 bool debug)
    : TraceEncoder(modelInfo, state, 4, debug), outFilePath(outFilePath) {
  // Where CLFLUSHOPT lets evictions overlap, writeBufferText evicts the
  // words as it reads them.
  encodeEvictsWords = lineEvictionOfProcessor() == LineEviction::FlushOpt;
}

VCDTraceEncoder::~VCDTraceEncoder() = default;

std::string VCDTraceEncoder::quotedPath() const {
  std::string quoted;
  appendQuotedPath(quoted, outFilePath.native());
  return quoted;
}

bool VCDTraceEncoder::initialize(const OzraState *state) {
  // The file is still open when an earlier call succeeded but no worker
  // could be started; this call then starts the file afresh.
  if (!outFile.open(outFilePath.native())) {
    writeMessageLine(stderr,
                     "[OzraRuntime] WARNING: Unable to open VCD trace file " +
                         quotedPath() +
                         " for writing. No trace will be produced.\n");
    return false;
  }
  if (debug)
    writeMessageLine(
        stdout, "[OzraRuntime] Created VCD trace file: " + quotedPath() + "\n");

  initSignalTable();
  recordFormats = VCDRecordFormatTable(signalTable);

  std::string &text = declarationText;
  text = "$version\n    Some cryptic OzraRuntime magic\n$end\n"
         "$timescale 1fs $end\n"
         "$scope module ";
  if (modelInfo->modelName)
    appendPrintableName(text, modelInfo->modelName);
  else
    text += "<NULL>";
  text += " $end\n";

  createHierarchy();

  static constexpr llvm::StringRef EndOfDefinitions =
      "$upscope $end\n$enddefinitions $end\n#0\n";
  text += EndOfDefinitions;
  outFile.write(text.data(), text.size());
  text = std::string();
  writeInitialValues(state);

  // The worker assembles each buffer's text here; sized once for the worst
  // case, it never grows while the model runs.
  workerOutBuffer.reserve(
      maxBufferTextSize(signalTable, activeBuffer.capacity));
  return true;
}

void VCDTraceEncoder::initSignalTable() {
  const OzraModelTraceInfo *traceInfo = modelInfo->traceInfo;
  uint64_t numTaps = traceInfo->numTraceTaps;
  signalTable.clear();
  signalTable.reserve(numTaps);
  for (uint64_t i = 0; i < numTaps; ++i)
    signalTable.emplace_back(i, traceInfo->traceTaps[i]);
}

void VCDTraceEncoder::createHierarchy() {
  const OzraModelTraceInfo *traceInfo = modelInfo->traceInfo;
  uint64_t numTaps = traceInfo->numTraceTaps;
  if (numTaps == 0)
    return;
  const char *pool = traceInfo->traceTapNames;

  // Collect the names tap by tap, in pool order.
  std::vector<SignalNameRef> names;
  names.reserve(numTaps);
  uint64_t tap = 0, offset = 0;
  uint64_t limit = traceInfo->traceTaps[0].nameEndOffset + 1;
  while (tap < numTaps) {
    names.push_back(SignalNameRef{tap, offset});
    offset += std::strlen(pool + offset) + 1;
    if (offset >= limit && ++tap < numTaps)
      limit = traceInfo->traceTaps[tap].nameEndOffset + 1;
  }

  // Byte-wise order (strcmp compares as unsigned char); equal names keep
  // their tap order. Names below one scope path then form one run.
  std::stable_sort(names.begin(), names.end(),
                   [pool](const SignalNameRef &a, const SignalNameRef &b) {
                     return std::strcmp(pool + a.nameOffset,
                                        pool + b.nameOffset) < 0;
                   });

  std::vector<llvm::StringRef> scopeStack;
  llvm::SmallVector<llvm::StringRef, 8> parts;
  std::string line;
  for (const SignalNameRef &ref : names) {
    llvm::StringRef name(pool + ref.nameOffset);
    parts.clear();
    name.split(parts, '/', -1, /*KeepEmpty=*/true);
    llvm::StringRef varName = parts.back();
    size_t numScopes = parts.size() - 1;

    size_t common = 0;
    while (common < numScopes && common < scopeStack.size() &&
           parts[common] == scopeStack[common])
      ++common;
    while (scopeStack.size() > common) {
      scopeStack.pop_back();
      indent(line, scopeStack.size() + 1);
      line += "$upscope $end\n";
    }
    while (scopeStack.size() < numScopes) {
      indent(line, scopeStack.size() + 1);
      line += "$scope module ";
      appendPrintableName(line, parts[scopeStack.size()]);
      line += " $end\n";
      scopeStack.push_back(parts[scopeStack.size()]);
    }

    const VCDSignalTableEntry &entry = signalTable[ref.tapIndex];
    indent(line, scopeStack.size() + 1);
    line += "$var wire ";
    line += std::to_string(entry.typeBits);
    line += ' ';
    line += entry.id.str();
    line += ' ';
    appendPrintableName(line, varName);
    line += " $end\n";
    declarationText += line;
    line.clear();
  }
  while (!scopeStack.empty()) {
    scopeStack.pop_back();
    indent(line, scopeStack.size() + 1);
    line += "$upscope $end\n";
  }
  declarationText += line;
}

void VCDTraceEncoder::writeInitialValues(const OzraState *state) {
  uint64_t total = 0;
  for (const VCDSignalTableEntry &entry : signalTable)
    total += entry.lineLength();
  VCDTextBuffer text;
  text.reserve(size_t(total) + ValueLineSlack);

  // A tap is expected to lie inside the storage. Should one not, only the
  // bytes inside are read and the rest of its value counts as zero.
  uint64_t storageSize = modelInfo->numStateBytes;
  std::vector<uint8_t> partial;
  char *out = text.data();
  for (const VCDSignalTableEntry &entry : signalTable) {
    uint64_t numBytes = entry.numValueBytes();
    uint64_t inside = entry.stateOffset >= storageSize
                          ? 0
                          : std::min(numBytes, storageSize - entry.stateOffset);
    const uint8_t *value = state->modelState + (inside ? entry.stateOffset : 0);
    if (inside < numBytes) {
      partial.assign(size_t(numBytes), 0);
      if (inside)
        std::memcpy(partial.data(), value, size_t(inside));
      value = partial.data();
    }
    out = writeValueLine(out, entry, value);
  }
  text.setEnd(out);
  outFile.write(text.data(), text.size());
}

void VCDTraceEncoder::startUpWorker() { workerStep = -1; }

void VCDTraceEncoder::encode(TraceBuffer &buffer) {
  // After a failed write the file takes nothing more; the text is not made.
  if (outFile.failed())
    return;
  // The text buffer was sized for the worst case of a trace buffer, so the
  // lines go straight into it.
  bool malformed = false;
  char *end = writeBufferText(workerOutBuffer.data(), buffer, recordFormats,
                              workerStep, malformed, encodeEvictsWords);
  workerOutBuffer.setEnd(end);
  assert(workerOutBuffer.size() + ValueLineSlack <=
             workerOutBuffer.capacity() &&
         "buffer text exceeds its worst case");
  if (malformed)
    reportMalformedData();

  if (workerOutBuffer.size())
    outFile.write(workerOutBuffer.data(), workerOutBuffer.size());
  workerOutBuffer.clear();
}

void VCDTraceEncoder::reportMalformedData() {
  if (malformedDataReported)
    return;
  malformedDataReported = true;
  writeMessageLine(stderr,
                   "[OzraRuntime] WARNING: Malformed trace data for VCD trace "
                   "file " +
                       quotedPath() + " was dropped.\n");
}

void VCDTraceEncoder::finalize(const OzraState *) {
  if (!outFile.isOpen())
    return;
  char line[MaxTimeLineLength];
  char *end = writeTimeLine(line, readTimeWord());
  outFile.write(line, size_t(end - line));
  outFile.close();
}

} // namespace drovn::ozra::runtime::impl
