//===- ManyInstancesTest.cpp - Instances traced on several threads --------===//
//
// Several threads each create and drive an instance of their own, with a
// trace file of its own. Every file must be complete and correct, and the
// message lines of the instances must never be mixed.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace ozra_test;

namespace {

constexpr int NumThreads = 6;
constexpr int NumSteps = 20000;

/// The model of thread \p k: taps of 1, 8 + k and 70 bits after the time word.
std::unique_ptr<TestModel> makeModel(int k) {
  return std::make_unique<TestModel>(
      "many", 64,
      std::vector<TapSpec>{{8, 1, {"top/clk"}},
                           {16, uint32_t(8 + k), {"top/data"}},
                           {24, 70, {"top/wide/bus"}}},
      /*capacity=*/61);
}

/// One value line as the VCD reader returns it, with the time it is at.
struct Event {
  uint64_t time;
  std::string code;
  std::string bits;
  bool operator==(const Event &o) const {
    return time == o.time && code == o.code && bits == o.bits;
  }
};

/// Drives instance \p k (when \p instance is given) and returns the value
/// lines its trace must hold, in order: the initial zeros, then one per
/// record at the time of the step it follows.
std::vector<Event> drive(int k, const TestModel &model,
                         TracedInstance *instance) {
  std::mt19937_64 rng(1000 + k);
  std::vector<Event> expected;
  for (uint64_t tap = 0; tap < 3; ++tap)
    expected.push_back(
        {0, std::string(1, char(33 + tap)),
         std::string(model.taps[tap].typeBits > 1 ? model.taps[tap].typeBits
                                                  : 1,
                     '0')});
  if (instance)
    instance->initialize();
  for (int s = 1; s <= NumSteps; ++s) {
    uint64_t time = uint64_t(s) * 10;
    if (instance)
      instance->step(time);
    for (uint64_t tap = 0; tap < 3; ++tap) {
      if (rng() % 2)
        continue;
      unsigned width = model.taps[tap].typeBits;
      std::vector<uint64_t> value((width + 63) / 64);
      for (uint64_t &w : value)
        w = rng();
      if (instance)
        instance->record(tap, value);
      expected.push_back(
          {time, std::string(1, char(33 + tap)), bitsOf(value, width)});
    }
  }
  if (instance)
    instance->remove();
  return expected;
}

std::vector<Event> valueEvents(const VCDFile &file) {
  std::vector<Event> events;
  uint64_t now = 0;
  for (const VCDEvent &e : file.events) {
    if (e.isTime)
      now = e.time;
    else
      events.push_back({now, e.code, e.bits});
  }
  return events;
}

bool isNumber(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

/// True for a whole message line of this test's instances: a fixed text, or
/// a fixed prefix and suffix with a number or a free text between them.
bool isRuntimeMessage(const std::string &line) {
  const std::string tag = "[OzraRuntime] ";
  if (line.rfind(tag, 0) != 0)
    return false;
  std::string rest = line.substr(tag.size());
  for (const char *fixed :
       {"Parsed argument(s):", "  debug", "  vcd",
        "Model \"many\" has trace instrumentation.",
        "Starting trace worker thread.", "Trace worker thread finished."})
    if (rest == fixed)
      return true;
  struct Form {
    const char *prefix, *suffix;
    bool numeric;
  } forms[] = {
      {"Argument string for instance ID ", nullptr, false},
      {"  traceFile = \"", "\"", false},
      {"Created instance of model \"many\" with ID ", "", true},
      {"Created VCD trace file: \"", "\"", false},
      {"Instance with ID ", " initialized", true},
      {"Deleting instance of model \"many\" with ID ", " after 20000 step(s)",
       true},
  };
  const std::string consuming = "Consuming trace buffer of size ";
  if (rest.rfind(consuming, 0) == 0) {
    std::string middle = rest.substr(consuming.size());
    size_t split = middle.find(" for instance ID ");
    return split != std::string::npos && isNumber(middle.substr(0, split)) &&
           isNumber(middle.substr(split + 17));
  }
  for (const Form &f : forms) {
    std::string prefix = f.prefix;
    if (rest.rfind(prefix, 0) != 0)
      continue;
    std::string middle = rest.substr(prefix.size());
    if (!f.suffix)
      return !middle.empty() &&
             middle.find("[OzraRuntime]") == std::string::npos;
    std::string suffix = f.suffix;
    if (middle.size() < suffix.size() ||
        middle.compare(middle.size() - suffix.size(), suffix.size(), suffix))
      continue;
    middle.resize(middle.size() - suffix.size());
    if (f.numeric ? isNumber(middle)
                  : middle.find("[OzraRuntime]") == std::string::npos)
      return true;
  }
  return false;
}

TEST(ManyInstances, ConcurrentTracesAreCompleteAndLinesNeverMix) {
  TempDir dir;
  std::vector<std::unique_ptr<TestModel>> models;
  for (int k = 0; k < NumThreads; ++k)
    models.push_back(makeModel(k));

  ChildResult r = runInChild([&] {
    std::vector<std::thread> threads;
    for (int k = 0; k < NumThreads; ++k)
      threads.emplace_back([&, k] {
        TracedInstance instance(*models[k],
                                "debug;vcd;traceFile=" +
                                    dir.file(std::to_string(k) + ".vcd"));
        drive(k, *models[k], &instance);
      });
    for (std::thread &t : threads)
      t.join();
  });
  ASSERT_TRUE(r.exitedNormally) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");

  for (int k = 0; k < NumThreads; ++k) {
    SCOPED_TRACE(k);
    std::string text = readFile(dir.file(std::to_string(k) + ".vcd"));
    VCDFile file = parseVCD(text);
    EXPECT_TRUE(file.badLines.empty());
    ASSERT_EQ(file.variables.size(), 3u);
    std::vector<Event> expected = drive(k, *models[k], nullptr);
    std::vector<Event> got = valueEvents(file);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(got[i] == expected[i])
          << "value line " << i << ": " << got[i].time << " " << got[i].code
          << " " << got[i].bits;
    EXPECT_EQ(text.substr(text.rfind('#')),
              "#" + std::to_string(NumSteps * 10) + "\n");
  }

  // Every line is whole: one of the runtime's own messages, never two mixed.
  std::istringstream lines(r.out);
  std::set<std::string> created;
  int consumed = 0;
  for (std::string l; std::getline(lines, l);) {
    ASSERT_TRUE(isRuntimeMessage(l)) << l;
    if (l.find("Created instance") != std::string::npos)
      created.insert(l.substr(l.rfind(' ') + 1));
    consumed += l.find("Consuming") != std::string::npos;
  }
  EXPECT_GT(consumed, NumThreads * 100);
  // Instances created at once still get distinct IDs.
  EXPECT_EQ(created.size(), size_t(NumThreads));
}

} // namespace
