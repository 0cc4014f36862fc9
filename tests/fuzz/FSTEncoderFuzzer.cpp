//===- FSTEncoderFuzzer.cpp - Fuzzing the FST trace encoder ---------------===//
//
// The random models and runs of the VCD encoder's fuzzer (see
// VCDEncoderFuzzer.cpp: up to 200 taps of 0 to 400 bits, names of slashes,
// spaces, control and high bytes, aliases, odd name end offsets, null and odd
// model names, small capacities, well-formed and malformed buffers, steps
// before and after the initialisation), traced with "fst" and a block size
// taken from the input, from a single byte up to the default, so that
// blocks end anywhere, inside steps too.
//
// What must hold every time: exactly one warning for all malformed data of
// a run and nothing else on standard error; for a model with no tap of any
// width, one warning (per report of its initialisation) and no file; no
// file for a model that never reported its initialisation; otherwise a
// file whose structure is sound (header, one hierarchy, geometry,
// value-change blocks with consistent sections, chains inside their time
// tables, header counts and times patched), whose header times are 0 and
// the deletion's time, and whose counts are those of the model's taps with
// a width. For one input in eight, GTKWave's fst2vcd reads the file back,
// and what it prints must be our VCD file's declarations without the taps
// of width 0, and for every tap its value at time 0 and every record of
// well-formed data at the time of its step.
//
// The model's records are heap blocks of their exact size, so that a read
// past any of them is caught by AddressSanitizer.
//
//===----------------------------------------------------------------------===//

#include "EncoderFuzzing.h"
#include "FSTTestSupport.h"
#include "Files.h"
#include "Process.h"

#include "fst/FSTEncoding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace encoder_fuzz;
using llvm::support::endian::read64be;

namespace {

std::string fst2vcd;

/// The VCD declarations without the variables of width 0, each line
/// without its indentation.
std::vector<std::string> declarationsWithWidth(const Model &model) {
  std::vector<std::string> lines;
  for (const std::string &line : splitLines(expectedDeclarations(model))) {
    std::string text = line.substr(line.find_first_not_of(' '));
    if (text.rfind("$var wire 0 ", 0) != 0)
      lines.push_back(text);
  }
  return lines;
}

/// A value history: the last value of each time, repeats dropped.
using History = std::vector<std::pair<uint64_t, std::string>>;

void appendValue(History &history, uint64_t time, const std::string &bits) {
  if (!history.empty() && history.back().first == time)
    history.back().second = bits;
  else
    history.emplace_back(time, bits);
}

History collapsed(const History &raw) {
  History out;
  for (const auto &entry : raw)
    if (out.empty() || out.back().second != entry.second)
      out.push_back(entry);
  return out;
}

/// Compares what fst2vcd prints of the file with the declarations and the
/// values the run must have left in it.
void checkReadBack(const Model &model, const RunResult &result) {
  ozra_test::ChildResult tool = ozra_test::runProgram({fst2vcd, tracePath});
  if (!tool.exitedNormally || !tool.err.empty())
    failRun("fst2vcd could not read the file: " + escaped(tool.err), model,
            result);
  std::vector<std::string> lines = splitLines(tool.out);
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("$scope", 0) != 0)
    ++at;

  // The declarations, line by line; the codes differ but must name the
  // same taps.
  std::map<std::string, size_t> tapOfCode;
  for (size_t tap = 0; tap < model.taps.size(); ++tap)
    tapOfCode[codeOf(tap)] = tap;
  std::map<std::string, size_t> tapOfReadCode;
  for (const std::string &want : declarationsWithWidth(model)) {
    if (at >= lines.size())
      failRun("fst2vcd's declarations end early, before \"" + escaped(want) +
                  "\"",
              model, result);
    std::string got = lines[at++];
    got = got.substr(std::min(got.size(), got.find_first_not_of(" \t")));
    std::vector<std::string> wantFields = splitFields(want);
    std::vector<std::string> gotFields = splitFields(got);
    bool same = wantFields.size() == gotFields.size();
    if (same && wantFields[0] == "$var") {
      size_t tap = tapOfCode.at(wantFields[3]);
      auto known = tapOfReadCode.emplace(gotFields[3], tap);
      same = known.first->second == tap;
      gotFields[3] = wantFields[3];
    }
    if (!same || wantFields != gotFields)
      failRun("fst2vcd declares \"" + escaped(got) + "\" where \"" +
                  escaped(want) + "\" should be",
              model, result);
  }

  // The values: every record, and the time of the deletion last.
  std::map<size_t, History> read;
  uint64_t time = 0;
  for (; at < lines.size(); ++at) {
    const std::string &line = lines[at];
    if (line.empty() || line[0] == '$')
      continue;
    if (line[0] == '#') {
      time = std::strtoull(line.c_str() + 1, nullptr, 10);
      continue;
    }
    std::string bits, code;
    if (line[0] == 'b') {
      size_t space = line.find(' ');
      bits = line.substr(1, space - 1);
      code = space == std::string::npos ? "" : line.substr(space + 1);
    } else {
      bits = line.substr(0, 1);
      code = line.substr(1);
    }
    auto tap = tapOfReadCode.find(code);
    if (tap == tapOfReadCode.end())
      failRun("fst2vcd prints a value of an undeclared code: \"" +
                  escaped(line) + "\"",
              model, result);
    appendValue(read[tap->second], time, bits);
  }
  if (time != result.finalTime)
    failRun("fst2vcd's last time is " + std::to_string(time) + ", not " +
                std::to_string(result.finalTime),
            model, result);

  std::map<size_t, History> expected;
  for (size_t tap = 0; tap < model.taps.size(); ++tap)
    if (model.taps[tap].bits)
      appendValue(expected[tap], 0, result.initialValues[tap]);
  for (const ValueEvent &event : result.events) {
    size_t tap = tapOfCode.at(event.code);
    if (model.taps[tap].bits)
      appendValue(expected[tap], event.time, event.bits);
  }
  for (auto &[tap, history] : expected) {
    History want = collapsed(history), got = collapsed(read[tap]);
    if (want == got)
      continue;
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
      ++i;
    std::string what = "tap " + std::to_string(tap) + ": " +
                       std::to_string(want.size()) + " changes written, " +
                       std::to_string(got.size()) + " read; first difference " +
                       std::to_string(i);
    if (i < want.size())
      what +=
          ", written #" + std::to_string(want[i].first) + " " + want[i].second;
    if (i < got.size())
      what += ", read #" + std::to_string(got[i].first) + " " + got[i].second;
    failRun(what, model, result);
  }
}

void checkFile(const Model &model, const RunResult &result, size_t input) {
  std::string text = ozra_test::readFile(tracePath);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  std::string fault = fst_test::checkStructure(bytes);
  if (!fault.empty())
    failRun("the file's structure is broken: " + fault, model, result);

  // checkStructure found the header first, of its full size.
  const uint8_t *header = bytes.data() + 9;
  uint64_t signals = 0, vars = 0;
  for (const TapDesc &tap : model.taps)
    if (tap.bits) {
      ++signals;
      vars += tap.names.size();
    }
  if (read64be(header) != 0 || read64be(header + 8) != result.finalTime)
    failRun("the header's times are not 0 and " +
                std::to_string(result.finalTime),
            model, result);
  if (read64be(header + 40) != vars || read64be(header + 48) != signals)
    failRun("the header counts " + std::to_string(read64be(header + 40)) +
                " vars and " + std::to_string(read64be(header + 48)) +
                " signals",
            model, result);
  if (input % 8 == 0)
    checkReadBack(model, result);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setUpProcess("fst", ".fst", "FST ENCODER FUZZER FAILURE: ");
  fst2vcd = ozra_test::findProgram("fst2vcd");
  if (fst2vcd.empty()) {
    std::fputs("fst2vcd (Debian package gtkwave) is needed to read back the "
               "files\n",
               stderr);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  static size_t inputs = 0;
  Model model;
  RunResult result;
  std::string errors;
  runInput(
      bytes, size,
      [](FuzzedDataProvider &data) {
        std::string args = "fst;traceFile=\"" + tracePath + "\"";
        switch (data.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
          return args; // the default block size
        case 1:        // the least block size, or just above it
          return args + ";fstBlockSize=" +
                 std::to_string(data.ConsumeIntegralInRange<int>(4096, 4160));
        case 2:
          return args + ";fstBlockSize=" +
                 std::to_string(data.ConsumeIntegralInRange<int>(4096, 65536));
        default:
          return args + ";fstBlockSize=" +
                 std::to_string(
                     data.ConsumeIntegralInRange<int>(4096, 1 << 20));
        }
      },
      model, result, errors);

  bool anySignal = std::any_of(model.taps.begin(), model.taps.end(),
                               [](const TapDesc &tap) { return tap.bits; });
  std::string quoted = "\"" + tracePath + "\"";
  std::string expectedErrors;
  if (result.initialized && !anySignal) {
    // Nothing starts, so a repeated report of the initialisation tries
    // again and warns again.
    size_t reports = 1;
    for (size_t at = 0;
         (at = result.log.find("initialized again\n", at)) != std::string::npos;
         ++at)
      ++reports;
    for (size_t i = 0; i < reports; ++i)
      expectedErrors +=
          "[OzraRuntime] WARNING: Model \"" +
          (model.hasName ? model.name : std::string("<NULL>")) +
          "\" has no signals to trace. No FST trace file will be produced.\n";
  } else if (result.malformed)
    expectedErrors = "[OzraRuntime] WARNING: Malformed trace data for FST "
                     "trace file " +
                     quoted + " was dropped.\n";
  if (errors != expectedErrors)
    failRun("expected \"" + escaped(expectedErrors) +
                "\" on standard error, got \"" + escaped(errors) + "\"",
            model, result);

  if (!result.initialized || !anySignal) {
    if (access(tracePath.c_str(), F_OK) == 0)
      failRun("a trace file was written for a model that never reported "
              "its initialisation or has nothing to trace",
              model, result);
    return 0;
  }
  checkFile(model, result, inputs++);
  unlink(tracePath.c_str());
  return 0;
}
