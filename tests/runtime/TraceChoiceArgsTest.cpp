//===- TraceChoiceArgsTest.cpp - Trace choices from the argument string ---===//
//
// Each case is an argument string, what it chooses, and the warnings of the
// values that cannot be read (which leave their key out and the others in).
//
//===----------------------------------------------------------------------===//

#include "runtime/TraceChoiceArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

struct Case {
  const char *args;
  std::optional<uint64_t> start, end, maxSize;
  /// Names of the model "top" and whether the choice writes them.
  std::vector<std::pair<const char *, bool>> names;
  std::vector<std::string> warnings;
};

std::string warning(const char *text) {
  return std::string("[OzraRuntime] WARNING: ") + text + "\n";
}

TEST(TraceChoiceArgs, Table) {
  const Case cases[] = {
      {"vcd", {}, {}, {}, {{"cpu/x", true}, {"clk", true}}, {}},
      {"traceStart=1.5us;traceEnd=2ms", 1500000000, 2000000000000, {}, {}, {}},
      {"traceEnd=300", {}, 300, {}, {}, {}},
      {"traceMaxSize=512M", {}, {}, 512ull << 20, {}, {}},
      {"traceScope=cpu;traceExclude=cpu/dbg*",
       {},
       {},
       {},
       {{"cpu/x", true}, {"cpu/dbg_en", false}, {"clk", false}},
       {}},
      {"traceDepth=1", {}, {}, {}, {{"cpu/x", false}, {"clk", true}}, {}},
      {"traceScope=\"cpu, mem\"",
       {},
       {},
       {},
       {{"cpu/x", true}, {"mem/y", true}, {"clk", false}},
       {}},
      // Unreadable values: one warning each, the key ignored, the other
      // keys kept.
      {"traceStart=1.5 us;traceEnd=3ns",
       {},
       3000000,
       {},
       {},
       {warning("Invalid value \"1.5 us\" for traceStart, which takes a "
                "time: a decimal number with an optional unit fs, ps, ns, "
                "us, ms or s (for example traceStart=1.5us). Ignoring it.")}},
      {"traceStart;traceMaxSize=1T;traceDepth=0;traceScope=a,,b;"
       "traceExclude=/x;traceEnd=2h",
       {},
       {},
       {},
       {{"a/x", true}},
       {warning("Invalid value \"0\" for traceDepth, which takes a number "
                "of levels from 1 (for example traceDepth=2). Ignoring it."),
        warning("Invalid value \"2h\" for traceEnd, which takes a time: a "
                "decimal number with an optional unit fs, ps, ns, us, ms or "
                "s (for example traceEnd=20us). Ignoring it."),
        warning("Invalid value \"/x\" for traceExclude, which takes "
                "comma-separated signal path patterns (for example "
                "traceExclude=top/cpu/**/debug*). Ignoring it."),
        warning("Invalid value \"1T\" for traceMaxSize, which takes a size: "
                "a decimal number with an optional unit K, M, G, kB, MB or GB "
                "(for example traceMaxSize=512M). Ignoring it."),
        warning("Invalid value \"a,,b\" for traceScope, which takes "
                "comma-separated signal path patterns (for example "
                "traceScope=top/cpu,top/mem/*). Ignoring it."),
        warning("Missing value for traceStart, which takes a time: a decimal "
                "number with an optional unit fs, ps, ns, us, ms or s (for "
                "example traceStart=1.5us). Ignoring it.")}},
  };
  for (const Case &c : cases) {
    ArgMap args;
    parseArgString(c.args, args, [](llvm::StringRef) {
      ADD_FAILURE() << "malformed argument";
    });
    std::vector<std::string> warnings;
    TraceChoice choice =
        readTraceChoice(args, "top", [&](llvm::StringRef line) {
          warnings.push_back(line.str());
        });
    SCOPED_TRACE(c.args);
    EXPECT_EQ(choice.windowStart, c.start);
    EXPECT_EQ(choice.windowEnd, c.end);
    EXPECT_EQ(choice.maxFileSize, c.maxSize);
    for (auto [name, selected] : c.names)
      EXPECT_EQ(choice.signals.selects(name), selected) << name;
    EXPECT_EQ(warnings, c.warnings);
    // Only the first case and the one whose every value is ignored leave
    // the whole trace.
    EXPECT_EQ(choice.isEverything(), &c == &cases[0] || &c == &cases[8]);
  }
}

} // namespace
