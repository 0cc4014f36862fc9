//===- ParseArgsTest.cpp - The runtime argument string --------------------===//

#include "StreamCapture.h"
#include "TestModel.h"
#include "runtime/ModelInstance.h"

#include <gtest/gtest.h>

using namespace drovn::ozra::runtime;
using namespace drovn::ozra::runtime::impl;

namespace {

using Map = ModelInstance::ArgMap;

// What one parse leaves behind, copied out so that it outlives the instance. The ID is included
// because these instances are created in the test process itself, where the number depends on what
// ran before.
struct ParseResult {
  Map args;
  bool debug;
  TraceMode traceMode;
  std::string out;
  std::string err;
  uint64_t id;
};

/// Parses \p input for a fresh instance of a model without instrumentation,
/// with both streams captured.
ParseResult parse(const char *input, size_t length = std::string::npos) {
  // Built once and shared by all calls, since parsing needs a model only to create the instance.
  static ozra_test::TestModel model("m", 8);
  OzraState state{};
  // The instance gets a null argument string and is created before the capture starts. The
  // captured output and the arguments therefore come from the parseArgs() call below alone.
  ModelInstance instance(&model.info, nullptr, &state);
  std::string text = input ? std::string(input, length == std::string::npos
                                                    ? std::strlen(input)
                                                    : length)
                           : std::string();
  ozra_test::StreamCapture capture;
  instance.parseArgs(input ? text.c_str() : nullptr);
  // The capture has to be finished before its out and err are read.
  capture.finish();
  ParseResult r{
      instance.getArgs(), instance.isDebug(), instance.getTraceMode(),
      capture.out,        capture.err,        instance.getInstanceID()};
  return r;
}

// Builds the warning for one rejected argument. The key part is left out when no key was read:
// "=v" gives just "Invalid key", while "my key=1" gives "Invalid key for key "my"", the part
// before the forbidden blank.
std::string warning(const std::string &reason, const std::string &key = "") {
  std::string w =
      "[OzraRuntime] WARNING: Malformed runtime argument: " + reason;
  if (!key.empty())
    w += " for key \"" + key + "\"";
  return w + ", ignoring\n";
}

const std::string InvalidKey = "Invalid key";
const std::string QuoteInValue =
    "Unquoted value contains forbidden character '\"'";
const std::string Unterminated = "Unterminated quoted value";
const std::string TruncatedEscape = "Truncated escape sequence in quoted value";
const std::string InvalidEscape = "Invalid escape sequence in quoted value";
const std::string AfterQuote = "Unexpected content after closing quote";

TEST(ParseArgs, Table) {
  // A key without "=" maps to no value, which differs from "k=", where the value is an empty
  // string.
  const auto none = std::nullopt;
  // Some rules the table fixes: debug counts by presence, so "debug=0" turns it on. With several
  // trace formats SAIF wins over FST and FST over VCD, in whatever order they come. After an error
  // the parser skips to the next semicolon without regard to quotes: in u=a"b;c";d the first quote
  // rejects u, the skip ends before c, the quote after c rejects that too, and d is read normally.
  struct Case {
    const char *input;
    Map args;
    bool debug;
    TraceMode mode;
    std::string warnings;
  } cases[] = {
      {"", {}, false, TraceMode::None, ""},
      {";;;", {}, false, TraceMode::None, ""},
      {"vcd", {{"vcd", none}}, false, TraceMode::VCD, ""},
      {"fst;vcd", {{"fst", none}, {"vcd", none}}, false, TraceMode::FST, ""},
      {"vcd;fst", {{"fst", none}, {"vcd", none}}, false, TraceMode::FST, ""},
      {"saif", {{"saif", none}}, false, TraceMode::SAIF, ""},
      {"vcd;saif;fst",
       {{"fst", none}, {"saif", none}, {"vcd", none}},
       false,
       TraceMode::SAIF,
       ""},
      {"debug=0", {{"debug", "0"}}, true, TraceMode::None, ""},
      {"Debug;VCD;Fst",
       {{"Debug", none}, {"Fst", none}, {"VCD", none}},
       false,
       TraceMode::None,
       ""},
      {";a=1;;b;", {{"a", "1"}, {"b", none}}, false, TraceMode::None, ""},
      {"k=", {{"k", ""}}, false, TraceMode::None, ""},
      {"k=\"\"", {{"k", ""}}, false, TraceMode::None, ""},
      {"k", {{"k", none}}, false, TraceMode::None, ""},
      // Repeats: the last well-formed occurrence wins, a malformed one
      // changes nothing.
      {"k=1;k=2", {{"k", "2"}}, false, TraceMode::None, ""},
      {"k=1;k", {{"k", none}}, false, TraceMode::None, ""},
      {"k=1;k=\"x",
       {{"k", "1"}},
       false,
       TraceMode::None,
       warning(Unterminated, "k")},
      // Nothing is trimmed.
      {"debug; vcd",
       {{"debug", none}},
       true,
       TraceMode::None,
       warning(InvalidKey)},
      {"my key=1;b",
       {{"b", none}},
       false,
       TraceMode::None,
       warning(InvalidKey, "my")},
      {"k= v ", {{"k", " v "}}, false, TraceMode::None, ""},
      {"=v;a", {{"a", none}}, false, TraceMode::None, warning(InvalidKey)},
      {"a=b=c", {{"a", "b=c"}}, false, TraceMode::None, ""},
      {"a\"b=1", {}, false, TraceMode::None, warning(InvalidKey, "a")},
      {"a=\\x\t;", {{"a", "\\x\t"}}, false, TraceMode::None, ""},
      // Quoted values.
      {"p=\"a;b=c d\"", {{"p", "a;b=c d"}}, false, TraceMode::None, ""},
      {"p=\"q\\\"r\\\\s\"", {{"p", "q\"r\\s"}}, false, TraceMode::None, ""},
      {"p=\"a\\n\";x;y",
       {{"x", none}, {"y", none}},
       false,
       TraceMode::None,
       warning(InvalidEscape, "p")},
      // An invalid escape of a semicolon swallows it: the skip runs on.
      {"p=\"a\\;x\";y",
       {{"y", none}},
       false,
       TraceMode::None,
       warning(InvalidEscape, "p")},
      {"p=\"abc", {}, false, TraceMode::None, warning(Unterminated, "p")},
      {"p=\"abc\\", {}, false, TraceMode::None, warning(TruncatedEscape, "p")},
      {"p=\"a\"b;c",
       {{"c", none}},
       false,
       TraceMode::None,
       warning(AfterQuote, "p")},
      {"p=\"a\" ", {}, false, TraceMode::None, warning(AfterQuote, "p")},
      // A quote inside an unquoted value; the skip ignores quotes, so the
      // semicolon inside the later quoted part ends it.
      {"u=a\"b;c\";d",
       {{"d", none}},
       false,
       TraceMode::None,
       warning(QuoteInValue, "u") + warning(InvalidKey, "c")},
      // Warnings come in string order, all of them.
      {"a b;=;c=\"",
       {},
       false,
       TraceMode::None,
       warning(InvalidKey, "a") + warning(InvalidKey) +
           warning(Unterminated, "c")},
      // Bytes above 0x7F are not graphic in the C locale.
      {"k\xC3\xA9=1;z",
       {{"z", none}},
       false,
       TraceMode::None,
       warning(InvalidKey, "k")},
      // Byte-wise key order: upper case before lower case, prefix first.
      {"b;B;ab;a;a0",
       {{"B", none}, {"a", none}, {"a0", none}, {"ab", none}, {"b", none}},
       false,
       TraceMode::None,
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    ParseResult r = parse(c.input);
    EXPECT_EQ(r.args, c.args);
    EXPECT_EQ(r.debug, c.debug);
    EXPECT_EQ(r.traceMode, c.mode);
    // Compared as one string, so the number and the order of the warnings count as well as their
    // text.
    EXPECT_EQ(r.err, c.warnings);
    // With debug on, the listing contains the instance ID and is checked in DebugListing instead.
    if (!r.debug) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(ParseArgs, NullStringDoesNothing) {
  // parse() passes the null pointer on to parseArgs() instead of an empty string, so this differs
  // from the empty input in the table.
  ParseResult r = parse(nullptr);
  EXPECT_TRUE(r.args.empty());
  EXPECT_FALSE(r.debug);
  EXPECT_EQ(r.traceMode, TraceMode::None);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ParseArgs, DebugListing) {
  // debug stands in second place on purpose: the listing must still show x, which comes before it,
  // so it is printed after the whole string is parsed.
  const char *input = "x=\"a\\\"b\";debug;e=;bad key;traceFile=out/t.vcd";
  ParseResult r = parse(input);
  std::string id = std::to_string(r.id);
  // The listing echoes the input unchanged, then gives the arguments in key order. Values appear
  // in quotes after unescaping and are not escaped again, so x is shown as "a"b". The rejected
  // "bad key" is missing here and appears only as a warning.
  EXPECT_EQ(r.out, "[OzraRuntime] Argument string for instance ID " + id +
                       ": " + input +
                       "\n"
                       "[OzraRuntime] Parsed argument(s):\n"
                       "[OzraRuntime]   debug\n"
                       "[OzraRuntime]   e = \"\"\n"
                       "[OzraRuntime]   traceFile = \"out/t.vcd\"\n"
                       "[OzraRuntime]   x = \"a\"b\"\n");
  EXPECT_EQ(r.err, warning(InvalidKey, "bad"));
}

TEST(ParseArgs, EveryByteIsExamined) {
  // A NUL ends the C string; everything before it is parsed, including a
  // long run of arguments.
  std::string input;
  for (int i = 0; i < 1000; ++i)
    input += "k" + std::to_string(i) + "=" + std::to_string(i) + ";";
  ParseResult r = parse(input.c_str());
  ASSERT_EQ(r.args.size(), 1000u);
  // The last of the 1000 arguments has to be there with its own value, which shows that the parser
  // reached the end of the string.
  EXPECT_EQ(r.args.at("k999"), std::optional<std::string>("999"));
}

TEST(TraceFilePath, DefaultAndGivenPaths) {
  // The default name is the model name, an underscore, the instance ID and the suffix. Blanks,
  // slashes and backslashes in the name become underscores, while dots and colons stay. A null or
  // empty name leaves just the underscore. A traceFile key without a value, or spelled in another
  // case, counts as not given, but "traceFile=" gives an empty path.
  struct Case {
    const char *modelName;
    const char *args;
    std::string expected; // relative to the working directory when not "/"
    bool relativeToCwd;
  } cases[] = {
      {"top", "", "top_", true},
      {"my core/u1", "", "my_core_u1_", true},
      {"a\\b.c:d", "", "a_b.c:d_", true},
      {nullptr, "", "_", true},
      {"", "", "_", true},
      {"top", "traceFile", "top_", true},
      {"top", "tracefile=x.vcd", "top_", true},
      {"top", "traceFile=out/trace.vcd", "out/trace.vcd", false},
      {"top", "traceFile=trace", "trace", false},
      {"top", "traceFile=", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ozra_test::TestModel model(c.modelName, 8);
    OzraState state{};
    // Started before the instance is created, because the constructor parses the arguments here
    // and may print.
    ozra_test::StreamCapture quiet;
    ModelInstance instance(&model.info, c.args, &state);
    quiet.finish();
    // The suffix belongs to the default name only: "traceFile=trace" stays "trace", while model
    // top with ID 5 gives top_5.vcd in the working directory.
    std::filesystem::path p = instance.getTraceFilePath(".vcd");
    if (c.relativeToCwd)
      EXPECT_EQ(p, std::filesystem::current_path() /
                       (c.expected + std::to_string(instance.getInstanceID()) +
                        ".vcd"));
    else
      EXPECT_EQ(p, std::filesystem::path(c.expected));
  }
}

} // namespace
