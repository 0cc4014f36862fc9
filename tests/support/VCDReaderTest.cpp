//===- VCDReaderTest.cpp - The tests' reader of VCD text ------------------===//
//
// Every VCD and FST test judges files through this reader, so it must read
// both layouts it meets (the writer's and what fst2vcd prints) as a viewer
// would, and must not pass a malformed file as a good one.
//
//===----------------------------------------------------------------------===//

#include "VCDReader.h"

#include <gtest/gtest.h>

using namespace ozra_test;

namespace {

/// fst2vcd's layout: blocks over several lines, a $dumpvars block, a bit
/// range after the name, an alias and a variable of width 0.
const char *const ConverterText = "$date\n"
                                  "\tFri Dec 25 20:00:00 2026\n"
                                  "$end\n"
                                  "$version\n"
                                  "\tsome writer 1.0\n"
                                  "$end\n"
                                  "$timescale\n"
                                  "\t1fs\n"
                                  "$end\n"
                                  "$scope module top $end\n"
                                  "$var wire 1 ! clk $end\n"
                                  "$scope module sub $end\n"
                                  "$var wire 4 \" bus [3:0] $end\n"
                                  "$var wire 4 \" copy $end\n"
                                  "$var wire 0 # none $end\n"
                                  "$upscope $end\n"
                                  "$upscope $end\n"
                                  "$enddefinitions $end\n"
                                  "#0\n"
                                  "$dumpvars\n"
                                  "x!\n"
                                  "bx \"\n"
                                  "$end\n"
                                  "#5\n"
                                  "1!\n"
                                  "b1 \"\n"
                                  "#7\n"
                                  "0!\n"
                                  "1!\n"
                                  "b10z \"\n";

// Reads ConverterText once and checks each layer built on it: the declarations, the raw event list
// in file order, then the histories derived from both. The expected numbers are counted from that
// text, so a line added there changes them here.
TEST(VCDReader, ReadsDeclarationsValuesAndHistories) {
  VCDFile file = parseVCD(ConverterText);
  EXPECT_EQ(file.badLines, std::vector<std::string>{});
  // The text sits on a line of its own behind a tab; neither the tab nor the line breaks may end
  // up in the value.
  EXPECT_EQ(file.version, "some writer 1.0");
  EXPECT_EQ(file.timescale, "1fs");
  ASSERT_EQ(file.vars.size(), 4u);
  EXPECT_EQ(file.vars.at("top.clk").width, 1u);
  // The range stays part of the key, after a space, so looking up "top.sub.bus" alone would not
  // find this variable. The alias below shares the code and thus the value lines.
  EXPECT_EQ(file.vars.at("top.sub.bus [3:0]").code, "\"");
  EXPECT_EQ(file.vars.at("top.sub.copy").code, "\"");
  EXPECT_EQ(file.vars.at("top.sub.none").width, 0u);
  EXPECT_EQ(file.widthOf("\""), 4);
  // A code that no $var declares gives -1, which keeps it apart from a declared width of 0.
  EXPECT_EQ(file.widthOf("$"), -1);
  EXPECT_EQ(file.times(), (std::vector<uint64_t>{0, 5, 7}));
  // Three time lines and seven value lines; $dumpvars and its $end add none. Both clk values at
  // time 7 are events, but its history keeps only the last, 1, which equals the value from time 5
  // and so adds no entry.
  ASSERT_EQ(file.events.size(), 10u);
  EXPECT_FALSE(file.events[1].isTime);
  EXPECT_EQ(file.events[1].code, "!");
  EXPECT_EQ(file.events[1].bits, "x");
  EXPECT_EQ(file.events[4].time, 5u);

  // Unknown at first (and dropped as the value before the first), the
  // last value of a time, and short vectors extended by 0 or their x.
  EXPECT_EQ(file.historyOf("top.clk"), (History{{5, "1"}}));
  // "b1" fills up to 0001 and "b10z" to 010z. "bx" becomes xxxx at time 0, which is wholly unknown
  // and leaves no entry.
  History bus = {{5, "0001"}, {7, "010z"}};
  EXPECT_EQ(file.historyOf("top.sub.bus [3:0]"), bus);
  EXPECT_EQ(file.historyOf("top.sub.copy"), bus);
  EXPECT_EQ(file.historyOf("top.nothing"), History{});

  // One entry for each declared name, pairing width and history, so the alias appears in its own
  // right and the variable without any value line is still listed.
  auto signals = signalHistories(file);
  ASSERT_EQ(signals.size(), 4u);
  EXPECT_EQ(signals.at("top.sub.copy"), std::make_pair(4u, bus));
  EXPECT_EQ(signals.at("top.sub.none"), std::make_pair(0u, History{}));
}

// Here blocks close on the line that opens them and there is no $dumpvars. A value of width 0 is
// written as its code alone.
TEST(VCDReader, WriterLayoutWithWidthZeroValues) {
  VCDFile file = parseVCD("$version a writer $end\n"
                          "$timescale 1fs $end\n"
                          "$scope module m $end\n"
                          "$var wire 0 ! z $end\n"
                          "$var wire 3 \" v $end\n"
                          "$upscope $end\n"
                          "$enddefinitions $end\n"
                          "#0\n"
                          "!\n"
                          "bxx \"\n"
                          "#18446744073709551615\n"
                          "b111 \"\n");
  EXPECT_EQ(file.badLines, std::vector<std::string>{});
  EXPECT_EQ(file.version, "a writer");
  // Two times and three values; stopping here on a mismatch keeps the indexing below in bounds.
  ASSERT_EQ(file.events.size(), 5u);
  EXPECT_EQ(file.events[1].code, "!");
  EXPECT_EQ(file.events[1].bits, "");
  // An empty value is not an unknown one: it makes an entry at time 0, unlike a variable that
  // never gets a value.
  EXPECT_EQ(file.historyOf("m.z"), (History{{0, ""}}));
  // The time is 2^64 - 1, the largest that fits; the next number up is among the malformed cases
  // below.
  EXPECT_EQ(file.historyOf("m.v"), (History{{~uint64_t(0), "111"}}));
}

TEST(VCDReader, MalformedFilesAreNoticed) {
  // Leaves scope m open and declares only the code !, so a case can break the declarations before
  // body closes them, or name an undeclared code after it.
  const std::string head = "$scope module m $end\n"
                           "$var wire 2 ! v $end\n";
  const std::string body = "$upscope $end\n"
                           "$enddefinitions $end\n"
                           "#0\n";
  // In the declarations the fault is a message; after them it is the offending line itself,
  // unchanged.
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {head + "$var wire 2 \" v $end\n" + body, "$var m.v declared twice"},
      {head + "$var wire two \" w $end\n" + body, "bad $var: wire two \" w"},
      {head + "$var wire 2 \"\n", "$var without its $end"},
      {head + "$upscope $end\n" + body, "$upscope without its $scope"},
      {head + "v $end\n" + body, "stray word in the declarations: v"},
      {head, "no $enddefinitions"},
      {head + "$enddefinitions $end\n", "$scope m not closed"},
      {head + body + "b01 \"\n", "b01 \""},
      {head + body + "1\n", "1"},
      {head + body + "b01\n", "b01"},
      {head + body + "#1a\n", "#1a"},
      {head + body + "#18446744073709551616\n", "#18446744073709551616"},
      {head + body + "r1.5 !\n", "r1.5 !"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    VCDFile file = parseVCD(c.text);
    // front() on an empty list is undefined, so the test stops here, skipping the cases that are
    // left.
    ASSERT_FALSE(file.badLines.empty());
    // Only the first entry counts, since one fault can lead to further ones, as the stray word
    // below does.
    EXPECT_EQ(file.badLines.front(), c.fault);
  }
  // A stray word is passed over, and the declarations after it are read.
  VCDFile stray = parseVCD(head + "v $end\n" + body);
  EXPECT_EQ(stray.badLines,
            (std::vector<std::string>{"stray word in the declarations: v",
                                      "stray word in the declarations: $end"}));
  // Still just m.v: neither stray word became a variable.
  EXPECT_EQ(stray.vars.size(), 1u);
}

} // namespace
