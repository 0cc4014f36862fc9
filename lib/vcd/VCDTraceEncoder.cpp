//===- VCDTraceEncoder.cpp - Trace encoder writing VCD files --------------===//

#include "VCDTraceEncoder.h"
#include "trace/TraceScopeTree.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

namespace drovn::ozra::runtime::impl {

namespace {
/// Appends \p count spaces.
void indent(std::string &out, size_t count) { out.append(count, ' '); }
} // namespace

VCDTraceEncoder::VCDTraceEncoder(const OzraRuntimeModelInfo *modelInfo,
                                 OzraState *state,
                                 const std::filesystem::path &outFilePath,
                                 bool debug, const TraceChoice &choice)
    : TraceFileEncoder(modelInfo, state, outFilePath, debug, "VCD", choice,
                       WordEviction::WhileReading) {}

VCDTraceEncoder::~VCDTraceEncoder() = default;

bool VCDTraceEncoder::initialize(const OzraState *state) {
  initSignalTable();
  lastTimeLineEnd.reset();
  lastTimeLineSeen.reset();

  std::string &text = declarationText;
  text = "$version\n    ";
  text += VersionText;
  text += "\n$end\n$timescale ";
  text += TimeUnitText;
  text += " $end\n$scope module ";
  text += topScopeName(modelInfo()->modelName);
  text += " $end\n";

  createHierarchy();
  recordFormats = VCDRecordFormatTable(
      signalTable, [this](uint64_t tap) { return isWritten(tap); });

  // Without a window, or with one that is open already, the values at time
  // 0 follow the definitions; a window that opens later writes its first
  // time and the values then.
  bool valuesNow = writesInitialValues(state);
  text += "$upscope $end\n$enddefinitions $end\n";
  if (valuesNow)
    text += "#0\n";
  // A limit that the declarations (and the time line of time 0) pass gives
  // no file at all, not even an empty one.
  if (std::optional<uint64_t> limit = sizeLimit();
      limit && text.size() > *limit) {
    text = std::string();
    reportSizeLimitTooSmall();
    return false;
  }
  if (!openFile())
    return false;
  file().write(text.data(), text.size());
  if (valuesNow) {
    lastTimeLineEnd = file().size();
    lastTimeLineTime = 0;
    lastTimeLineSeen = 0;
  }
  text = std::string();
  if (valuesNow)
    writeInitialValues(state);

  // The worker assembles each buffer's text here; sized once for the worst
  // case, it never grows while the model runs. A window that opens inside
  // a buffer adds the lines of every written tap.
  size_t textSize = maxBufferTextSize(signalTable, bufferCapacity());
  if (hasWindow())
    for (uint64_t tap = 0; tap < signalTable.size(); ++tap)
      if (isWritten(tap))
        textSize += size_t(signalTable[tap].lineLength());
  workerOutBuffer.reserve(textSize);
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
  for (const TraceDeclaration &declaration : buildWrittenDeclarations()) {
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
    if (isWritten(tap))
      out = writeValueLine(out, signalTable[tap],
                           reinterpret_cast<const uint8_t *>(value));
  });
  text.setEnd(out);
  if (passesSizeLimit(text.size())) {
    stopAtSizeLimit();
    return;
  }
  file().write(text.data(), text.size());
}

bool VCDTraceEncoder::passesSizeLimit(uint64_t size) const {
  std::optional<uint64_t> limit = sizeLimit();
  return limit && size > *limit - file().size();
}

void VCDTraceEncoder::stopAtSizeLimit() {
  if (!lastTimeLineEnd) {
    reportSizeLimitTooSmall();
    return;
  }
  // The text after the last time line that fits went out with an earlier
  // buffer: a regular file is cut back to it, while a pipe keeps it, and
  // its reader then sees the file end with the last whole buffer that fit,
  // maybe inside a step.
  if (file().size() > *lastTimeLineEnd)
    (void)file().cutBackTo(*lastTimeLineEnd);
  reportSizeLimit(lastTimeLineTime, file().size());
}

char *VCDTraceEncoder::writeKeptValues(char *out,
                                       const TraceValueShadow &kept) const {
  for (uint64_t tap = 0; tap < kept.numTaps(); ++tap)
    if (kept.holds(tap))
      out = writeValueLine(
          out, signalTable[tap],
          reinterpret_cast<const uint8_t *>(kept.value(tap).data()));
  return out;
}

void VCDTraceEncoder::encode(TraceBuffer &buffer) {
  // After a failed write the file takes nothing more, and after the window
  // nothing is written: the text is not made.
  if (skipsBuffers())
    return;
  // The text buffer was sized for the worst case of a trace buffer, so the
  // lines go straight into it.
  bool malformed = false;
  auto writeKept = [this](char *out, const TraceValueShadow &kept) {
    return writeKeptValues(out, kept);
  };
  std::optional<VCDTextWindow> window;
  if (hasWindow())
    window.emplace(VCDTextWindow{this->window(), keptValues(), writeKept});
  // With a size limit, the loop notes the last time line that still fits.
  std::optional<VCDTextLimit> limit;
  if (std::optional<uint64_t> maxSize = sizeLimit()) {
    uint64_t room = std::min<uint64_t>(*maxSize - file().size(),
                                       workerOutBuffer.capacity());
    limit.emplace(VCDTextLimit{workerOutBuffer.data() + room, nullptr, 0,
                               lastTimeLineSeen});
  }
  char *start = workerOutBuffer.data();
  char *end = writeBufferText(
      start, buffer, recordFormats, workerStep, malformed, evictsWhileReading(),
      window ? &*window : nullptr, limit ? &*limit : nullptr);
  workerOutBuffer.setEnd(end);
  assert(workerOutBuffer.size() + ValueLineSlack <=
             workerOutBuffer.capacity() &&
         "buffer text exceeds its worst case");
  if (malformed)
    reportMalformedData();

  if (limit)
    lastTimeLineSeen = limit->timeBefore;
  if (limit && limit->lastTimeLineEnd) {
    lastTimeLineEnd = file().size() + uint64_t(limit->lastTimeLineEnd - start);
    lastTimeLineTime = limit->lastTime;
  }
  if (limit && passesSizeLimit(workerOutBuffer.size())) {
    // The text up to its last time line that fits, if it has one, ends the
    // file.
    if (limit->lastTimeLineEnd)
      file().write(start, size_t(limit->lastTimeLineEnd - start));
    workerOutBuffer.clear();
    stopAtSizeLimit();
    return;
  }
  if (workerOutBuffer.size())
    file().write(workerOutBuffer.data(), workerOutBuffer.size());
  workerOutBuffer.clear();
}

void VCDTraceEncoder::finalize(const OzraState *) {
  if (!file().isOpen())
    return;
  // A window that never opened leaves the definitions alone; the file
  // otherwise ends with the last time written.
  // After the size limit the file ends with its last time line already.
  if (!sizeLimitReached() && (!hasWindow() || window().lastTimeInside())) {
    char line[MaxTimeLineLength];
    char *end = writeTimeLine(line, endTime(readTimeWord()));
    if (passesSizeLimit(uint64_t(end - line)))
      stopAtSizeLimit();
    else
      file().write(line, size_t(end - line));
  }
  file().close();
}

} // namespace drovn::ozra::runtime::impl
