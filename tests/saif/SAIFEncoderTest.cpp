//===- SAIFEncoderTest.cpp - The SAIF encoder's own pieces ----------------===//
//
// The net names, and the encoder driven directly with a trace choice: the
// window's figures and the selection's nets.
//
//===----------------------------------------------------------------------===//

#include "saif/SAIFNames.h"
#include "saif/SAIFTraceEncoder.h"

#include "Files.h"
#include "SAIFReader.h"
#include "StreamCapture.h"
#include "TestModel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace drovn::ozra::runtime::impl;
using ozra_test::NetActivity;

namespace {

TEST(SAIFNames, EscapedSoThatReadersAcceptThem) {
  struct Case {
    const char *name, *written;
  } cases[] = {
      {"clk", "clk"},
      {"a_b9", "a_b9"},
      {"a.b", "a\\.b"},
      {"x[y]", "x\\[y\\]"},
      {"p:q", "p_q"},
      {"a-b", "a_b"},
      {"1st", "_1st"},
      {"$d", "_\\$d"},
      {"<EMPTY>", "_\\<EMPTY\\>"},
      {"TC", "TC_"},
      {"NET", "NET_"},
      {"T0x", "T0x"},
      {"", "_"},
      {"-x", "_x"},
      {"a\\b", "a\\\\b"},
  };
  for (const Case &c : cases) {
    std::string out;
    appendSAIFName(out, c.name);
    EXPECT_EQ(out, c.written) << c.name;
  }
}

TEST(SAIFNames, BitsAreNumberedByTheDeclaredRange) {
  struct Case {
    const char *name;
    uint32_t width;
    /// The nets of bits 0, 1 and the last one.
    const char *bit0, *bit1, *last;
  } cases[] = {
      {"a[7:0]", 8, "a\\[0\\]", "a\\[1\\]", "a\\[7\\]"},
      {"b[0:7]", 8, "b\\[7\\]", "b\\[6\\]", "b\\[0\\]"},
      {"c[3]", 1, "c\\[3\\]", nullptr, "c\\[3\\]"},
      {"d_[11:8]", 4, "d\\[8\\]", "d\\[9\\]", "d\\[11\\]"},
      {"e[_7_:_4_]", 4, "e\\[4\\]", "e\\[5\\]", "e\\[7\\]"},
      // A range that does not span the width numbers from w-1 down to 0.
      {"f[5:0]", 4, "f\\[0\\]", "f\\[1\\]", "f\\[3\\]"},
      {"g", 3, "g\\[0\\]", "g\\[1\\]", "g\\[2\\]"},
      {"h", 1, "h", nullptr, "h"},
      {"i[x]", 2, "i\\[x\\]\\[0\\]", "i\\[x\\]\\[1\\]", "i\\[x\\]\\[1\\]"},
      // Nothing before the range: the whole name is the signal's own.
      {"[3:0]", 4, "_\\[3_0\\]\\[0\\]", "_\\[3_0\\]\\[1\\]",
       "_\\[3_0\\]\\[3\\]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SAIFSignalName signal = splitSignalName(c.name, c.width);
    auto net = [&](uint32_t bit) {
      std::string out;
      appendSAIFNetName(out, signal, bit);
      return out;
    };
    EXPECT_EQ(net(0), c.bit0);
    if (c.bit1) {
      EXPECT_EQ(net(1), c.bit1);
    }
    EXPECT_EQ(net(c.width - 1), c.last);
  }
}

/// A state block with 24 bytes of storage: the time, then tap a's byte at
/// 8 and tap s/b's byte at 16.
struct Block {
  alignas(16) unsigned char bytes[64] = {};
  OzraState *state() { return reinterpret_cast<OzraState *>(bytes); }
  void setTime(uint64_t t) { std::memcpy(state()->modelState, &t, 8); }
  void record(uint64_t tap, uint64_t value) {
    state()->traceBuffer[state()->traceBufferSize++] = tap;
    state()->traceBuffer[state()->traceBufferSize++] = value;
  }
};

/// Runs a model of a one-bit tap "a" and a four-bit tap "s/b" with
/// \p choice: a rises at 10 and falls at 30, b becomes 0xF at 20, the last
/// step is at \p lastTime.
ozra_test::SAIFFile runWithChoice(const TraceChoice &choice,
                                  uint64_t lastTime) {
  ozra_test::TestModel model("m", 24, {{8, 1, {"a"}}, {16, 4, {"s/b"}}}, 64);
  ozra_test::TempDir dir;
  std::string path = dir.file("w.saif");
  Block b;
  {
    SAIFOptions options;
    options.interval = std::chrono::nanoseconds(0);
    SAIFTraceEncoder encoder(&model.info, b.state(), path, false, choice,
                             options);
    encoder.run(b.state());
    const uint64_t times[] = {0, 10, 20, 30, 40, 50};
    for (uint64_t time : times) {
      if (time > lastTime)
        break;
      b.setTime(time);
      encoder.step(b.state());
      // Records after the step of a time belong to that time.
      if (time == 10)
        b.record(0, 1);
      if (time == 20)
        b.record(1, 0xFF); // bits above the width do not count
      if (time == 30)
        b.record(0, 0);
    }
    encoder.finish(b.state());
  }
  return ozra_test::parseSAIF(ozra_test::readFile(path));
}

TEST(SAIFTraceChoice, WindowGivesTheActivityOfTheWindowOnly) {
  // A window from 0 to the largest time is the whole run.
  constexpr uint64_t NoEnd = ~uint64_t(0);
  struct Case {
    const char *name;
    uint64_t start, end, lastTime, duration;
    NetActivity a, b0;
  } cases[] = {
      {"whole run", 0, NoEnd, 50, 50, {30, 20, 0, 2, 0}, {20, 30, 0, 1, 0}},
      // Opens at 20 with a at 1; ends at 35.
      {"window 15 to 35", 15, 35, 50, 15, {5, 10, 0, 1, 0}, {0, 15, 0, 1, 0}},
      // Opens at 30, where a falls; b is 0xF from the start.
      {"window from 25", 25, NoEnd, 50, 20, {20, 0, 0, 1, 0}, {0, 20, 0, 0, 0}},
      // The run ends inside the window: at its last step.
      {"window to 100", 0, 100, 40, 40, {20, 20, 0, 2, 0}, {20, 20, 0, 1, 0}},
      {"window after the run", 1000, NoEnd, 50, 0, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TraceChoice choice("m");
    if (c.start)
      choice.windowStart = c.start;
    if (c.end != NoEnd)
      choice.windowEnd = c.end;
    ozra_test::SAIFFile file = runWithChoice(choice, c.lastTime);
    ASSERT_TRUE(file.errors.empty()) << file.errors.front();
    EXPECT_EQ(file.duration, c.duration);
    EXPECT_EQ(file.nets.at("m/a"), c.a);
    EXPECT_EQ(file.nets.at("m/s/b[0]"), c.b0);
    EXPECT_EQ(file.nets.at("m/s/b[3]"), c.b0);
  }
}

TEST(SAIFTraceChoice, SelectionListsTheSelectedSignalsOnly) {
  struct Case {
    const char *scope, *exclude;
    std::vector<std::string> nets, instances;
  } cases[] = {
      {"s",
       nullptr,
       {"m/s/b[0]", "m/s/b[1]", "m/s/b[2]", "m/s/b[3]"},
       {"m", "m/s"}},
      {nullptr, "s", {"m/a"}, {"m"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scope ? c.scope : c.exclude);
    TraceChoice choice("m");
    if (c.scope)
      choice.signals.setScopePatterns(*parseTracePathPatterns(c.scope));
    if (c.exclude)
      choice.signals.setExcludePatterns(*parseTracePathPatterns(c.exclude));
    ozra_test::SAIFFile file = runWithChoice(choice, 50);
    ASSERT_TRUE(file.errors.empty()) << file.errors.front();
    std::vector<std::string> nets;
    for (const auto &[net, activity] : file.nets)
      nets.push_back(net);
    EXPECT_EQ(nets, c.nets);
    EXPECT_EQ(file.instances, c.instances);
  }
}

} // namespace
