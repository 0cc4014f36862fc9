//===- VCDStepMarkerTest.cpp - Step bookkeeping across buffers ------------===//
//
// The per-step bookkeeping keeps the word offset of the active buffer's last
// step marker at hand, so that a step that wrote nothing merges into that
// marker without looking at the list. A new buffer has no markers: a step
// that ends at the same word offset as the last marker of the buffer before
// must open a marker of its own. These tests drive the C interface and read
// the times back from the file.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "TestModel.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ozra_test;

namespace {

const std::string EndOfDefinitions = "$upscope $end\n"
                                     "$enddefinitions $end\n"
                                     "#0\n";

/// The value-change section of the file that \p body leaves, run in a child
/// on a model of one 1-bit tap with a trace buffer of \p capacity words.
std::string valueChanges(uint64_t capacity,
                         const std::function<void(TracedInstance &)> &body) {
  TestModel model("m", 16, {{8, 1, {"x"}}}, capacity);
  TempDir dir;
  std::string path = dir.file("t.vcd");
  ChildResult child = runInChild([&] {
    TracedInstance instance(model, "vcd;traceFile=" + path);
    instance.initialize();
    body(instance);
    instance.remove();
  });
  EXPECT_TRUE(child.exitedNormally) << child.describe();
  EXPECT_EQ(child.err, "");
  std::string vcd = readFile(path);
  size_t start = vcd.find(EndOfDefinitions);
  if (start == std::string::npos)
    return "no end of definitions: " + vcd;
  // The initial value line follows "#0".
  size_t section = vcd.find('\n', start + EndOfDefinitions.size());
  return vcd.substr(section + 1);
}

TEST(VCDStepMarkers, SameOffsetInTheNextBufferOpensANewMarker) {
  std::string text = valueChanges(6, [](TracedInstance &m) {
    m.record(0, {1});
    m.step(10); // marker at 2
    m.record(0, {0});
    m.step(20); // marker at 4
    m.swap();
    m.record(0, {1});
    m.record(0, {0});
    m.step(30); // offset 4 again, in the new buffer
    m.step(40); // nothing written: merges into it
    m.record(0, {1});
    m.swap();
    m.record(0, {0});
    m.setTime(50);
  });
  EXPECT_EQ(text, "#0\n1!\n#10\n0!\n#20\n"
                  "1!\n0!\n#40\n1!\n"
                  "0!\n#50\n");
}

TEST(VCDStepMarkers, MergedStepsCountFromTheirMarker) {
  // A merged marker counts the steps since it was opened. Each buffer here
  // begins at the step where the one before ended, so it opens with a time
  // line exactly when the counts of the markers before it are wrong.
  std::string text = valueChanges(4, [](TracedInstance &m) {
    m.record(0, {1});
    m.step(10);
    m.step(20);
    m.step(30); // one marker for three steps
    m.swap();
    m.record(0, {0});
    m.step(40);
    m.step(50); // a marker for two steps, opened after the hand-over
    m.record(0, {1});
    m.step(60);
    m.swap();
    m.record(0, {0});
    m.setTime(80);
  });
  EXPECT_EQ(text, "#0\n1!\n#30\n"
                  "0!\n#50\n1!\n#60\n"
                  "0!\n#80\n");
}

} // namespace
