//===- TraceSelection.h - Which signals a trace writes ----------*- C++ -*-===//
//
// The choice of signals that a user makes at run time. A signal is named by
// its path as the model names it: parts separated by "/", the last one the
// signal's own name, whose bit range ("data[7:0]") is not part of it. A
// pattern is a path of parts in which "*" matches any bytes within one part
// and a part "**" matches any number of parts, none included. A pattern
// matches a signal when it matches the signal's path or the path of one of
// its scopes (a scope selects everything below it), with or without the
// model's own name in front.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACESELECTION_H
#define DROVN_OZRA_TRACE_TRACESELECTION_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <optional>
#include <string>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// One pattern, split into its parts.
class TracePathPattern {
public:
  /// The pattern \p text; none when it is empty or has an empty part.
  static std::optional<TracePathPattern> parse(llvm::StringRef text);

  /// Whether the pattern matches \p path or one of its leading runs of
  /// parts.
  bool matchesPrefixOf(llvm::ArrayRef<llvm::StringRef> path) const;

private:
  std::vector<std::string> parts;
};

/// The patterns of a comma-separated list, blanks around each one dropped;
/// none when the list or one of its patterns is empty or malformed.
std::optional<std::vector<TracePathPattern>>
parseTracePathPatterns(llvm::StringRef list);

/// Which of a model's signals a trace writes: those that a scope pattern
/// matches (every signal when there is none), less those that an exclude
/// pattern matches, at most a given depth below the top scope.
class TraceSignalSelection {
public:
  /// \p modelName is the model's own name, which a pattern may begin with.
  explicit TraceSignalSelection(llvm::StringRef modelName)
      : modelName(modelName.str()) {}

  void setScopePatterns(std::vector<TracePathPattern> patterns) {
    scopes = std::move(patterns);
  }
  void setExcludePatterns(std::vector<TracePathPattern> patterns) {
    excludes = std::move(patterns);
  }
  /// Keeps only signals at most \p depth levels below the top scope (1: the
  /// top scope's own signals).
  void setMaxDepth(unsigned depth) { maxDepth = depth; }

  /// True when every signal is written, whatever its name.
  bool selectsEverything() const {
    return scopes.empty() && excludes.empty() && !maxDepth;
  }

  /// Whether the signal of name \p name is written.
  bool selects(llvm::StringRef name) const;

private:
  /// True when one of \p patterns matches \p path, with or without the
  /// model's name in front (\p withModel is that longer path).
  static bool anyMatches(llvm::ArrayRef<TracePathPattern> patterns,
                         llvm::ArrayRef<llvm::StringRef> withModel);

  std::string modelName;
  std::vector<TracePathPattern> scopes;
  std::vector<TracePathPattern> excludes;
  std::optional<unsigned> maxDepth;
};

/// \p name without the bit range at its end ("[7:0]", "[3]") and the blanks
/// before it.
llvm::StringRef stripBitRange(llvm::StringRef name);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACESELECTION_H
