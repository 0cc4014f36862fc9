//===- Messages.h - Internal errors and tagged messages ---------*- C++ -*-===//
//
// The runtime's one way to stop on an internal inconsistency, and the one
// builder of the tagged lines that it writes about itself. Every layer of
// the library reports through these.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SUPPORT_MESSAGES_H
#define DROVN_OZRA_SUPPORT_MESSAGES_H

#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/Twine.h"

#include <string>

namespace drovn::ozra::runtime::impl {

/// Flushes the print output (see flushPrintOutputBeforeAbort), writes
/// "[OzraRuntime] Internal Error: " and \p message as one line to standard
/// error, flushes it and aborts the process.
[[noreturn]] void fatalError(llvm::StringRef message);

/// The tag that begins every line the runtime writes about itself.
inline constexpr llvm::StringRef MessageTag = "[OzraRuntime] ";

/// The kinds of message line: where each goes and what follows the tag.
enum class MessageLevel {
  /// Progress and debug lines, on standard output: the tag alone.
  Progress,
  /// "WARNING: " after the tag, on standard error.
  Warning,
  /// "ERROR: " after the tag, on standard error.
  Error,
};

/// The whole line of a message: the tag, the prefix of \p level, \p text
/// and a newline.
std::string formatMessageLine(MessageLevel level, const llvm::Twine &text);

/// Writes the line of a message (see formatMessageLine) to the stream of
/// \p level with a single write and flushes it, after the print output
/// written before it (see writeLineAfterPrintOutput), so that lines of
/// concurrent instances never mix and never land inside a print's text.
void printMessage(MessageLevel level, const llvm::Twine &text);

/// Appends \p path in double quotes, with a backslash before every double
/// quote and backslash inside it, as messages show file paths.
void appendQuotedPath(std::string &out, llvm::StringRef path);

/// \p path as messages show it (see appendQuotedPath).
std::string quotedPath(llvm::StringRef path);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SUPPORT_MESSAGES_H
