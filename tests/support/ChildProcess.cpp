//===- ChildProcess.cpp - Run test code with captured streams ------------===//

#include "ChildProcess.h"

#include <gtest/gtest.h>

namespace ozra_test {

ChildResult runInChild(const std::function<void()> &body, bool mergeStreams) {
  return runForked(
      [&] {
        body();
        // Expectations that failed in the child fail it; its report of them
        // is in the captured output.
        return testing::Test::HasFailure() ? 1 : 0;
      },
      mergeStreams);
}

} // namespace ozra_test
