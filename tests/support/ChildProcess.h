//===- ChildProcess.h - Run test code with captured streams ----*- C++ -*-===//
//
// The runtime writes to the process's real standard output and error and to
// llvm::outs(), and ends the process on internal errors. Tests therefore run
// the code under test in a forked child whose streams go to files, and look
// at what it wrote and how it ended.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_CHILDPROCESS_H
#define OZRA_TESTS_CHILDPROCESS_H

#include <functional>
#include <string>

namespace ozra_test {

struct ChildResult {
  /// What the child wrote to standard output (file descriptor 1).
  std::string out;
  /// What the child wrote to standard error (file descriptor 2).
  std::string err;
  /// Both streams in the order written; filled when requested.
  std::string combined;
  /// True when the child returned from the body, no expectation failed in
  /// it, and it exited with status 0.
  bool exitedNormally = false;
  /// True when the child was ended by SIGABRT.
  bool aborted = false;
  /// Raw wait status.
  int status = 0;
  /// Why the child gave up, when it called failInChild.
  std::string failure;

  /// How the child ended and why, with what it wrote, for the message of a
  /// failed check.
  std::string describe() const;
};

/// Ends a child of runInChild at once, with status 1, after recording
/// \p why for the parent (ChildResult::failure). For checks in the child
/// whose failure makes the rest of its body pointless.
[[noreturn]] void failInChild(const std::string &why);

/// Runs \p body in a forked child. Standard output and standard error go to
/// separate files, unless \p mergeStreams is set, in which case both go to
/// one file (`combined`) so that their relative order is kept. After the
/// body returns, the child exits through exit(), so that stdio and
/// llvm::outs() are flushed: with status 0, or 1 when a test expectation
/// failed in the child. The body may use gtest expectations; their failure
/// report is part of the captured output.
ChildResult runInChild(const std::function<void()> &body,
                       bool mergeStreams = false);

/// Reads a whole file; returns the empty string when it cannot be read.
std::string readFile(const std::string &path);

/// A fresh, empty directory for the test, removed by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return dirPath; }
  std::string file(const std::string &name) const {
    return dirPath + "/" + name;
  }

private:
  std::string dirPath;
};

} // namespace ozra_test

#endif // OZRA_TESTS_CHILDPROCESS_H
