//===- ManyInstancesTest.cpp - Instances traced on several threads --------===//
//
// Several threads each create and drive an instance of their own, with a
// trace file of its own, and print as they go. Every file must be complete
// and correct, and the message lines of the instances and the lines of the
// print statements must never be mixed.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "VCDTestSupport.h"
#include "ValueBits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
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
/// record at the time of the step it follows. \p eachStep, when given, runs
/// after the records of every step.
std::vector<Event> drive(int k, const TestModel &model,
                         TracedInstance *instance,
                         const std::function<void(int)> &eachStep = {}) {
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
          {time, std::string(1, char(33 + tap)), bitsOf(value.data(), width)});
    }
    if (eachStep)
      eachStep(s);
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
    ASSERT_EQ(file.vars.size(), 3u);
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

/// The print statement of the threads below: "thread K print I: H\n", H a
/// 1000-bit value in hex, and every `LongEvery`th time a long string before
/// the newline, which takes a call's text past its inline buffer.
class ThreadPrint {
public:
  static constexpr int LongEvery = 7;
  static constexpr size_t LongSize = 1500;

  ThreadPrint() : longText(LongSize, 'x') {
    OzraFormatDescriptor d{};
    d.kind = OzraFormatInlineString;
    std::strcpy(d.payload.text, "thread ");
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatInteger;
    d.payload.integer = {8, 0, 10, ' ', false, false, false, {}};
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatInlineString;
    std::strcpy(d.payload.text, " print ");
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatInteger;
    d.payload.integer = {32, 0, 10, ' ', false, false, false, {}};
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatInlineString;
    std::strcpy(d.payload.text, ": ");
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatInteger;
    d.payload.integer = {1000, 0, 16, ' ', false, false, false, {}};
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatString;
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatChar;
    fmt.push_back(d);
    d = {};
    d.kind = OzraFormatEnd;
    fmt.push_back(d);
  }

  /// Prints line \p i of thread \p k.
  void print(int k, int i) {
    uint64_t kk = uint64_t(k), ii = uint64_t(i);
    std::vector<uint64_t> wide = valueWords(k, i);
    bool isLong = i % LongEvery == 0;
    fmt[6].payload.string.length = isLong ? LongSize : 0;
    ozraRuntimeIR_format(fmt.data(), &kk, &ii, wide.data(), longText.data(),
                         '\n');
  }

  /// Line \p i of thread \p k as it must appear, without its newline.
  std::string expected(int k, int i) const {
    char low[40];
    std::snprintf(low, sizeof(low), "%016llx%016llx", (unsigned long long)k,
                  (unsigned long long)i);
    return "thread " + std::to_string(k) + " print " + std::to_string(i) +
           ": 8" + std::string(217, '0') + low +
           (i % LongEvery == 0 ? longText : "");
  }

private:
  /// The 1000-bit value: bit 999 set, then \p k and \p i in the low words.
  static std::vector<uint64_t> valueWords(int k, int i) {
    std::vector<uint64_t> words(16, 0);
    words[0] = uint64_t(i);
    words[1] = uint64_t(k);
    words[15] = uint64_t(1) << 39;
    return words;
  }

  std::vector<OzraFormatDescriptor> fmt;
  std::string longText;
};

TEST(ManyInstances, PrintsOfManyThreadsStayWholeAmongRuntimeLines) {
  constexpr int NumPrintingThreads = 8;
  constexpr int PrintEvery = 10;
  TempDir dir;
  std::vector<std::unique_ptr<TestModel>> models;
  for (int k = 0; k < NumPrintingThreads; ++k)
    models.push_back(makeModel(k));
  ThreadPrint lines;

  ChildResult r = runInChild([&] {
    std::vector<std::thread> threads;
    for (int k = 0; k < NumPrintingThreads; ++k)
      threads.emplace_back([&, k] {
        ThreadPrint own;
        TracedInstance instance(*models[k],
                                "debug;vcd;traceFile=" +
                                    dir.file(std::to_string(k) + ".vcd"));
        drive(k, *models[k], &instance, [&](int s) {
          if (s % PrintEvery == 0)
            own.print(k, s / PrintEvery);
        });
      });
    for (std::thread &t : threads)
      t.join();
  });
  ASSERT_TRUE(r.exitedNormally) << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");

  std::map<std::string, int> expected;
  for (int k = 0; k < NumPrintingThreads; ++k)
    for (int i = 1; i <= NumSteps / PrintEvery; ++i)
      expected[lines.expected(k, i)] = 0;
  std::istringstream stream(r.out);
  int runtimeLines = 0;
  for (std::string l; std::getline(stream, l);) {
    auto it = expected.find(l);
    if (it != expected.end()) {
      ++it->second;
      continue;
    }
    ASSERT_TRUE(isRuntimeMessage(l)) << l.substr(0, 300);
    ++runtimeLines;
  }
  for (const auto &[line, count] : expected)
    ASSERT_EQ(count, 1) << line.substr(0, 40);
  EXPECT_GT(runtimeLines, NumPrintingThreads * 100);
}

} // namespace
