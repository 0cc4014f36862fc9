//===- SAIFEncoderFuzzer.cpp - Fuzzing the SAIF trace encoder -------------===//
//
// The random models and runs of the VCD encoder's fuzzer (see
// VCDEncoderFuzzer.cpp), traced with "saif" and, for some inputs, an
// interval so short that the worker writes the file again and again while
// the model runs.
//
// What must hold every time: exactly one warning for all malformed data of
// a run and nothing else on standard error; no file for a model that never
// reported its initialisation, and no temporary file left beside it;
// otherwise a file that the strict reader of the SAIF tests reads without
// a complaint (names that power tools accept, integers only, no empty NET
// section), whose duration is the deletion's time, with T0 + T1 equal to it
// for every net, and whose figures are, net for net, those counted here
// from the values at time 0 and every record of well-formed data: one net
// per bit of every name of every tap with a width.
//
//===----------------------------------------------------------------------===//

#include "EncoderFuzzing.h"
#include "Files.h"
#include "SAIFReader.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace encoder_fuzz;

namespace {

/// Time at 1 and toggles of a bit, the figures counted here.
using Figures = std::pair<uint64_t, uint64_t>;

/// The figures of every bit of every name of every tap, sorted, counted
/// from the run's values.
std::vector<Figures> expectedFigures(const Model &model,
                                     const RunResult &result) {
  std::map<std::string, size_t> tapOfCode;
  for (size_t tap = 0; tap < model.taps.size(); ++tap)
    tapOfCode[codeOf(tap)] = tap;
  struct Bit {
    char value;
    uint64_t since = 0, timeAtOne = 0, toggles = 0;
  };
  std::vector<std::vector<Bit>> bits(model.taps.size());
  for (size_t tap = 0; tap < model.taps.size(); ++tap) {
    const std::string &initial = result.initialValues[tap];
    for (size_t i = 0; i < model.taps[tap].bits; ++i)
      bits[tap].push_back(Bit{initial[initial.size() - 1 - i]});
  }
  for (const ValueEvent &event : result.events) {
    std::vector<Bit> &tapBits = bits[tapOfCode.at(event.code)];
    for (size_t i = 0; i < tapBits.size(); ++i) {
      char v = event.bits[event.bits.size() - 1 - i];
      Bit &bit = tapBits[i];
      if (v == bit.value)
        continue;
      if (bit.value == '1')
        bit.timeAtOne += event.time - bit.since;
      bit.value = v;
      bit.since = event.time;
      ++bit.toggles;
    }
  }
  std::vector<Figures> figures;
  for (size_t tap = 0; tap < model.taps.size(); ++tap)
    for (const Bit &bit : bits[tap]) {
      uint64_t timeAtOne = bit.timeAtOne;
      if (bit.value == '1')
        timeAtOne += result.finalTime - bit.since;
      for (size_t n = 0; n < model.taps[tap].names.size(); ++n)
        figures.emplace_back(timeAtOne, bit.toggles);
    }
  std::sort(figures.begin(), figures.end());
  return figures;
}

void checkFile(const Model &model, const RunResult &result) {
  ozra_test::SAIFFile file =
      ozra_test::parseSAIF(ozra_test::readFile(tracePath));
  if (!file.errors.empty())
    failRun("the reader rejects the file: " + file.errors.front(), model,
            result);
  if (file.duration != result.finalTime)
    failRun("the duration is " + std::to_string(file.duration) + ", not " +
                std::to_string(result.finalTime),
            model, result);
  std::vector<Figures> got;
  for (const auto &[net, activity] : file.entries) {
    if (activity.t0 + activity.t1 != file.duration || activity.tx ||
        activity.ig)
      failRun("net " + escaped(net) + " has T0 + T1 other than the duration",
              model, result);
    got.emplace_back(activity.t1, activity.tc);
  }
  std::sort(got.begin(), got.end());
  std::vector<Figures> want = expectedFigures(model, result);
  if (got != want)
    failRun("the file has " + std::to_string(got.size()) +
                " nets whose figures differ from the " +
                std::to_string(want.size()) + " counted from the run",
            model, result);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setUpProcess("saif", ".saif", "SAIF ENCODER FUZZER FAILURE: ");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  Model model;
  RunResult result;
  std::string errors;
  runInput(
      bytes, size,
      [](FuzzedDataProvider &data) {
        std::string args = "saif;traceFile=\"" + tracePath + "\"";
        // A quarter of the runs rewrite the file at every hand-over.
        if (data.ConsumeIntegralInRange<int>(0, 3) == 0)
          args += ";saifInterval=0.000000001";
        return args;
      },
      model, result, errors);

  std::string expectedErrors;
  if (result.malformed)
    expectedErrors = "[OzraRuntime] WARNING: Malformed trace data for SAIF "
                     "trace file \"" +
                     tracePath + "\" was dropped.\n";
  if (errors != expectedErrors)
    failRun("expected \"" + escaped(expectedErrors) +
                "\" on standard error, got \"" + escaped(errors) + "\"",
            model, result);
  if (access((tracePath + ".tmp").c_str(), F_OK) == 0)
    failRun("the temporary file was left behind", model, result);
  if (!result.initialized) {
    if (access(tracePath.c_str(), F_OK) == 0)
      failRun("a trace file was written for a model that never reported "
              "its initialisation",
              model, result);
    return 0;
  }
  checkFile(model, result);
  unlink(tracePath.c_str());
  return 0;
}
