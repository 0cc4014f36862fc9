//===- TraceScopeTree.h - Scopes and names of a model's taps ----*- C++ -*-===//
//
// The declarations of a trace, for every trace format: the tap names sorted
// byte-wise (equal names in tap order), split at "/" into scopes and a
// variable name, each part in its printable form. A scope is opened once per
// run of names below it; a tap with several names is declared once per name,
// the first in sorted order being its own declaration and the later ones its
// aliases.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACESCOPETREE_H
#define DROVN_OZRA_TRACE_TRACESCOPETREE_H

#include "drovn/OzraRuntime.h"
#include "trace/TraceSelection.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// What stands for a name that is empty once made printable.
inline constexpr llvm::StringRef EmptyNameText = "<EMPTY>";
/// What stands for the name of a model that has none (a null name).
inline constexpr llvm::StringRef NullNameText = "<NULL>";

/// Appends the printable form of the scope or variable name \p raw (spaces
/// become "_", bytes that `isprint` rejects are dropped), or "<EMPTY>" when
/// that form is empty.
void appendPrintableName(std::string &out, llvm::StringRef raw);

/// The name of the top scope of a model's trace: the printable form of
/// \p modelName, or "<NULL>" when there is none.
std::string topScopeName(const char *modelName);

/// One step of the walk through the declarations.
struct TraceDeclaration {
  enum Kind : uint8_t {
    /// Opens a scope named `name`, inside the scope open before.
    OpenScope,
    /// Closes the innermost open scope.
    CloseScope,
    /// Declares a variable named `name` for tap `tap` in the innermost
    /// open scope.
    Variable,
  };
  explicit TraceDeclaration(Kind kind) : kind(kind) {}

  Kind kind;
  /// For a variable: true unless it is the tap's first name in sorted order.
  bool isAlias = false;
  /// For a variable: the tap it names.
  uint64_t tap = 0;
  /// For a scope or variable: its printable name.
  std::string name;
};

/// The declarations of the taps of \p traceInfo, in order, with every scope
/// that is opened closed again (the top scope of the model is not part of
/// it). Reads the names up to each tap's `nameEndOffset`. With \p selection,
/// only the names it selects are declared: a tap none of whose names is
/// selected has no declaration, and the first selected name of a tap is its
/// own declaration.
std::vector<TraceDeclaration>
buildTraceDeclarations(const OzraModelTraceInfo &traceInfo,
                       const TraceSignalSelection *selection = nullptr);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACESCOPETREE_H
