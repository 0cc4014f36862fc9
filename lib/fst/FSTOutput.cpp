//===- FSTOutput.cpp - FST output over a file
//------------------------------===//

#include "fst/FSTOutput.h"

#include "llvm/ADT/SmallString.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace drovn::ozra::runtime::impl {

FSTFileOutput::~FSTFileOutput() { close(); }

bool FSTFileOutput::open(llvm::StringRef path) {
  close();
  llvm::SmallString<256> terminated(path);
  fd = ::open(terminated.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
              0644);
  return fd >= 0;
}

bool FSTFileOutput::close() {
  if (fd < 0)
    return true;
  int result = ::close(fd);
  fd = -1;
  return result == 0;
}

bool FSTFileOutput::append(const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n) {
    ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += written;
    n -= size_t(written);
  }
  return true;
}

bool FSTFileOutput::patch(uint64_t offset, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n) {
    ssize_t written = ::pwrite(fd, p, n, off_t(offset));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += written;
    n -= size_t(written);
    offset += uint64_t(written);
  }
  return true;
}

} // namespace drovn::ozra::runtime::impl
