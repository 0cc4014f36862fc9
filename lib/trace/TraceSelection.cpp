//===- TraceSelection.cpp - Which signals a trace writes ------------------===//

#include "TraceSelection.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringExtras.h"

namespace drovn::ozra::runtime::impl {

namespace {

/// Whether \p glob, in which "*" matches any run of bytes, matches all of
/// \p text. Backtracks to the last "*" only, so it takes at most
/// |glob| * |text| steps.
bool globMatches(llvm::StringRef glob, llvm::StringRef text) {
  size_t g = 0, t = 0;
  size_t starGlob = llvm::StringRef::npos, starText = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      starGlob = g++;
      starText = t;
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (starGlob != llvm::StringRef::npos) {
      g = starGlob + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*')
    ++g;
  return g == glob.size();
}

/// The parts of the signal name \p name, its bit range dropped.
void splitSignalPath(llvm::StringRef name,
                     llvm::SmallVectorImpl<llvm::StringRef> &parts) {
  name.split(parts, '/', -1, /*KeepEmpty=*/true);
  parts.back() = stripBitRange(parts.back());
}

} // namespace

llvm::StringRef stripBitRange(llvm::StringRef name) {
  if (!name.endswith("]"))
    return name;
  size_t open = name.rfind('[');
  if (open == llvm::StringRef::npos)
    return name;
  llvm::StringRef range = name.slice(open + 1, name.size() - 1);
  auto [msb, lsb] = range.split(':');
  auto isNumber = [](llvm::StringRef s) {
    return !s.empty() && llvm::all_of(s, llvm::isDigit);
  };
  if (!isNumber(msb.trim(' ')) ||
      (range.contains(':') && !isNumber(lsb.trim(' '))))
    return name;
  return name.take_front(open).rtrim(' ');
}

std::optional<TracePathPattern> TracePathPattern::parse(llvm::StringRef text) {
  if (text.empty())
    return std::nullopt;
  llvm::SmallVector<llvm::StringRef, 8> parts;
  text.split(parts, '/', -1, /*KeepEmpty=*/true);
  TracePathPattern pattern;
  for (llvm::StringRef part : parts) {
    if (part.empty())
      return std::nullopt;
    // Two "**" in a row match what one does.
    if (part == "**" && !pattern.parts.empty() && pattern.parts.back() == "**")
      continue;
    pattern.parts.push_back(part.str());
  }
  return pattern;
}

bool TracePathPattern::matchesPrefixOf(
    llvm::ArrayRef<llvm::StringRef> path) const {
  // reach[q * (n + 1) + p]: the parts from q on match a leading run of the
  // path's parts from p on. Filled from the end, so that every "**" is
  // settled in one pass whatever the number of them.
  const size_t numParts = parts.size(), n = path.size();
  llvm::SmallVector<bool, 64> reach((numParts + 1) * (n + 1), false);
  auto at = [&](size_t q, size_t p) { return reach[q * (n + 1) + p]; };
  for (size_t p = 0; p <= n; ++p)
    reach[numParts * (n + 1) + p] = true;
  for (size_t q = numParts; q-- > 0;) {
    for (size_t p = n + 1; p-- > 0;) {
      bool matched;
      if (parts[q] == "**")
        matched = at(q + 1, p) || (p < n && at(q, p + 1));
      else
        matched = p < n && at(q + 1, p + 1) && globMatches(parts[q], path[p]);
      reach[q * (n + 1) + p] = matched;
    }
  }
  return at(0, 0);
}

std::optional<std::vector<TracePathPattern>>
parseTracePathPatterns(llvm::StringRef list) {
  llvm::SmallVector<llvm::StringRef, 4> texts;
  list.split(texts, ',', -1, /*KeepEmpty=*/true);
  std::vector<TracePathPattern> patterns;
  for (llvm::StringRef text : texts) {
    std::optional<TracePathPattern> pattern =
        TracePathPattern::parse(text.trim(" \t"));
    if (!pattern)
      return std::nullopt;
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

bool TraceSignalSelection::anyMatches(
    llvm::ArrayRef<TracePathPattern> patterns,
    llvm::ArrayRef<llvm::StringRef> withModel) {
  for (const TracePathPattern &pattern : patterns)
    if (pattern.matchesPrefixOf(withModel.drop_front()) ||
        pattern.matchesPrefixOf(withModel))
      return true;
  return false;
}

bool TraceSignalSelection::selects(llvm::StringRef name) const {
  llvm::SmallVector<llvm::StringRef, 16> withModel;
  withModel.push_back(modelName);
  splitSignalPath(name, withModel);
  if (maxDepth && withModel.size() - 1 > *maxDepth)
    return false;
  if (!scopes.empty() && !anyMatches(scopes, withModel))
    return false;
  return excludes.empty() || !anyMatches(excludes, withModel);
}

} // namespace drovn::ozra::runtime::impl
