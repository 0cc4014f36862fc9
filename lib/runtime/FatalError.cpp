//===- FatalError.cpp - Internal errors and tagged messages ---------------===//

#include "FatalError.h"

#include <cstdlib>
#include <cstring>

namespace drovn::ozra::runtime::impl {

void writeMessageLine(std::FILE *stream, llvm::StringRef line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void fatalError(llvm::StringRef message) {
  // Assembled on the stack: this may run because memory ran out.
  static constexpr llvm::StringRef Prefix = "[OzraRuntime] Internal Error: ";
  char line[1024];
  if (Prefix.size() + message.size() + 1 <= sizeof(line)) {
    std::memcpy(line, Prefix.data(), Prefix.size());
    std::memcpy(line + Prefix.size(), message.data(), message.size());
    line[Prefix.size() + message.size()] = '\n';
    writeMessageLine(stderr,
                     llvm::StringRef(line, Prefix.size() + message.size() + 1));
  } else {
    std::fwrite(Prefix.data(), 1, Prefix.size(), stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    writeMessageLine(stderr, "\n");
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
