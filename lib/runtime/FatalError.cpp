//===- FatalError.cpp - Internal errors and tagged messages ---------------===//

#include "FatalError.h"
#include "format/PrintOutput.h"

#include <cstdlib>
#include <cstring>

namespace drovn::ozra::runtime::impl {

void writeMessageLine(std::FILE *stream, llvm::StringRef line) {
  // After the print output written before it, and never inside it.
  writeLineAfterPrintOutput(stream, line);
}

/// Writes \p text to standard error and flushes it, with no lock: the print
/// lock is already held, or could not be had, when this runs.
static void writeToStderr(llvm::StringRef text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void fatalError(llvm::StringRef message) {
  // The print output so far is not lost with the process; the thread may
  // hold the print lock itself, which this takes into account.
  flushPrintOutputBeforeAbort();
  // Assembled on the stack: this may run because memory ran out.
  static constexpr llvm::StringRef Prefix = "[OzraRuntime] Internal Error: ";
  char line[1024];
  if (Prefix.size() + message.size() + 1 <= sizeof(line)) {
    std::memcpy(line, Prefix.data(), Prefix.size());
    std::memcpy(line + Prefix.size(), message.data(), message.size());
    line[Prefix.size() + message.size()] = '\n';
    writeToStderr(llvm::StringRef(line, Prefix.size() + message.size() + 1));
  } else {
    std::fwrite(Prefix.data(), 1, Prefix.size(), stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    writeToStderr("\n");
  }
  std::abort();
}

void appendQuotedPath(std::string &out, llvm::StringRef path) {
  out += '"';
  for (char c : path) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
}

} // namespace drovn::ozra::runtime::impl
