//===- VCDFileTest.cpp - VCD files written through the C interface --------===//
//
// Each test drives a traced model as generated code does (allocate with
// "vcd", write records into the active buffer, hand buffers over, report
// steps, delete) in a child process, and compares the file with the text
// expected byte for byte, and the child's streams with the messages.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "TestModel.h"
#include "VCDTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace ozra_test;

namespace {

const std::string Preamble = "$version\n"
                             "    Some cryptic OzraRuntime magic\n"
                             "$end\n"
                             "$timescale 1fs $end\n";
const std::string EndOfDefinitions = "$upscope $end\n"
                                     "$enddefinitions $end\n"
                                     "#0\n";

struct TracedRun {
  ChildResult child;
  std::string vcd;
  std::string path;
};

/// Runs \p body on an instance of \p model allocated with "vcd", a trace
/// file in a fresh directory and \p extraArgs, in a child; deletes the
/// instance afterwards and reads the file back.
TracedRun runTraced(const TestModel &model,
                    const std::function<void(TracedInstance &)> &body,
                    const std::string &extraArgs = "") {
  TempDir dir;
  TracedRun run;
  run.path = dir.file("trace.vcd");
  run.child = runInChild([&] {
    TracedInstance instance(model, "vcd;traceFile=" + run.path + extraArgs);
    body(instance);
    instance.remove();
  });
  run.vcd = readFile(run.path);
  return run;
}

/// The value-change section of \p vcd: what follows "#0" after the
/// definitions.
std::string valueSection(const std::string &vcd) {
  size_t start = vcd.find(EndOfDefinitions);
  if (start == std::string::npos)
    return "no end of definitions: " + vcd;
  return vcd.substr(start + EndOfDefinitions.size());
}

/// The taps of the worked example: clk, core/count with the alias count_out,
/// and core/sub/en.
std::vector<TapSpec> counterTaps() {
  return {{8, 1, {"clk"}},
          {9, 8, {"core/count", "count_out"}},
          {10, 1, {"core/sub/en"}}};
}

const std::string CounterDefinitions = "$scope module Counter $end\n"
                                       " $var wire 1 ! clk $end\n"
                                       " $scope module core $end\n"
                                       "  $var wire 8 \" count $end\n"
                                       "  $scope module sub $end\n"
                                       "   $var wire 1 # en $end\n"
                                       "  $upscope $end\n"
                                       " $upscope $end\n"
                                       " $var wire 8 \" count_out $end\n";

/// Initial values clk 0, count 5, en 1, then the buffer of the worked
/// example: records (clk 1, count 6) in step 1, then clk 0, then two steps
/// without records, handed over at time 20.
void workedExampleSteps(TracedInstance &m) {
  m.storage()[9] = 5;
  m.storage()[10] = 1;
  m.initialize();
  m.writeWords({0, 1, 1, 6});
  m.step(10);
  m.writeWords({0, 0});
  m.step(15);
  m.step(20);
  m.swap();
}

TEST(VCDFile, WorkedExample) {
  TestModel model("Counter", 16, counterTaps(), 64);
  TracedRun run = runTraced(model, [](TracedInstance &m) {
    workedExampleSteps(m);
    m.setTime(30);
  });
  EXPECT_TRUE(run.child.exitedNormally);
  EXPECT_EQ(run.child.out, "");
  EXPECT_EQ(run.child.err, "");
  EXPECT_EQ(run.vcd, Preamble + CounterDefinitions + EndOfDefinitions +
                         "0!\n"
                         "b00000101 \"\n"
                         "1#\n"
                         // The first buffer: its opening time line repeats
                         // "#0", and it ends at a marker.
                         "#0\n"
                         "1!\n"
                         "b00000110 \"\n"
                         "#10\n"
                         "0!\n"
                         "#20\n"
                         // Closing time line.
                         "#30\n");
}

TEST(VCDFile, LaterBuffersOpenWithTimeLineOnlyWhenTimeMovedOn) {
  TestModel model("Counter", 16, counterTaps(), 64);
  TracedRun run = runTraced(model, [](TracedInstance &m) {
    workedExampleSteps(m);
    // Same step as the end of the previous buffer: no time line.
    m.writeWords({0, 1});
    m.swap();
    // Two steps while the buffer is empty move its start to step 5.
    m.step(25);
    m.step(27);
    m.writeWords({2, 0});
    m.step(30);
    // The last, partly filled buffer is handed over at deletion.
    m.writeWords({1, 0xFFFFFFFFFFFFFF07ull});
  });
  EXPECT_TRUE(run.child.exitedNormally);
  EXPECT_EQ(run.child.err, "");
  size_t start = run.vcd.find("#20\n");
  ASSERT_NE(start, std::string::npos) << run.vcd;
  EXPECT_EQ(run.vcd.substr(start), "#20\n"
                                   "1!\n"
                                   "#27\n"
                                   "0#\n"
                                   "#30\n"
                                   "b00000111 \"\n"
                                   "#30\n");
}

TEST(VCDFile, TimesAreUnsigned) {
  TestModel model("Counter", 16, counterTaps(), 64);
  TracedRun run = runTraced(model, [](TracedInstance &m) {
    m.initialize();
    m.writeWords({0, 1});
    m.step(0xFFFFFFFFFFFFFFFFull);
    m.writeWords({0, 0});
    m.swap();
    // A buffer that starts at a later step opens with its start time.
    m.step(0x8000000000000000ull);
    m.writeWords({2, 0});
    m.swap();
  });
  EXPECT_TRUE(run.child.exitedNormally);
  EXPECT_EQ(valueSection(run.vcd), "0!\n"
                                   "b00000000 \"\n"
                                   "0#\n"
                                   "#0\n"
                                   "1!\n"
                                   "#18446744073709551615\n"
                                   "0!\n"
                                   "#9223372036854775808\n"
                                   "0#\n"
                                   "#9223372036854775808\n");
}

/// Declarations written for a model named "top" with \p taps: the text
/// between the top scope line and its closing line.
std::string declarationsOf(const std::vector<TapSpec> &taps) {
  TestModel model("top", 64, taps, 64);
  TracedRun run = runTraced(model, [](TracedInstance &m) { m.initialize(); });
  EXPECT_TRUE(run.child.exitedNormally);
  EXPECT_EQ(run.child.err, "");
  std::string head = Preamble + "$scope module top $end\n";
  if (run.vcd.compare(0, head.size(), head) != 0)
    return "unexpected start: " + run.vcd;
  size_t end = run.vcd.find(EndOfDefinitions);
  if (end == std::string::npos)
    return "no end of definitions: " + run.vcd;
  return run.vcd.substr(head.size(), end - head.size());
}

TEST(VCDFile, NamesSortedAndSplitIntoScopes) {
  struct Case {
    const char *what;
    std::vector<std::vector<std::string>> names; // one list per tap
    std::string declarations;
  };
  const Case cases[] = {
      {"byte order decides, not case or depth",
       {{"a"}, {"B"}, {"a0"}, {"a/x"}, {"a.b"}, {"ab/c"}, {"ab"}},
       " $var wire 1 \" B $end\n"
       " $var wire 1 ! a $end\n"
       " $var wire 1 % a.b $end\n"
       " $scope module a $end\n"
       "  $var wire 1 $ x $end\n"
       " $upscope $end\n"
       " $var wire 1 # a0 $end\n"
       " $var wire 1 ' ab $end\n"
       " $scope module ab $end\n"
       "  $var wire 1 & c $end\n"
       " $upscope $end\n"},
      {"a tap with two names is declared twice with one code",
       {{"core/count", "count_out"}, {"clk"}},
       " $var wire 1 \" clk $end\n"
       " $scope module core $end\n"
       "  $var wire 1 ! count $end\n"
       " $upscope $end\n"
       " $var wire 1 ! count_out $end\n"},
      {"two taps with one name keep tap order and their codes",
       {{"x"}, {"x"}, {"w"}},
       " $var wire 1 # w $end\n"
       " $var wire 1 ! x $end\n"
       " $var wire 1 \" x $end\n"},
      {"empty scope and variable names",
       {{"/x"}, {"a//x"}, {"a/"}, {""}},
       " $var wire 1 $ <EMPTY> $end\n"
       " $scope module <EMPTY> $end\n"
       "  $var wire 1 ! x $end\n"
       " $upscope $end\n"
       " $scope module a $end\n"
       "  $var wire 1 # <EMPTY> $end\n"
       "  $scope module <EMPTY> $end\n"
       "   $var wire 1 \" x $end\n"
       "  $upscope $end\n"
       " $upscope $end\n"},
      {"spaces become underscores, unprintable bytes are dropped",
       {{"my reg/data in"},
        {"\t"},
        {"r\x7F\x80\xFF"
         "eg"},
        {"s\x01/\x02"}},
       " $var wire 1 \" <EMPTY> $end\n"
       " $scope module my_reg $end\n"
       "  $var wire 1 ! data_in $end\n"
       " $upscope $end\n"
       " $var wire 1 # reg $end\n"
       " $scope module s $end\n"
       "  $var wire 1 $ <EMPTY> $end\n"
       " $upscope $end\n"},
      {"raw scope names that differ are different scopes",
       {{"a b/x"}, {"a_b/y"}},
       " $scope module a_b $end\n"
       "  $var wire 1 ! x $end\n"
       " $upscope $end\n"
       " $scope module a_b $end\n"
       "  $var wire 1 \" y $end\n"
       " $upscope $end\n"},
      {"a deep last name closes every scope",
       {{"y/b/c/d"}, {"x"}},
       " $var wire 1 \" x $end\n"
       " $scope module y $end\n"
       "  $scope module b $end\n"
       "   $scope module c $end\n"
       "    $var wire 1 ! d $end\n"
       "   $upscope $end\n"
       "  $upscope $end\n"
       " $upscope $end\n"},
      {"scopes are opened once per run of equal prefixes",
       {{"p/q/r"}, {"p/s"}, {"p/q/t"}, {"p/a"}},
       " $scope module p $end\n"
       "  $var wire 1 $ a $end\n"
       "  $scope module q $end\n"
       "   $var wire 1 ! r $end\n"
       "   $var wire 1 # t $end\n"
       "  $upscope $end\n"
       "  $var wire 1 \" s $end\n"
       " $upscope $end\n"},
      {"no taps", {}, ""},
  };
  for (const Case &c : cases) {
    std::vector<TapSpec> taps;
    for (const std::vector<std::string> &names : c.names)
      taps.push_back({8, 1, names});
    EXPECT_EQ(declarationsOf(taps), c.declarations) << c.what;
  }
}

TEST(VCDFile, DeclarationsShowWidthsAndCodesOfTheirTaps) {
  std::vector<TapSpec> taps;
  for (unsigned i = 0; i < 96; ++i)
    taps.push_back({8, i * 7 % 130, {"s" + std::to_string(1000 + i)}});
  std::string expected;
  for (unsigned i = 0; i < 96; ++i) {
    std::string code = i < 94 ? std::string(1, char(33 + i))
                              : std::string{char(33 + i - 94), '"'};
    expected += " $var wire " + std::to_string(i * 7 % 130) + " " + code +
                " s" + std::to_string(1000 + i) + " $end\n";
  }
  EXPECT_EQ(declarationsOf(taps), expected);
}

TEST(VCDFile, ManyEqualNamesKeepTapOrder) {
  // Enough names that an unstable sort would reorder equal ones.
  std::vector<TapSpec> taps;
  std::string xs, ys;
  for (unsigned i = 0; i < 60; ++i) {
    std::string name = i % 3 ? "x" : "y";
    taps.push_back({8, i + 1, {name}});
    (i % 3 ? xs : ys) += " $var wire " + std::to_string(i + 1) + " " +
                         std::string(1, char(33 + i)) + " " + name + " $end\n";
  }
  EXPECT_EQ(declarationsOf(taps), xs + ys);
}

TEST(VCDFile, TopScopeUsesPrintableModelName) {
  const std::pair<const char *, std::string> cases[] = {
      {"Counter", "Counter"}, {nullptr, "<NULL>"},      {"", "<EMPTY>"},
      {"\t", "<EMPTY>"},      {"my model", "my_model"}, {"soc/cpu", "soc/cpu"},
      {"x\x01y\xFF", "xy"},
  };
  for (const auto &[name, scope] : cases) {
    TestModel model(name, 16, {{8, 1, {"a"}}}, 16);
    TracedRun run = runTraced(model, [](TracedInstance &m) { m.initialize(); });
    EXPECT_TRUE(run.child.exitedNormally);
    EXPECT_EQ(run.vcd, Preamble + "$scope module " + scope +
                           " $end\n"
                           " $var wire 1 ! a $end\n" +
                           EndOfDefinitions + "0!\n#0\n")
        << scope;
  }
}

TEST(VCDFile, ModelWithoutTaps) {
  TestModel model("empty", 16, {}, 16);
  TracedRun run = runTraced(model, [](TracedInstance &m) {
    m.initialize();
    m.step(12);
  });
  EXPECT_TRUE(run.child.exitedNormally);
  EXPECT_EQ(run.vcd, Preamble + "$scope module empty $end\n" +
                         EndOfDefinitions + "#12\n");
}

TEST(VCDFile, InitialValuesFromStorage) {
  // Taps that lie (partly) outside the storage read only the bytes inside
  // it; the rest of their value counts as zero.
  TestModel model("top", 20,
                  {{8, 12, {"v12"}},
                   {19, 16, {"straddles"}},
                   {1000, 8, {"outside"}},
                   {5, 0, {"none"}},
                   {10, 65, {"v65"}},
                   {0xFFFFFFFFFFFFFFFFull, 16, {"far"}}},
                  16);
  TracedRun run = runTraced(model, [](TracedInstance &m) {
    uint8_t *s = m.storage();
    s[8] = 0x34;
    s[9] = 0xFA;
    s[10] = 0x01;
    s[18] = 0x01;
    s[19] = 0xFF;
    m.initialize();
  });
  EXPECT_TRUE(run.child.exitedNormally);
  EXPECT_EQ(valueSection(run.vcd), "b101000110100 !\n"
                                   "b0000000011111111 \"\n"
                                   "b00000000 #\n"
                                   "$\n"
                                   "b1" +
                                       std::string(63, '0') +
                                       "1 %\n"
                                       "b0000000000000000 &\n"
                                       "#0\n");
}

TEST(VCDFile, MalformedRecordsDropTheRestOfTheirBuffer) {
  // Tap 1 is too wide to fit into a buffer of 4 words at all.
  TestModel model("top", 48, {{8, 1, {"a"}}, {16, 200, {"w"}}}, 4);
  TracedRun run = runTraced(model, [](TracedInstance &m) {
    m.initialize();
    // A tap index past the last tap: the marker behind it is not reached.
    m.writeWords({0, 1, 7, 0});
    m.step(10);
    m.swap();
    // Value words that would run past the buffer's end (and its words).
    m.writeWords({0, 0, 1, 5});
    m.swap();
    m.writeWords({0xFFFFFFFFFFFFFFFFull});
    m.swap();
    // Well-formed again.
    m.writeWords({0, 1});
    m.step(20);
  });
  EXPECT_TRUE(run.child.exitedNormally);
  EXPECT_EQ(run.child.err,
            "[OzraRuntime] WARNING: Malformed trace data for VCD trace file "
            "\"" +
                run.path + "\" was dropped.\n");
  EXPECT_EQ(valueSection(run.vcd), "0!\n"
                                   "b" +
                                       std::string(200, '0') +
                                       " \"\n"
                                       "#0\n"
                                       "1!\n"
                                       "#10\n"
                                       "0!\n"
                                       "1!\n"
                                       "#20\n"
                                       "#20\n");
}

TEST(VCDFile, FailedWritesAreReportedOnceWhenTheyHappen) {
  if (access("/dev/full", W_OK) != 0)
    FAIL() << "/dev/full is needed to make writes fail";
  TestModel model("top", 16, {{8, 1, {"a"}}, {9, 8, {"b"}}}, 16);
  ChildResult r = runInChild([&] {
    TracedInstance m(model, "vcd;traceFile=/dev/full");
    m.initialize();
    for (uint64_t i = 0; i < 20000; ++i) {
      m.record(i % 2, {i});
      m.step(i);
    }
    // The first write, of the declarations, failed: reported by now.
    std::fputs("deleting\n", stderr);
    m.remove();
    // The model ran on to its end.
    std::fputs("done\n", stdout);
  });
  EXPECT_TRUE(r.exitedNormally);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "[OzraRuntime] WARNING: Writing VCD trace file "
                   "\"/dev/full\" failed. The trace is incomplete.\n"
                   "deleting\n");
}

TEST(VCDFile, UnopenableFileLeavesTheModelUntraced) {
  TempDir dir;
  // A quote and a backslash in the path are escaped in the message.
  std::string path = dir.file("mi\"ss\\ing/trace.vcd");
  std::string quoted = dir.path() + "/mi\\\"ss\\\\ing/trace.vcd";
  TestModel model("top", 16, counterTaps(), 4);
  ChildResult r = runInChild([&] {
    TracedInstance m(model, "vcd;traceFile=\"" + dir.path() +
                                "/mi\\\"ss\\\\ing/trace.vcd\"");
    m.initialize();
    for (uint64_t i = 0; i < 100; ++i) {
      m.record(0, {i});
      m.step(i);
    }
    m.remove();
  });
  EXPECT_TRUE(r.exitedNormally);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[OzraRuntime] WARNING: Unable to open VCD trace file \"" +
                       quoted + "\" for writing. No trace will be produced.\n");
  EXPECT_NE(access(dir.path().c_str(), F_OK), -1);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(VCDFile, DebugReportsTheCreatedFile) {
  TempDir dir;
  std::string path = dir.file("q\"uo\\te.vcd");
  TestModel model("top", 16, counterTaps(), 4);
  ChildResult r = runInChild([&] {
    TracedInstance m(model, "debug;vcd;traceFile=\"" + dir.path() +
                                "/q\\\"uo\\\\te.vcd\"");
    m.initialize();
    m.remove();
  });
  EXPECT_TRUE(r.exitedNormally);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\n[OzraRuntime] Created VCD trace file: \"" +
                       dir.path() + "/q\\\"uo\\\\te.vcd\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(path).compare(0, Preamble.size(), Preamble), 0);
}

} // namespace
