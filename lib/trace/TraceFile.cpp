//===- TraceFile.cpp - The file a trace encoder writes --------------------===//

#include "TraceFile.h"
#include "support/Messages.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace drovn::ozra::runtime::impl {

namespace {

/// Keeps SIGPIPE blocked on the calling thread while it lives, so that a
/// write into a pipe without a reader fails with EPIPE instead of ending
/// the process. The SIGPIPE such a write raises is directed at this thread;
/// it is taken off before the old mask comes back, so that it is never
/// delivered later. The process's disposition of SIGPIPE is not touched.
class PipeSignalBlock {
public:
  PipeSignalBlock() {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    // A SIGPIPE pending before is not ours to take.
    sigset_t pending;
    pendingBefore =
        sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalBlock() {
    int savedErrno = errno;
    if (pipeBroken && !pendingBefore) {
      timespec noWait{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = savedErrno;
  }
  PipeSignalBlock(const PipeSignalBlock &) = delete;
  PipeSignalBlock &operator=(const PipeSignalBlock &) = delete;

  /// Called when a write failed with EPIPE.
  void notePipeBroken() { pipeBroken = true; }

private:
  sigset_t pipeSet;
  sigset_t oldMask;
  bool pendingBefore = false;
  bool pipeBroken = false;
};

/// Writes all \p size bytes of \p data to \p fd, at \p offset with pwrite,
/// or at the file offset when \p offset is negative. Returns the number of
/// bytes written, which is \p size unless a write failed.
size_t writeAll(int fd, const char *data, size_t size, int64_t offset) {
  PipeSignalBlock block;
  size_t done = 0;
  while (done < size) {
    ssize_t n = offset < 0 ? ::write(fd, data + done, size - done)
                           : ::pwrite(fd, data + done, size - done,
                                      off_t(offset + int64_t(done)));
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EPIPE)
      block.notePipeBroken();
    // Nothing written without an error would repeat forever: a failure too.
    break;
  }
  return done;
}

/// Writes all bytes of the \p count pieces to \p fd at the file offset,
/// in calls of writev of up to `ChunkPieces` pieces. Returns the number of
/// bytes written, which is their sum unless a write failed.
size_t writeAllGathered(int fd, const iovec *pieces, size_t count) {
  constexpr size_t ChunkPieces = 256;
  PipeSignalBlock block;
  size_t done = 0;
  // Piece `next` is written up to byte `skip`.
  size_t next = 0, skip = 0;
  while (next < count) {
    iovec chunk[ChunkPieces];
    size_t n = std::min(count - next, ChunkPieces);
    std::copy(pieces + next, pieces + next + n, chunk);
    chunk[0].iov_base = static_cast<char *>(chunk[0].iov_base) + skip;
    chunk[0].iov_len -= skip;
    ssize_t written = ::writev(fd, chunk, int(n));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      if (written < 0 && errno == EPIPE)
        block.notePipeBroken();
      // Nothing written without an error would repeat forever: a failure
      // too. (Empty pieces at the end were taken with the last bytes.)
      break;
    }
    done += size_t(written);
    size_t left = size_t(written);
    while (next < count && left >= pieces[next].iov_len - skip) {
      left -= pieces[next].iov_len - skip;
      ++next;
      skip = 0;
    }
    skip += left;
  }
  return done;
}

} // namespace

TraceFile::~TraceFile() {
  if (fd >= 0)
    ::close(fd);
}

bool TraceFile::open(const std::string &newPath) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  path = newPath;
  hasFailed = false;
  appendedSize = 0;
  // Without O_NONBLOCK, opening a FIFO that has no reader waits for one,
  // for ever if none comes; with it, that open fails at once (ENXIO). The
  // writes that follow block as usual.
  do
    fd = ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
    return false;
  }
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  isRegularFile = known && S_ISREG(st.st_mode);
  // /dev/null: the character device 1, 3 on Linux.
  isNullDevice = known && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
                 minor(st.st_rdev) == 3;
  return true;
}

void TraceFile::write(const void *data, size_t size) {
  if (fd < 0 || hasFailed || size == 0)
    return;
  size_t done = writeAll(fd, static_cast<const char *>(data), size, -1);
  if (done == size) {
    appendedSize += size;
    return;
  }
  cutBackAndReport(done);
}

void TraceFile::cutBackAndReport(size_t done) {
  // The part of this write that made it would end the file inside a block.
  if (done && isRegularFile) {
    // Should the cut fail, the file keeps the part; it is incomplete either
    // way.
    int cut = ftruncate(fd, off_t(appendedSize));
    (void)cut;
  }
  reportFailure();
}

void TraceFile::writeGathered(const iovec *pieces, size_t count) {
  if (fd < 0 || hasFailed)
    return;
  size_t size = 0;
  for (size_t i = 0; i < count; ++i)
    size += pieces[i].iov_len;
  if (size == 0)
    return;
  size_t done = writeAllGathered(fd, pieces, count);
  if (done == size) {
    appendedSize += size;
    return;
  }
  cutBackAndReport(done);
}

bool TraceFile::cutBackTo(uint64_t size) {
  if (fd < 0 || hasFailed || !isRegularFile || size > appendedSize)
    return false;
  if (ftruncate(fd, off_t(size)) != 0 || lseek(fd, off_t(size), SEEK_SET) < 0)
    return false;
  appendedSize = size;
  return true;
}

void TraceFile::writeAt(uint64_t offset, const void *data, size_t size) {
  if (fd < 0 || hasFailed || size == 0)
    return;
  if (writeAll(fd, static_cast<const char *>(data), size, int64_t(offset)) !=
      size)
    reportFailure();
}

void TraceFile::close() {
  if (fd < 0)
    return;
  int result = ::close(fd);
  fd = -1;
  // Linux releases the descriptor even when close is interrupted.
  if (result != 0 && errno != EINTR)
    reportFailure();
}

void TraceFile::reportFailure() {
  if (hasFailed)
    return;
  hasFailed = true;
  printMessage(MessageLevel::Warning, "Writing " + formatName + " trace file " +
                                          quotedPath() +
                                          " failed. The trace is incomplete.");
}

bool TraceFile::openForTrace(const std::string &newPath, bool debug) {
  if (!open(newPath)) {
    printMessage(MessageLevel::Warning,
                 "Unable to open " + formatName + " trace file " +
                     quotedPath() + " for writing. No trace will be produced.");
    return false;
  }
  if (debug)
    printMessage(MessageLevel::Progress,
                 "Created " + formatName + " trace file: " + quotedPath());
  return true;
}

std::string TraceFile::quotedPath() const { return impl::quotedPath(path); }

} // namespace drovn::ozra::runtime::impl
