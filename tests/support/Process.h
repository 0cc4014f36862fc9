//===- Process.h - Children and programs with captured streams --*- C++ -*-===//
//
// Code under test writes to the process's real standard output and error
// and may end the process; the readers tests compare against are programs.
// Both run in a forked child whose streams go to files, and the parent looks
// at what it wrote and how it ended. Nothing here needs GoogleTest, so that
// the fuzzers use it too; runInChild (ChildProcess.h) adds the test's
// expectations.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_PROCESS_H
#define OZRA_TESTS_PROCESS_H

#include <functional>
#include <string>
#include <vector>

namespace ozra_test {

struct ChildResult {
  /// What the child wrote to standard output (file descriptor 1).
  std::string out;
  /// What the child wrote to standard error (file descriptor 2).
  std::string err;
  /// Both streams in the order written; filled when requested.
  std::string combined;
  /// True when the child exited with status 0: its body returned 0 (see
  /// runInChild for the body of a test), or the program succeeded.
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

/// Ends a child of runForked at once, with status 1, after recording
/// \p why for the parent (ChildResult::failure). For checks in the child
/// whose failure makes the rest of its body pointless.
[[noreturn]] void failInChild(const std::string &why);

/// Runs \p body in a forked child. Standard output and standard error go to
/// separate files, unless \p mergeStreams is set, in which case both go to
/// one file (`combined`) so that their relative order is kept. When the
/// body returns, the child exits through exit() with the status it
/// returned, so that stdio and llvm::outs() are flushed.
ChildResult runForked(const std::function<int()> &body,
                      bool mergeStreams = false);

/// Runs the program \p argv (argv[0] its path, see findProgram) in a child
/// as runForked does, with a time limit of a minute: a reader fed a broken
/// file may loop forever.
ChildResult runProgram(const std::vector<std::string> &argv,
                       bool mergeStreams = false);

/// The path of the program \p name on PATH, or empty.
std::string findProgram(const std::string &name);

} // namespace ozra_test

#endif // OZRA_TESTS_PROCESS_H
