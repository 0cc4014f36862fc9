//===- FatalError.h - Internal errors and tagged messages -------*- C++ -*-===//
//
// The runtime's one way to stop on an internal inconsistency, and the helpers
// that write its tagged message lines.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_RUNTIME_FATALERROR_H
#define DROVN_OZRA_RUNTIME_FATALERROR_H

#include "llvm/ADT/StringRef.h"

#include <cstdio>
#include <string>

namespace drovn::ozra::runtime::impl {

/// Flushes the print output (see flushPrintOutputBeforeAbort), writes
/// "[OzraRuntime] Internal Error: " and \p message as one line to standard
/// error, flushes it and aborts the process.
[[noreturn]] void fatalError(llvm::StringRef message);

/// The tag that begins every line the runtime writes about itself.
inline constexpr llvm::StringRef MessageTag = "[OzraRuntime] ";

/// Writes \p line (which must end in a newline) to \p stream with a single
/// write and flushes it, so that lines of concurrent instances never mix.
/// The print output written before it is flushed first, under the print
/// lock, so that on one file the line never lands inside a print's text.
void writeMessageLine(std::FILE *stream, llvm::StringRef line);

/// Appends \p path in double quotes, with a backslash before every double
/// quote and backslash inside it, as messages show file paths.
void appendQuotedPath(std::string &out, llvm::StringRef path);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_RUNTIME_FATALERROR_H
