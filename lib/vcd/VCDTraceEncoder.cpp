//===- VCDTraceEncoder.cpp - Trace encoder writing VCD files --------------===//

#include "VCDTraceEncoder.h"
#include "trace/TraceScopeTree.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace drovn::ozra::runtime::impl {

namespace {
/// Appends \p count spaces.
void indent(std::string &out, size_t count) { out.append(count, ' '); }
} // namespace

VCDTraceEncoder::VCDTraceEncoder(const OzraRuntimeModelInfo *modelInfo,
                                 OzraState *state,
                                 const std::filesystem::path &outFilePath,
                                 bool debug)
    : TraceFileEncoder(modelInfo, state, outFilePath, debug, "VCD",
                       WordEviction::WhileReading) {}

VCDTraceEncoder::~VCDTraceEncoder() = default;

bool VCDTraceEncoder::initialize(const OzraState *state) {
  if (!openFile())
    return false;

  initSignalTable();
  recordFormats = VCDRecordFormatTable(signalTable);

  std::string &text = declarationText;
  text = "$version\n    ";
  text += VersionText;
  text += "\n$end\n$timescale ";
  text += TimeUnitText;
  text += " $end\n$scope module ";
  text += topScopeName(modelInfo()->modelName);
  text += " $end\n";

  createHierarchy();

  static constexpr llvm::StringRef EndOfDefinitions =
      "$upscope $end\n$enddefinitions $end\n#0\n";
  text += EndOfDefinitions;
  file().write(text.data(), text.size());
  text = std::string();
  writeInitialValues(state);

  // The worker assembles each buffer's text here; sized once for the worst
  // case, it never grows while the model runs.
  workerOutBuffer.reserve(maxBufferTextSize(signalTable, bufferCapacity()));
  return true;
}

void VCDTraceEncoder::initSignalTable() {
  const OzraModelTraceInfo *traceInfo = modelInfo()->traceInfo;
  uint64_t numTaps = traceInfo->numTraceTaps;
  signalTable.clear();
  signalTable.reserve(numTaps);
  for (uint64_t i = 0; i < numTaps; ++i)
    signalTable.emplace_back(i, traceInfo->traceTaps[i]);
}

void VCDTraceEncoder::createHierarchy() {
  // Nested scopes are indented one space per level, below the model's.
  size_t depth = 1;
  std::string &text = declarationText;
  for (const TraceDeclaration &declaration :
       buildTraceDeclarations(*modelInfo()->traceInfo)) {
    switch (declaration.kind) {
    case TraceDeclaration::OpenScope:
      indent(text, depth++);
      text += "$scope module ";
      text += declaration.name;
      text += " $end\n";
      break;
    case TraceDeclaration::CloseScope:
      indent(text, --depth);
      text += "$upscope $end\n";
      break;
    case TraceDeclaration::Variable: {
      const VCDSignalTableEntry &entry = signalTable[declaration.tap];
      indent(text, depth);
      text += "$var wire ";
      text += std::to_string(entry.typeBits);
      text += ' ';
      text += entry.id.str();
      text += ' ';
      text += declaration.name;
      text += " $end\n";
      break;
    }
    }
  }
}

void VCDTraceEncoder::writeInitialValues(const OzraState *state) {
  uint64_t total = 0;
  for (const VCDSignalTableEntry &entry : signalTable)
    total += entry.lineLength();
  TextBuffer text;
  text.reserve(size_t(total) + ValueLineSlack);
  char *out = text.data();
  forEachInitialValue(state, [&](uint64_t tap, const uint64_t *value) {
    out = writeValueLine(out, signalTable[tap],
                         reinterpret_cast<const uint8_t *>(value));
  });
  text.setEnd(out);
  file().write(text.data(), text.size());
}

void VCDTraceEncoder::encode(TraceBuffer &buffer) {
  // After a failed write the file takes nothing more; the text is not made.
  if (file().failed())
    return;
  // The text buffer was sized for the worst case of a trace buffer, so the
  // lines go straight into it.
  bool malformed = false;
  char *end = writeBufferText(workerOutBuffer.data(), buffer, recordFormats,
                              workerStep, malformed, evictsWhileReading());
  workerOutBuffer.setEnd(end);
  assert(workerOutBuffer.size() + ValueLineSlack <=
             workerOutBuffer.capacity() &&
         "buffer text exceeds its worst case");
  if (malformed)
    reportMalformedData();

  if (workerOutBuffer.size())
    file().write(workerOutBuffer.data(), workerOutBuffer.size());
  workerOutBuffer.clear();
}

void VCDTraceEncoder::finalize(const OzraState *) {
  if (!file().isOpen())
    return;
  char line[MaxTimeLineLength];
  char *end = writeTimeLine(line, readTimeWord());
  file().write(line, size_t(end - line));
  file().close();
}

} // namespace drovn::ozra::runtime::impl
