//===- ChildProcess.h - Run test code with captured streams ----*- C++ -*-===//
//
// The runtime writes to the process's real standard output and error and to
// llvm::outs(), and ends the process on internal errors. Tests therefore run
// the code under test in a forked child whose streams go to files, and look
// at what it wrote and how it ended (see Process.h).
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_CHILDPROCESS_H
#define OZRA_TESTS_CHILDPROCESS_H

#include "Files.h"
#include "Process.h"

namespace ozra_test {

/// Runs \p body in a forked child as runForked does. After the body
/// returns, the child exits with status 0, or 1 when a test expectation
/// failed in it. The body may use gtest expectations; their failure report
/// is part of the captured output.
ChildResult runInChild(const std::function<void()> &body,
                       bool mergeStreams = false);

} // namespace ozra_test

#endif // OZRA_TESTS_CHILDPROCESS_H
