//===- Messages.cpp - Internal errors and tagged messages -----------------===//

#include "Messages.h"
#include "PrintOutput.h"

#include "llvm/ADT/SmallString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drovn::ozra::runtime::impl {

namespace {
llvm::StringRef levelPrefix(MessageLevel level) {
  switch (level) {
  case MessageLevel::Progress:
    return "";
  case MessageLevel::Warning:
    return "WARNING: ";
  case MessageLevel::Error:
    return "ERROR: ";
  }
  return "";
}
} // namespace

std::string formatMessageLine(MessageLevel level, const llvm::Twine &text) {
  llvm::SmallString<256> body;
  llvm::StringRef bodyText = text.toStringRef(body);
  llvm::StringRef prefix = levelPrefix(level);
  std::string line;
  line.reserve(MessageTag.size() + prefix.size() + bodyText.size() + 1);
  line += MessageTag;
  line += prefix;
  line += bodyText;
  line += '\n';
  return line;
}

void printMessage(MessageLevel level, const llvm::Twine &text) {
  writeLineAfterPrintOutput(level == MessageLevel::Progress ? stdout : stderr,
                            formatMessageLine(level, text));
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
  static constexpr llvm::StringRef Prefix = "Internal Error: ";
  char line[1024];
  size_t headSize = MessageTag.size() + Prefix.size();
  if (headSize + message.size() + 1 <= sizeof(line)) {
    std::memcpy(line, MessageTag.data(), MessageTag.size());
    std::memcpy(line + MessageTag.size(), Prefix.data(), Prefix.size());
    std::memcpy(line + headSize, message.data(), message.size());
    line[headSize + message.size()] = '\n';
    writeToStderr(llvm::StringRef(line, headSize + message.size() + 1));
  } else {
    std::fwrite(MessageTag.data(), 1, MessageTag.size(), stderr);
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

std::string quotedPath(llvm::StringRef path) {
  std::string quoted;
  appendQuotedPath(quoted, path);
  return quoted;
}

} // namespace drovn::ozra::runtime::impl
