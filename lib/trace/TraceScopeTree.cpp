//===- TraceScopeTree.cpp - Scopes and names of a model's taps ------------===//

#include "TraceScopeTree.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace drovn::ozra::runtime::impl {

namespace {
/// One name of a tap: which tap bears it and where it starts in the pool.
struct SignalNameRef {
  uint64_t tapIndex;
  uint64_t nameOffset;
};
} // namespace

void appendPrintableName(std::string &out, llvm::StringRef raw) {
  size_t start = out.size();
  for (char c : raw) {
    if (c == ' ')
      out += '_';
    else if (std::isprint(static_cast<unsigned char>(c)))
      out += c;
  }
  // The length on entry is the reference because `out` may already hold text. A raw name of
  // nothing but dropped bytes, such as a lone tab, also gets the placeholder.
  if (out.size() == start)
    out += EmptyNameText;
}

std::string topScopeName(const char *modelName) {
  if (!modelName)
    return NullNameText.str();
  std::string name;
  appendPrintableName(name, modelName);
  return name;
}

std::vector<TraceDeclaration>
buildTraceDeclarations(const OzraModelTraceInfo &traceInfo,
                       const TraceSignalSelection *selection) {
  std::vector<TraceDeclaration> declarations;
  uint64_t numTaps = traceInfo.numTraceTaps;
  // Leaving here also keeps the read of `traceTaps[0]` below within the array.
  if (numTaps == 0)
    return declarations;
  const char *pool = traceInfo.traceTapNames;

  // Collect the names tap by tap, in pool order.
  std::vector<SignalNameRef> names;
  names.reserve(numTaps);
  uint64_t tap = 0, offset = 0;
  // `nameEndOffset` is the offset of the NUL that ends the tap's last name. With the pool
  // "a\0b/c\0d\0" and an end offset of 5 for tap 0, the limit is 6: the names at 0 and 2 go to tap
  // 0, the one at 6 to tap 1.
  uint64_t limit = traceInfo.traceTaps[0].nameEndOffset + 1;
  while (tap < numTaps) {
    if (!selection || selection->selects(pool + offset))
      names.push_back(SignalNameRef{tap, offset});
    // A name that is not selected is still stepped over, or the later names would be given to the
    // wrong tap.
    offset += std::strlen(pool + offset) + 1;
    if (offset >= limit && ++tap < numTaps)
      limit = traceInfo.traceTaps[tap].nameEndOffset + 1;
  }

  // Byte-wise order (strcmp compares as unsigned char); equal names keep
  // their tap order. Names below one scope path then form one run.
  std::stable_sort(names.begin(), names.end(),
                   [pool](const SignalNameRef &a, const SignalNameRef &b) {
                     return std::strcmp(pool + a.nameOffset,
                                        pool + b.nameOffset) < 0;
                   });

  std::vector<bool> declared(numTaps, false);
  // Holds the raw parts, not the printable ones, so "a b" and "a_b" stay two scopes though both
  // print as "a_b".
  std::vector<llvm::StringRef> scopeStack;
  llvm::SmallVector<llvm::StringRef, 8> parts;
  declarations.reserve(names.size() + 16);
  for (const SignalNameRef &ref : names) {
    llvm::StringRef name(pool + ref.nameOffset);
    parts.clear();
    name.split(parts, '/', -1, /*KeepEmpty=*/true);
    size_t numScopes = parts.size() - 1;

    // Scopes shared with the previous name stay open. Going from "a/b/x" to "a/c/y", `common` is
    // 1: b is closed, c is opened inside a.
    size_t common = 0;
    while (common < numScopes && common < scopeStack.size() &&
           parts[common] == scopeStack[common])
      ++common;
    while (scopeStack.size() > common) {
      scopeStack.pop_back();
      declarations.emplace_back(TraceDeclaration::CloseScope);
    }
    while (scopeStack.size() < numScopes) {
      TraceDeclaration &scope = declarations.emplace_back(
          TraceDeclaration{TraceDeclaration::OpenScope});
      appendPrintableName(scope.name, parts[scopeStack.size()]);
      scopeStack.push_back(parts[scopeStack.size()]);
    }

    TraceDeclaration &variable =
        declarations.emplace_back(TraceDeclaration::Variable);
    variable.tap = ref.tapIndex;
    // Only selected names get here, so a tap's first selected name is never an alias.
    variable.isAlias = declared[ref.tapIndex];
    declared[ref.tapIndex] = true;
    appendPrintableName(variable.name, parts.back());
  }
  for (size_t i = scopeStack.size(); i > 0; --i)
    declarations.emplace_back(TraceDeclaration::CloseScope);
  return declarations;
}

} // namespace drovn::ozra::runtime::impl
