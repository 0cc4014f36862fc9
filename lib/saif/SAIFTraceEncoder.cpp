//===- SAIFTraceEncoder.cpp - Trace encoder writing SAIF files ------------===//

#include "SAIFTraceEncoder.h"
#include "support/Messages.h"
#include "trace/TraceRecords.h"
#include "trace/TraceScopeTree.h"

#include <ctime>

namespace drovn::ozra::runtime::impl {

namespace {

/// The wall-clock time now, as "Fri Dec 25 12:00:00 2026".
std::string currentDate() {
  std::time_t now = std::time(nullptr);
  std::tm local;
  char text[64];
  if (!localtime_r(&now, &local) ||
      !std::strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y", &local))
    return std::string();
  return text;
}

} // namespace

/// Records before the window set the values only: the window's opening
/// starts the counts afresh. Records after it are not read.
class SAIFTraceEncoder::WindowedActivity {
public:
  explicit WindowedActivity(SAIFTraceEncoder &encoder) : encoder(encoder) {}

  void openTime(uint64_t time) {
    bool wasInside = encoder.activityWindow.phase() == TraceWindow::Inside;
    if (encoder.activityWindow.reach(time)) {
      encoder.traceStart = time;
      encoder.activity.restart(time);
    } else if (wasInside &&
               encoder.activityWindow.phase() == TraceWindow::Inside) {
      encoder.activity.openTime(time);
    }
  }
  bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    if (encoder.activityWindow.phase() == TraceWindow::After) {
      pos = size;
      return true;
    }
    return encoder.activity.recordRun(words, pos, runEnd, size);
  }
  void afterRecords() {}

private:
  SAIFTraceEncoder &encoder;
};

SAIFTraceEncoder::SAIFTraceEncoder(const OzraRuntimeModelInfo *modelInfo,
                                   OzraState *state,
                                   const std::filesystem::path &outFilePath,
                                   bool debug, const TraceChoice &choice,
                                   const SAIFOptions &options)
    : TraceFileEncoder(modelInfo, state, outFilePath, debug, "SAIF", choice,
                       WordEviction::WhileReading),
      evictWords(evictsWhileReading()), options(options),
      activityWindow(choice.windowStart, choice.windowEnd),
      replacer(outFilePath.native(), "SAIF") {}

SAIFTraceEncoder::~SAIFTraceEncoder() = default;

bool SAIFTraceEncoder::initialize(const OzraState *state) {
  // The file is written only later; whether it can be is known now.
  if (!replacer.checkWritable()) {
    printMessage(MessageLevel::Warning,
                 "Unable to open SAIF trace file " + quotedPath() +
                     " for writing. No trace will be produced.");
    return false;
  }
  if (debugEnabled())
    printMessage(MessageLevel::Progress,
                 "Created SAIF trace file: " + quotedPath());

  const OzraModelTraceInfo &traceInfo = *modelInfo()->traceInfo;
  activity = SAIFActivity(traceInfo);
  forEachInitialValue(state, [this](uint64_t tap, const uint64_t *value) {
    activity.setValue(tap, value);
  });
  const TraceChoice &choice = traceChoice();
  activityWindow = TraceWindow(choice.windowStart, choice.windowEnd);
  traceStart = 0;
  // A window open at the initial time starts the trace with the values at
  // time 0, as a trace without one does.
  if (activityWindow.reach(readTimeWord()))
    activity.restart(0);

  std::string top = topScopeName(modelInfo()->modelName);
  SAIFHeader header{top, currentDate(), "DROVN", "OzraRuntime",
                    VersionText.str()};
  text = SAIFText(header, top, buildWrittenDeclarations(), activity);
  nextWrite = std::chrono::steady_clock::now() + options.interval;
  initialized = true;
  return true;
}

void SAIFTraceEncoder::encode(TraceBuffer &buffer) {
  WindowedActivity records(*this);
  activity.beginBuffer(buffer.words.get(), evictWords);
  bool wellFormed = walkTraceBuffer(buffer, workerStep, records).wellFormed;
  // The words that no run read (after the window, or a malformed record)
  // leave the caches too.
  activity.endBuffer(buffer.size);
  if (!wellFormed)
    reportMalformedData();
  if (options.interval.count() == 0 || replacer.failed())
    return;
  // One look at the clock per buffer.
  auto now = std::chrono::steady_clock::now();
  if (now < nextWrite)
    return;
  nextWrite = now + options.interval;
  writeFile(traceEnd(activity.currentTime()));
}

uint64_t SAIFTraceEncoder::traceEnd(uint64_t time) const {
  const TraceChoice &choice = traceChoice();
  switch (activityWindow.phase()) {
  case TraceWindow::Before:
    return traceStart;
  case TraceWindow::Inside:
    return choice.windowEnd && time > *choice.windowEnd ? *choice.windowEnd
                                                        : time;
  case TraceWindow::After:
    return *choice.windowEnd;
  }
  return time;
}

void SAIFTraceEncoder::writeFile(uint64_t end) {
  // Before the window the counts are of no use: the file has none.
  if (activityWindow.phase() == TraceWindow::Before)
    activity.restart(traceStart);
  text.write(fileText, activity, traceStart, end);
  replacer.replace(fileText);
}

void SAIFTraceEncoder::finalize(const OzraState *) {
  if (!initialized)
    return;
  initialized = false;
  uint64_t time = readTimeWord();
  if (activity.currentTime() > time)
    time = activity.currentTime();
  writeFile(traceEnd(time));
}

} // namespace drovn::ozra::runtime::impl
