//===- TraceScopeTreeTest.cpp - Scopes and names of a model's taps --------===//
//
// The declarations every trace format writes: names sorted byte-wise with
// equal names in tap order, split into scopes, printable, aliases after the
// first name of their tap. Each case is a model's names and the walk they
// give, one item per declaration: "scope NAME", "end", "var TAP NAME" and
// "alias TAP NAME".
//
//===----------------------------------------------------------------------===//

#include "trace/TraceScopeTree.h"
#include "TestModel.h"

#include <gtest/gtest.h>

using namespace drovn::ozra::runtime::impl;
using ozra_test::TapSpec;
using ozra_test::TestModel;

namespace {

/// The walk of the declarations of taps with \p names (one list per tap).
/// With \p selection, only the names it selects.
std::string walkOf(const std::vector<std::vector<std::string>> &names,
                   const TraceSignalSelection *selection = nullptr) {
  // Both walkOf calls and the expected strings identify a tap by its index in names, since taps
  // are pushed in that order with the same two numbers. Only names, their order and the selection
  // can therefore change a walk.
  std::vector<TapSpec> taps;
  for (const std::vector<std::string> &tapNames : names)
    taps.push_back({8, 1, tapNames});
  TestModel model("top", 16, taps, 16);
  std::string walk;
  for (const TraceDeclaration &d :
       buildTraceDeclarations(model.trace, selection)) {
    // The separator goes in front of every item but the first, so a model that declares nothing
    // gives an empty string, which the "no taps" and "nothing selected" cases expect.
    if (!walk.empty())
      walk += "; ";
    // "end" carries no name, so a walk shows which scope closes only by nesting. An alias prints
    // the tap's index too, which ties it to the earlier "var" of the same tap.
    switch (d.kind) {
    case TraceDeclaration::OpenScope:
      walk += "scope " + d.name;
      break;
    case TraceDeclaration::CloseScope:
      walk += "end";
      break;
    case TraceDeclaration::Variable:
      walk += (d.isAlias ? "alias " : "var ") + std::to_string(d.tap) + " " +
              d.name;
      break;
    }
  }
  return walk;
}

TEST(TraceScopeTree, NamesSortedAndSplitIntoScopes) {
  struct Case {
    const char *what;
    std::vector<std::vector<std::string>> names;
    std::string walk;
  };
  // Order comes from the raw bytes, before names are made printable. In the first case 'B' (0x42)
  // precedes 'a' (0x61), and after "a" come '.' (0x2E), '/' (0x2F) and '0' (0x30), giving a.b,
  // a/x, a0. Likewise "a b" and "a_b" stay two scopes although both print as a_b. The literal
  // before "eg" is split because 'e' would otherwise be read as another digit of the \xFF escape.
  const Case cases[] = {
      {"byte order decides, not case or depth",
       {{"a"}, {"B"}, {"a0"}, {"a/x"}, {"a.b"}, {"ab/c"}, {"ab"}},
       "var 1 B; var 0 a; var 4 a.b; scope a; var 3 x; end; var 2 a0; "
       "var 6 ab; scope ab; var 5 c; end"},
      {"a tap with two names: the first in sorted order, then an alias",
       {{"core/count", "count_out"}, {"clk"}},
       "var 1 clk; scope core; var 0 count; end; alias 0 count_out"},
      {"the first name in sorted order need not be the first in the pool",
       {{"z/q", "m", "a/b/c"}, {"k"}},
       "scope a; scope b; var 0 c; end; end; var 1 k; alias 0 m; scope z; "
       "alias 0 q; end"},
      {"two taps with one name keep tap order",
       {{"x"}, {"x"}, {"w"}},
       "var 2 w; var 0 x; var 1 x"},
      {"one tap named twice alike", {{"x", "x"}}, "var 0 x; alias 0 x"},
      {"empty scope and variable names",
       {{"/x"}, {"a//x"}, {"a/"}, {""}},
       "var 3 <EMPTY>; scope <EMPTY>; var 0 x; end; scope a; var 2 <EMPTY>; "
       "scope <EMPTY>; var 1 x; end; end"},
      {"spaces become underscores, unprintable bytes are dropped",
       {{"my reg/data in"},
        {"\t"},
        {"r\x7F\x80\xFF"
         "eg"},
        {"s\x01/\x02"}},
       "var 1 <EMPTY>; scope my_reg; var 0 data_in; end; var 2 reg; "
       "scope s; var 3 <EMPTY>; end"},
      {"raw scope names that differ are different scopes",
       {{"a b/x"}, {"a_b/y"}},
       "scope a_b; var 0 x; end; scope a_b; var 1 y; end"},
      {"a deep last name closes every scope",
       {{"y/b/c/d"}, {"x"}},
       "var 1 x; scope y; scope b; scope c; var 0 d; end; end; end"},
      {"scopes are opened once per run of equal prefixes",
       {{"p/q/r"}, {"p/s"}, {"p/q/t"}, {"p/a"}},
       "scope p; var 3 a; scope q; var 0 r; var 2 t; end; var 1 s; end"},
      {"brackets, dots and dollars stay as they are",
       {{"b[7:0]"}, {"m.n/$x"}},
       "var 0 b[7:0]; scope m.n; var 1 $x; end"},
      {"no taps", {}, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(walkOf(c.names), c.walk) << c.what;
}

TEST(TraceScopeTree, OnlySelectedNamesAreDeclared) {
  struct Case {
    const char *what, *scope, *exclude;
    std::string walk;
  };
  // Tap 0 has two names, one inside a scope and one at the top, so a selection can drop its first
  // name and keep the second. Excluding "cpu,clk" removes cpu/alu/sum, and sum_out then appears as
  // "var 0" instead of "alias 0".
  const std::vector<std::vector<std::string>> names = {
      {"cpu/alu/sum", "sum_out"}, {"cpu/pc"}, {"mem/data[7:0]"}, {"clk"}};
  const Case cases[] = {
      {"a scope and everything below it", "cpu", "",
       "scope cpu; scope alu; var 0 sum; end; var 1 pc; end"},
      {"the first selected name of a tap is its own declaration", "sum_out", "",
       "var 0 sum_out"},
      {"a tap with no selected name and scopes left empty are not declared", "",
       "cpu,clk", "scope mem; var 2 data[7:0]; end; var 0 sum_out"},
      {"nothing selected", "nothing", "", ""},
  };
  for (const Case &c : cases) {
    // Built anew for each case, so no patterns carry over from the one before.
    TraceSignalSelection selection("top");
    // An empty string in the table means the setter is not called at all. Other strings must
    // parse, because the result is dereferenced directly.
    if (*c.scope)
      selection.setScopePatterns(*parseTracePathPatterns(c.scope));
    if (*c.exclude)
      selection.setExcludePatterns(*parseTracePathPatterns(c.exclude));
    EXPECT_EQ(walkOf(names, &selection), c.walk) << c.what;
  }
}

TEST(TraceScopeTree, ManyEqualNamesKeepTapOrder) {
  // Enough names that an unstable sort would reorder equal ones.
  std::vector<std::vector<std::string>> names;
  std::string xs, ys;
  // Every third tap, from 0 on, is named "y": 20 taps against 40 named "x". The names alternate in
  // tap order, so sorting must gather all of x (1, 2, 4, 5, ...) before y (0, 3, 6, ...).
  for (unsigned i = 0; i < 60; ++i) {
    std::string name = i % 3 ? "x" : "y";
    names.push_back({name});
    std::string &run = i % 3 ? xs : ys;
    run += (run.empty() ? "var " : "; var ") + std::to_string(i) + " " + name;
  }
  EXPECT_EQ(walkOf(names), xs + "; " + ys);
}

TEST(TraceScopeTree, PrintableNames) {
  // Each space gives its own underscore, so a lone space is not empty, while tabs and newlines
  // vanish without a replacement. Bytes are judged singly: both bytes of a UTF-8 é are dropped.
  // <EMPTY> stands in when no byte is left.
  const std::pair<std::string, std::string> cases[] = {
      {"count", "count"},       {"data in", "data_in"},
      {"my  reg", "my__reg"},   {"", "<EMPTY>"},
      {"\t", "<EMPTY>"},        {"\x7F\x80\xFF", "<EMPTY>"},
      {"a\tb\nc", "abc"},       {"\xC3\xA9t\xC3\xA9", "t"},
      {"x[3]:y.z", "x[3]:y.z"}, {" ", "_"},
  };
  for (const auto &[raw, printable] : cases) {
    // Text already in the output must survive, and must not hide that the name itself came out
    // empty.
    std::string out = "prefix ";
    appendPrintableName(out, raw);
    EXPECT_EQ(out, "prefix " + printable) << raw;
  }
}

TEST(TraceScopeTree, TopScopeUsesPrintableModelName) {
  // A null name is told apart from an empty one, and a slash does not split the model name:
  // "soc/cpu" stays one scope.
  const std::pair<const char *, std::string> cases[] = {
      {"Counter", "Counter"}, {nullptr, "<NULL>"},      {"", "<EMPTY>"},
      {"\t", "<EMPTY>"},      {"my model", "my_model"}, {"soc/cpu", "soc/cpu"},
      {"x\x01y\xFF", "xy"},
  };
  for (const auto &[name, scope] : cases)
    EXPECT_EQ(topScopeName(name), scope) << scope;
}

} // namespace
