//===- SAIFFileReplacer.cpp - Replacing a file by a complete one ----------===//

#include "SAIFFileReplacer.h"
#include "support/Messages.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drovn::ozra::runtime::impl {

namespace {

/// Creates or truncates \p path for writing; -1 on failure.
int createFile(const std::string &path) {
  int fd;
  do
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

/// Writes all of \p text to \p fd; false when a write fails.
bool writeAll(int fd, llvm::StringRef text) {
  const char *data = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    left -= size_t(n);
  }
  return true;
}

} // namespace

SAIFFileReplacer::SAIFFileReplacer(std::string target,
                                   llvm::StringRef formatName)
    : target(std::move(target)), formatName(formatName.str()) {
  temporary = this->target + ".tmp";
}

bool SAIFFileReplacer::checkWritable() {
  hasFailed = false;
  // The temporary file beside a path that names a directory or nothing
  // could be made, but never renamed onto it.
  if (target.empty()) {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  int fd = createFile(temporary);
  if (fd < 0)
    return false;
  ::close(fd);
  ::unlink(temporary.c_str());
  return true;
}

void SAIFFileReplacer::replace(llvm::StringRef text) {
  if (hasFailed)
    return;
  int fd = createFile(temporary);
  if (fd < 0)
    return fail();
  bool written = writeAll(fd, text);
  // Linux releases the descriptor even when close is interrupted.
  int closed = ::close(fd);
  if (!written || (closed != 0 && errno != EINTR))
    return fail();
  if (std::rename(temporary.c_str(), target.c_str()) != 0)
    fail();
}

void SAIFFileReplacer::fail() {
  hasFailed = true;
  ::unlink(temporary.c_str());
  printMessage(MessageLevel::Warning, "Writing " + formatName + " trace file " +
                                          quotedPath(target) +
                                          " failed. The trace is incomplete.");
}

} // namespace drovn::ozra::runtime::impl
