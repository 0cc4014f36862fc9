//===- EncoderFuzzing.cpp - Random models and runs for encoder fuzzers ----===//

#include "EncoderFuzzing.h"

#include "ValueBits.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Builds a random traced model from fuzz input, drives the tracing runtime through its C
// interface, and notes what the trace must then contain. setUpProcess has to come first, since it
// opens the capture file and picks the trace path; runInput then lays out the model, starts the
// capture, allocates an instance, lets Driver fill and hand over buffers, and deletes the
// instance. Driver writes its expectations into RunResult as it goes, so a caller can compare them
// and expectedDeclarations with the file at tracePath. The standard error state is global and
// shared with the abort handler, so runs must not overlap.
extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void *fd);

namespace encoder_fuzz {

//===----------------------------------------------------------------------===//
// Standard error of the run
//===----------------------------------------------------------------------===//

int savedStderr = -1;
std::string tracePath;
/// The first words of every failure report.
std::string failureText;
/// In-memory file that receives standard error during a run.
int stderrCapture = -1;
// Read and cleared by the abort handler, hence the volatile sig_atomic_t. It is 1 only while
// descriptor 2 points at the capture file.
volatile sig_atomic_t capturing = 0;
// The handler that was in place before onAbort; filled by installAbortHandler and put back when an
// abort arrives.
struct sigaction previousAbortAction;

// The flush comes before the switch, so that text still buffered by stdio lands in the capture
// file and not on the real standard error.
void restoreStderr() {
  std::fflush(stderr);
  dup2(savedStderr, STDERR_FILENO);
  capturing = 0;
}

/// An internal error of the library ends the process with abort; what it
/// printed would stay in the capture file, so it is copied out first.
void onAbort(int signal, siginfo_t *info, void *context) {
  if (capturing) {
    capturing = 0;
    // Descriptor 2 must leave the capture file before the copy starts; otherwise the loop would
    // append to the file it is reading and feed on its own output.
    dup2(savedStderr, STDERR_FILENO);
    char chunk[4096];
    off_t at = 0;
    ssize_t n;
    // Reading at an explicit offset leaves the file position alone. Output longer than one chunk
    // takes several rounds, and the loop ends at the end of the file, on a read error or on a
    // failed write.
    while ((n = pread(stderrCapture, chunk, sizeof(chunk), at)) > 0) {
      if (write(STDERR_FILENO, chunk, static_cast<size_t>(n)) < 0)
        break;
      at += n;
    }
  }
  // The earlier action goes back first, so that a further abort reaches it directly. It is then
  // called in the form its flags ask for. With a default or ignored action there is no function to
  // call, so the signal is raised again; it is blocked while this handler runs and takes effect
  // under the restored action once the handler returns.
  sigaction(SIGABRT, &previousAbortAction, nullptr);
  if (previousAbortAction.sa_flags & SA_SIGINFO)
    previousAbortAction.sa_sigaction(signal, info, context);
  else if (previousAbortAction.sa_handler != SIG_DFL &&
           previousAbortAction.sa_handler != SIG_IGN)
    previousAbortAction.sa_handler(signal);
  else
    raise(signal);
}

// Points descriptor 2 at an emptied capture file. The flush first sends older buffered text to the
// real standard error, so that it does not count as output of this run.
void startCapture() {
  std::fflush(stderr);
  // Truncating does not move the file position, so the rewind is needed too: without it, the next
  // write would start at the old offset and leave a gap of zero bytes before the text.
  if (ftruncate(stderrCapture, 0) != 0 ||
      lseek(stderrCapture, 0, SEEK_SET) != 0 ||
      dup2(stderrCapture, STDERR_FILENO) < 0) {
    std::perror("capturing standard error");
    std::abort();
  }
  // Set last, so that an abort from the failure branch above does not make the handler copy a
  // capture that never began.
  capturing = 1;
}

// Switches standard error back and returns what the run printed, or an empty string if it printed
// nothing.
std::string endCapture() {
  restoreStderr();
  // After dup2, descriptor 2 and stderrCapture share one file position, so the current position is
  // the number of bytes written since startCapture rewound it.
  off_t end = lseek(stderrCapture, 0, SEEK_CUR);
  std::string text(static_cast<size_t>(end), '\0');
  if (end > 0 && pread(stderrCapture, text.data(), text.size(), 0) != end) {
    std::perror("reading captured standard error");
    std::abort();
  }
  return text;
}

void setUpProcess(const std::string &name, const std::string &suffix,
                  const std::string &failurePrefix) {
  struct stat shm;
  std::string dir = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) &&
                            access("/dev/shm", W_OK) == 0
                        ? "/dev/shm"
                        : "/tmp";
  // The process id keeps fuzzers running side by side from writing to the same trace file.
  tracePath = dir + "/ozra-" + name + "-encoder-fuzz-" +
              std::to_string(getpid()) + suffix;
  failureText = failurePrefix;
  savedStderr = dup(STDERR_FILENO);
  stderrCapture = memfd_create(("ozra-" + name + "-fuzz-stderr").c_str(), 0);
  if (savedStderr < 0 || stderrCapture < 0) {
    std::perror("setting up the capture of standard error");
    std::abort();
  }
  // Sanitizer reports go to the real standard error even during a run.
  if (__sanitizer_set_report_fd)
    __sanitizer_set_report_fd(
        reinterpret_cast<void *>(static_cast<intptr_t>(savedStderr)));
  // std::abort runs no exit handlers, so this removal belongs to a normal exit; runInput also
  // removes the file before a new run.
  std::atexit([] { unlink(tracePath.c_str()); });
}

//===----------------------------------------------------------------------===//
// Text helpers
//===----------------------------------------------------------------------===//

std::string escaped(const std::string &text) {
  // Backslash and quote are turned into hex as well, so the quoted result can be read back without
  // ambiguity: a newline becomes \x0a and a quote \x22.
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string codeOf(uint64_t index) {
  std::string code;
  // The body runs at least once, so index 0 gives "!" and not an empty code. Index 93 gives "~";
  // index 94 leaves remainder 0 and quotient 1, which gives the two characters !".
  do {
    code += static_cast<char>(index % 94 + 33);
    index /= 94;
  } while (index);
  return code;
}

// Spaces become underscores, and control bytes and bytes from 0x7f up are dropped. Different names
// can therefore print alike: "a b" and "a_b" both give a_b, and a name made only of dropped bytes
// gives <EMPTY>.
std::string printableName(const std::string &raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c == ' ')
      out += '_';
    else if (c >= 0x21 && c <= 0x7e)
      out += static_cast<char>(c);
  }
  return out.empty() ? "<EMPTY>" : out;
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Adjacent spaces give an empty field between them, so "a  b" has three fields, and an empty text
// has one empty field. A stray space in a trace line thus shows up in the result.
std::vector<std::string> splitFields(const std::string &text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(' ', start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      return fields;
    start = end + 1;
  }
}

//===----------------------------------------------------------------------===//
// The model
//===----------------------------------------------------------------------===//

std::string Model::describe() const {
  std::string text =
      "model name: " + (hasName ? "\"" + escaped(name) + "\"" : "null") +
      "\nstorage bytes: " + std::to_string(numStateBytes) +
      "\ncapacity: " + std::to_string(capacity) + "\n";
  for (size_t i = 0; i < taps.size(); ++i) {
    text += "tap " + std::to_string(i) + ": " + std::to_string(taps[i].bits) +
            " bits at " + std::to_string(taps[i].stateOffset) + ", name end " +
            std::to_string(tapBlock[i].nameEndOffset) + ",";
    for (const std::string &n : taps[i].names)
      text += " \"" + escaped(n) + "\"";
    text += "\n";
  }
  return text;
}

// Joins up to six pieces, after reusing an earlier name or its scope in about a fifth of the cases
// once there are earlier names. The result may be empty, but it holds no zero byte, which would
// end the name early in the pool.
std::string makeName(FuzzedDataProvider &data,
                     const std::vector<std::string> &earlier) {
  static const char *const Pieces[] = {
      "a",    "b",    "B",    "x",      "core",    "sub",     "/",
      "/",    "/",    "/",    " ",      "_",       "0",       ".",
      "a b",  "$end", "\t",   "\n",     "#",       "\x7f",    "!",
      "\x80", "\xff", "\xe9", "my reg", "data in", "p/q/r/s/"};
  int mode = data.ConsumeIntegralInRange<int>(0, 9);
  std::string name;
  if (!earlier.empty() && mode <= 1) {
    const std::string &other =
        earlier[data.ConsumeIntegralInRange<size_t>(0, earlier.size() - 1)];
    if (mode == 0)
      return other; // the same name on another tap
    // A name in a scope that an earlier name opened.
    size_t slash = other.rfind('/');
    if (slash != std::string::npos)
      name = other.substr(0, slash + 1);
  }
  int numPieces = data.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < numPieces; ++i) {
    // The range includes one value past the last piece; that extra value stands for a single
    // random byte from 1 to 255.
    int piece = data.ConsumeIntegralInRange<int>(0, int(std::size(Pieces)));
    if (piece == int(std::size(Pieces)))
      name += static_cast<char>(data.ConsumeIntegralInRange<int>(1, 255));
    else
      name += Pieces[piece];
  }
  return name;
}

// Favours widths around the places where the number of bytes or 64-bit words changes: 56 to 72
// spans one and two words, 120 to 136 two and three. Width 0, a tap without value words, is
// possible too.
uint32_t pickBits(FuzzedDataProvider &data) {
  switch (data.ConsumeIntegralInRange<int>(0, 4)) {
  case 0:
    return data.ConsumeIntegralInRange<uint32_t>(0, 3);
  case 1:
    return data.ConsumeIntegralInRange<uint32_t>(0, 16);
  case 2:
    return data.ConsumeIntegralInRange<uint32_t>(56, 72);
  case 3:
    return data.ConsumeIntegralInRange<uint32_t>(120, 136);
  default:
    return data.ConsumeIntegralInRange<uint32_t>(0, MaxBits);
  }
}

// Fills the model in dependent steps: taps and names first, then the storage size that holds the
// widest value, then offsets within that storage, the buffer capacity, and last the records the
// runtime reads.
void buildModel(FuzzedDataProvider &data, Model &model) {
  size_t numTaps;
  switch (data.ConsumeIntegralInRange<int>(0, 7)) {
  case 0:
    numTaps = data.ConsumeIntegralInRange<size_t>(0, ManyTaps);
    break;
  case 1:
  case 2:
  case 3:
    numTaps = data.ConsumeIntegralInRange<size_t>(0, MaxTaps);
    break;
  default:
    numTaps = data.ConsumeIntegralInRange<size_t>(0, 6);
    break;
  }
  std::vector<std::string> allNames;
  // maxRecordWords starts at 1, so the default capacity below is at least one word even for a
  // model without taps.
  uint64_t maxValueBytes = 0, maxRecordWords = 1;
  for (size_t i = 0; i < numTaps; ++i) {
    TapDesc tap;
    tap.bits = pickBits(data);
    size_t numNames = data.ConsumeIntegralInRange<int>(0, 5) == 0
                          ? data.ConsumeIntegralInRange<size_t>(2, 3)
                          : 1;
    for (size_t k = 0; k < numNames; ++k) {
      tap.names.push_back(makeName(data, allNames));
      allNames.push_back(tap.names.back());
    }
    maxValueBytes = std::max<uint64_t>(maxValueBytes, (tap.bits + 7) / 8);
    maxRecordWords = std::max(maxRecordWords, tap.recordWords());
    model.taps.push_back(std::move(tap));
  }

  model.hasName = data.ConsumeIntegralInRange<int>(0, 7) != 0;
  if (model.hasName) {
    model.name = makeName(data, {});
    model.nameBlock.reset(new char[model.name.size() + 1]);
    std::memcpy(model.nameBlock.get(), model.name.c_str(),
                model.name.size() + 1);
  }

  // At least eight bytes, because Driver writes the time word at the start of the storage. As the
  // size is also at least the widest value, the subtraction below cannot wrap: a 65-bit tap takes
  // 9 bytes, so in 12 bytes its offset is 0 to 3. Taps may overlap each other and the time word.
  model.numStateBytes = std::max<uint64_t>(8, maxValueBytes) +
                        data.ConsumeIntegralInRange<uint64_t>(0, 64);
  for (TapDesc &tap : model.taps)
    tap.stateOffset = data.ConsumeIntegralInRange<uint64_t>(
        0, model.numStateBytes - (tap.bits + 7) / 8);

  switch (data.ConsumeIntegralInRange<int>(0, 4)) {
  case 0: // Wide taps may not fit at all.
    model.capacity = data.ConsumeIntegralInRange<uint64_t>(0, 8);
    break;
  case 1:
    model.capacity = data.ConsumeIntegralInRange<uint64_t>(1, 300);
    break;
  default: // Room for the widest record and a few more words.
    model.capacity =
        maxRecordWords + data.ConsumeIntegralInRange<uint64_t>(0, 24);
    break;
  }

  // The names pool, tap by tap. Each tap's name end offset is any value for
  // which the walk over the pool still gives the tap exactly its names.
  std::string pool;
  model.tapBlock.reset(new OzraTraceTap[numTaps]);
  for (size_t i = 0; i < numTaps; ++i) {
    TapDesc &tap = model.taps[i];
    // Pool offsets of the terminators after the last two names of this tap. For a first tap named
    // "a" and "bc" the pool is a, 0, b, c, 0, so beforeLast is 1 and last is 4, and the name end
    // offset may be 2, 3 or 4.
    uint64_t beforeLast = 0, last = 0;
    for (const std::string &n : tap.names) {
      beforeLast = last;
      pool += n;
      last = pool.size();
      pool += '\0';
    }
    uint64_t end = last;
    if (data.ConsumeIntegralInRange<int>(0, 3) == 0) {
      if (tap.names.size() == 1)
        end = data.ConsumeBool()
                  ? data.ConsumeIntegralInRange<uint64_t>(0, last)
                  : ~uint64_t(0); // the limit wraps around to 0
      else
        end = data.ConsumeIntegralInRange<uint64_t>(beforeLast + 1, last);
    }
    OzraTraceTap &record = model.tapBlock[i];
    std::memset(&record, 0, sizeof(record));
    record.stateOffset = tap.stateOffset;
    record.nameEndOffset = end;
    record.typeBits = tap.bits;
    // Random padding, so that a runtime that let it influence the result would be noticed.
    record.padding = data.ConsumeIntegral<uint32_t>();
  }
  // The block is exactly as long as the pool, which lets a sanitizer see a read past the last
  // terminator.
  model.poolBlock.reset(new char[pool.size()]);
  if (!pool.empty())
    std::memcpy(model.poolBlock.get(), pool.data(), pool.size());

  // These records hold plain pointers into blocks that the model owns, so the model has to outlive
  // the instance allocated from it.
  model.trace = std::make_unique<OzraModelTraceInfo>();
  model.trace->numTraceTaps = numTaps;
  model.trace->traceTaps = model.tapBlock.get();
  model.trace->traceTapNames = model.poolBlock.get();
  model.trace->traceBufferCapacity = model.capacity;
  model.info = std::make_unique<OzraRuntimeModelInfo>();
  model.info->apiVersion = OZRA_RUNTIME_API_VERSION;
  model.info->numStateBytes = model.numStateBytes;
  model.info->modelName = model.hasName ? model.nameBlock.get() : nullptr;
  model.info->traceInfo = model.trace.get();
}

std::string expectedDeclarations(const Model &model) {
  std::string text = "$scope module ";
  if (!model.hasName)
    text += "<NULL>";
  else
    text += printableName(model.name);
  text += " $end\n";

  struct NameRef {
    size_t tap;
    const std::string *name;
  };
  // Sorting brings all names with the same scope prefix together, so one pass opens each scope
  // once. The stable sort keeps equal names in tap order.
  std::vector<NameRef> refs;
  for (size_t i = 0; i < model.taps.size(); ++i)
    for (const std::string &n : model.taps[i].names)
      refs.push_back({i, &n});
  // std::string compares its bytes as unsigned values.
  std::stable_sort(
      refs.begin(), refs.end(),
      [](const NameRef &a, const NameRef &b) { return *a.name < *b.name; });

  // The raw names of the scopes now open below the model's scope. Comparing raw names keeps "a b"
  // and "a_b" apart as scopes although they print alike.
  std::vector<std::string> stack;
  for (const NameRef &ref : refs) {
    // Splits at slashes: "p/q/r" gives the scopes p and q and the variable r. A leading or doubled
    // slash gives an empty scope name, which prints as <EMPTY>.
    std::vector<std::string> parts = {""};
    for (char c : *ref.name) {
      if (c == '/')
        parts.emplace_back();
      else
        parts.back() += c;
    }
    std::string var = parts.back();
    parts.pop_back();
    // Keeps the scopes shared with the previous name, closes the others from the inside out, then
    // opens the missing ones. Going from "a/b/x" to "a/c/y" closes b and opens c while a stays
    // open.
    size_t common = 0;
    while (common < parts.size() && common < stack.size() &&
           parts[common] == stack[common])
      ++common;
    while (stack.size() > common) {
      stack.pop_back();
      text += std::string(stack.size() + 1, ' ') + "$upscope $end\n";
    }
    while (stack.size() < parts.size()) {
      text += std::string(stack.size() + 1, ' ') + "$scope module " +
              printableName(parts[stack.size()]) + " $end\n";
      stack.push_back(parts[stack.size()]);
    }
    text += std::string(stack.size() + 1, ' ') + "$var wire " +
            std::to_string(model.taps[ref.tap].bits) + " " + codeOf(ref.tap) +
            " " + printableName(var) + " $end\n";
  }
  while (!stack.empty()) {
    stack.pop_back();
    text += std::string(stack.size() + 1, ' ') + "$upscope $end\n";
  }
  return text + "$upscope $end\n$enddefinitions $end\n";
}

//===----------------------------------------------------------------------===//
// The run
//===----------------------------------------------------------------------===//

std::string describeEvent(const ValueEvent &event) {
  return "#" + std::to_string(event.time) + " code \"" + escaped(event.code) +
         "\" bits " + (event.bits.empty() ? "(none)" : event.bits);
}

namespace {
/// Drives the model as generated code would.
class Driver {
public:
  // The runtime's OzraState lies 32 bytes before the storage pointer. Driver reads and writes the
  // buffer fields there directly, as the instance's code would.
  Driver(FuzzedDataProvider &data, Bits &bits, const Model &model,
         uint8_t *storage, RunResult &result)
      : data(data), bits(bits), model(model), storage(storage),
        header(reinterpret_cast<OzraState *>(storage - 32)), result(result) {}

  void run();

private:
  void operations(bool malformedData, size_t maxCount);
  void initialize();
  // Cannot wrap, because appends follow a makeRoom for their words or are limited to the free
  // words, which keeps the buffer size at or below the capacity.
  uint64_t freeWords() const {
    return model.capacity - header->traceBufferSize;
  }
  // Does no bounds check; the caller must have made room first.
  void append(uint64_t word) {
    header->traceBuffer[header->traceBufferSize] = word;
    ++header->traceBufferSize;
  }
  // Hands the filled buffer to the runtime and continues in the one it returns. A bad record
  // spoils only its own buffer, so poisoned is cleared here.
  void swap() {
    header->traceBuffer = ozraRuntimeIR_swapTraceBuffer(storage);
    header->traceBufferSize = 0;
    poisoned = false;
    result.log += "swap\n";
  }
  /// Makes room for \p words words; false if a buffer cannot hold them.
  bool makeRoom(uint64_t words) {
    // Checked before the hand-over, since even an empty buffer would be too small. With capacity
    // 0, every request for a word fails here.
    if (words > model.capacity)
      return false;
    if (words > freeWords())
      swap();
    return true;
  }
  // A quarter of the words are all zeros, a quarter all ones and the rest random.
  uint64_t valueWord() {
    switch (bits.next() % 4) {
    case 0:
      return 0;
    case 1:
      return ~uint64_t(0);
    default:
      return bits.next();
    }
  }
  void record();
  void badTapIndex();
  void truncatedRecord();
  void step();

  FuzzedDataProvider &data;
  Bits &bits;
  const Model &model;
  uint8_t *storage;
  OzraState *header;
  RunResult &result;
  /// The model's time word.
  uint64_t time = 0;
  /// The trace runs: records and malformed data reach the file.
  bool traced = false;
  /// The time at which the trace places the records written now: 0 from
  /// the start of the trace to its first step.
  uint64_t traceTime = 0;
  /// A bad record is in the active buffer: what follows it is dropped.
  bool poisoned = false;
};

// Writes the tap index followed by the value words, and expects a matching event if the trace runs
// and the buffer is still good. The check of poisoned must come after makeRoom, which may have
// switched to a fresh buffer.
void Driver::record() {
  if (model.taps.empty())
    return;
  size_t tap = data.ConsumeIntegralInRange<size_t>(0, model.taps.size() - 1);
  const TapDesc &desc = model.taps[tap];
  if (!makeRoom(desc.recordWords()))
    return;
  // Bits above the tap's width stay arbitrary: a 65-bit tap takes two words, and 63 bits of the
  // second are noise that the expected value leaves out.
  std::vector<uint64_t> value(desc.valueWords());
  for (uint64_t &word : value)
    word = valueWord();
  append(tap);
  for (uint64_t word : value)
    append(word);
  if (traced && !poisoned)
    result.events.push_back(
        {traceTime, codeOf(tap), ozra_test::bitsOf(value.data(), desc.bits)});
  result.log += "record tap " + std::to_string(tap) +
                (poisoned ? " (after a bad record)\n" : "\n");
}

void Driver::badTapIndex() {
  if (!makeRoom(1))
    return;
  // Either just past the last valid index, where an off-by-one check would slip, or anywhere up to
  // the largest 64-bit value.
  uint64_t index =
      data.ConsumeBool()
          ? model.taps.size() + data.ConsumeIntegralInRange<uint64_t>(0, 3)
          : data.ConsumeIntegralInRange<uint64_t>(model.taps.size(),
                                                  ~uint64_t(0));
  append(index);
  // Whatever follows in the buffer is never read as records.
  uint64_t junk =
      std::min<uint64_t>(freeWords(), data.ConsumeIntegralInRange<int>(0, 3));
  for (uint64_t i = 0; i < junk; ++i)
    append(valueWord());
  // Set after makeRoom, whose hand-over would clear it again. Records added later to this buffer
  // are then left out of the expected events.
  poisoned = true;
  result.malformed |= traced;
  result.log += "bad tap index " + std::to_string(index) + "\n";
}

void Driver::truncatedRecord() {
  // Taps of width 0 have no value words to leave out, so only the others qualify.
  std::vector<size_t> wide;
  for (size_t i = 0; i < model.taps.size(); ++i)
    if (model.taps[i].bits > 0)
      wide.push_back(i);
  if (wide.empty() || model.capacity == 0)
    return;
  size_t tap = wide[data.ConsumeIntegralInRange<size_t>(0, wide.size() - 1)];
  const TapDesc &desc = model.taps[tap];
  // Fewer value words than the width needs, but all of them in the buffer;
  // most often one word short.
  uint64_t most = std::min<uint64_t>(desc.valueWords() - 1, model.capacity - 1);
  uint64_t words = data.ConsumeBool()
                       ? most
                       : data.ConsumeIntegralInRange<uint64_t>(0, most);
  if (!makeRoom(1 + words))
    return;
  append(tap);
  for (uint64_t i = 0; i < words; ++i)
    append(valueWord());
  result.malformed |= traced;
  result.log += "record tap " + std::to_string(tap) + " with only " +
                std::to_string(words) + " value words\n";
  // The buffer ends inside the record.
  swap();
}

void Driver::step() {
  uint64_t delta;
  switch (data.ConsumeIntegralInRange<int>(0, 5)) {
  case 0:
    delta = 0;
    break;
  case 1: { // to just below or above 2^63, where a signed print goes wrong
    uint64_t target =
        (uint64_t(1) << 63) - 1 + data.ConsumeIntegralInRange<uint64_t>(0, 2);
    delta = target > time ? target - time
                          : data.ConsumeIntegralInRange<uint64_t>(0, 1000);
    break;
  }
  case 2:
    delta = data.ConsumeIntegral<uint32_t>();
    break;
  default:
    delta = data.ConsumeIntegralInRange<uint64_t>(1, 100);
    break;
  }
  // Time stops at the largest 64-bit value instead of wrapping, so it never runs backwards: five
  // below the maximum, a delta of 100 gives the maximum.
  time = ~uint64_t(0) - time < delta ? ~uint64_t(0) : time + delta;
  // The runtime gets only the storage pointer, so the new time must be in place before the call.
  // traceTime moves afterwards, so records made before this step keep the earlier time.
  std::memcpy(storage, &time, sizeof(time));
  ozraRuntimeIR_onEval(storage);
  if (traced)
    traceTime = time;
  result.log += "step at " + std::to_string(time) + "\n";
}

void Driver::initialize() {
  // The model sets up its initial state, then reports it.
  std::vector<uint8_t> initial(size_t(model.numStateBytes));
  for (uint8_t &byte : initial)
    byte = static_cast<uint8_t>(bits.next());
  // This also overwrites the time word with random bytes, until the next step or the end of the
  // run writes a time there. The expected values are taken from the separate copy, one per tap in
  // tap order.
  std::memcpy(storage, initial.data(), initial.size());
  for (const TapDesc &tap : model.taps)
    result.initialValues.push_back(
        ozra_test::bitsOf(initial.data() + tap.stateOffset, tap.bits));
  ozraRuntimeIR_onInitialized(storage);
  result.log += "initialized\n";
  result.initialized = true;
  // What the buffer held is dropped, and the trace starts at time 0.
  traced = true;
  traceTime = 0;
  poisoned = false;
}

void Driver::run() {
  // Half of the runs hand over well-formed data only.
  bool malformedData = data.ConsumeBool();
  // Steps and hand-overs before the initialisation pass through without a
  // trace.
  if (data.ConsumeIntegralInRange<int>(0, 3) == 0)
    operations(malformedData, 20);
  // A few models never report their initialisation: no trace is written.
  if (data.ConsumeIntegralInRange<int>(0, 15) != 0)
    initialize();
  operations(malformedData, MaxOperations);
  // The instance is deleted at a time at or after the last step.
  result.finalTime =
      data.ConsumeBool()
          ? time
          : time + std::min<uint64_t>(~uint64_t(0) - time,
                                      data.ConsumeIntegral<uint16_t>());
  // Written before runInput deletes the instance, as the delete call takes nothing but the storage
  // pointer.
  std::memcpy(storage, &result.finalTime, sizeof(result.finalTime));
}

void Driver::operations(bool malformedData, size_t maxCount) {
  size_t count = data.ConsumeIntegralInRange<size_t>(0, maxCount);
  // Once its bytes run out, the provider returns the lowest value of each range, so going on would
  // only add more plain records.
  for (size_t op = 0; op < count && data.remaining_bytes() > 0; ++op) {
    switch (data.ConsumeIntegralInRange<int>(0, 16)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      record();
      break;
    case 6: { // a burst of records within one step
      int count = data.ConsumeIntegralInRange<int>(1, 12);
      for (int i = 0; i < count; ++i)
        record();
      break;
    }
    case 7:
    case 8:
    case 9:
      step();
      break;
    case 10: { // several steps, with or without records between them
      int count = data.ConsumeIntegralInRange<int>(1, 5);
      for (int i = 0; i < count; ++i)
        step();
      break;
    }
    case 11: // a hand-over before the buffer is full
      if (header->traceBufferSize > 0)
        swap();
      break;
    case 12:
      if (malformedData)
        badTapIndex();
      break;
    case 13:
      if (malformedData)
        truncatedRecord();
      break;
    case 14: // Once the trace runs, a repeated report changes nothing.
      // Before the trace runs, this would be a first report whose initial values nobody had noted,
      // so it waits for traced.
      if (traced && data.ConsumeIntegralInRange<int>(0, 7) == 0) {
        ozraRuntimeIR_onInitialized(storage);
        result.log += "initialized again\n";
      }
      break;
    default:
      record();
      step();
      break;
    }
  }
}

void installAbortHandler() {
  // A second installation would save onAbort as its own predecessor, and an abort would then be
  // passed back to onAbort.
  static bool installed = false;
  if (installed)
    return;
  // Installed here, after libFuzzer has installed its own handler, which
  // this one passes the signal on to.
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = onAbort;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, &previousAbortAction);
  installed = true;
}
} // namespace

// The capture spans allocation, run and deletion, so messages from all three end up in errors.
void runInput(const uint8_t *bytes, size_t size,
              const std::function<std::string(FuzzedDataProvider &)> &makeArgs,
              Model &model, RunResult &result, std::string &errors) {
  installAbortHandler();
  FuzzedDataProvider input(bytes, size);
  Bits bits(input.ConsumeIntegral<uint64_t>());
  // Some inputs only seed a long run of generated bytes, which gives large
  // models and long runs from short inputs.
  std::vector<uint8_t> generated;
  if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
    generated.resize(input.ConsumeIntegralInRange<size_t>(256, 8192));
    for (uint8_t &byte : generated)
      byte = static_cast<uint8_t>(bits.next());
  }
  std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();
  // The provider keeps a pointer into the chosen vector and does not copy it, so both vectors must
  // live until the run is over.
  FuzzedDataProvider data(generated.empty() ? rest.data() : generated.data(),
                          generated.empty() ? rest.size() : generated.size());
  buildModel(data, model);
  std::string args = makeArgs(data);

  // Removes the file of the previous run, which could otherwise pass for this run's output when
  // the model never reports its initialisation.
  unlink(tracePath.c_str());
  startCapture();
  uint8_t *storage =
      ozraRuntimeIR_allocInstance(model.info.get(), args.c_str());
  Driver(data, bits, model, storage, result).run();
  ozraRuntimeIR_deleteInstance(storage);
  errors = endCapture();
}

[[noreturn]] void failRun(const std::string &what, const Model &model,
                          const RunResult &result) {
  std::string message = failureText + what + "\n" + model.describe() +
                        "operations:\n" + result.log;
  // Goes straight to the saved descriptor, so the report is visible whether or not a capture is
  // active.
  if (write(savedStderr, message.data(), message.size()) < 0)
    std::abort();
  std::abort();
}

} // namespace encoder_fuzz
