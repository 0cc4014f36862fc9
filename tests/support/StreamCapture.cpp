//===- StreamCapture.cpp - Standard streams into files, in process --------===//

#include "StreamCapture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace ozra_test {

namespace {
/// Sends \p fd to a new file \p path; returns a copy of what it was.
int redirect(int fd, const std::string &path) {
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = dup(fd);
  if (file < 0 || saved < 0 || dup2(file, fd) < 0) {
    std::perror("capturing a standard stream");
    std::abort();
  }
  close(file);
  return saved;
}
} // namespace

StreamCapture::StreamCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut = redirect(1, dir.file("out"));
  savedErr = redirect(2, dir.file("err"));
}

StreamCapture::~StreamCapture() { restore(); }

void StreamCapture::restore() {
  if (savedOut < 0)
    return;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  savedOut = savedErr = -1;
}

void StreamCapture::finish() {
  restore();
  out = readFile(dir.file("out"));
  err = readFile(dir.file("err"));
}

} // namespace ozra_test
