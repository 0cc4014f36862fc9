//===- VCDTestSupport.h - Driving traced models -----------------*- C++ -*-===//
//
// Tests of the trace writers drive a model through the exported functions,
// as generated code does, and read back the file that was written (see
// VCDReader.h for reading VCD).
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_VCD_VCDTESTSUPPORT_H
#define OZRA_TESTS_VCD_VCDTESTSUPPORT_H

#include "ChildProcess.h"
#include "TestModel.h"
#include "VCDReader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ozra_test {

/// One instance of a traced model, driven as generated code drives it.
class TracedInstance {
public:
  /// Allocates the instance with the runtime argument string \p args.
  TracedInstance(const TestModel &model, const std::string &args);
  /// Deletes the instance unless `remove` did already.
  ~TracedInstance();
  TracedInstance(const TracedInstance &) = delete;
  TracedInstance &operator=(const TracedInstance &) = delete;

  OzraState *header() const;
  uint8_t *storage() const { return modelState; }

  /// Reports the initialisation of the model.
  void initialize();
  /// Appends the record of \p tap with the value words \p value, handing
  /// the active buffer over first when the record would not fit.
  void record(uint64_t tap, const std::vector<uint64_t> &value);
  /// Writes raw words into the active buffer, with no check at all.
  void writeWords(const std::vector<uint64_t> &words);
  /// Hands the active buffer over and continues with the one returned.
  void swap();
  /// Stores \p time in the time word.
  void setTime(uint64_t time);
  /// Reports one evaluation step, after storing \p time in the time word.
  void step(uint64_t time);
  /// Deletes the instance: the trace is finished and the file closed.
  void remove();

  /// Number of buffers handed over so far.
  uint64_t numSwaps = 0;

private:
  const TestModel &model;
  uint8_t *modelState;
};

/// Runs a small traced model (two taps, buffers of 16 words) for 500 steps
/// with the runtime arguments \p args, as the unprivileged user nobody when
/// \p dropRoot is set, and returns what it printed. The child fails unless
/// the model handed over at least 100 buffers; "deleting" on standard error
/// marks where it reached its end.
ChildResult runSmallTracedModel(const std::string &args, bool dropRoot = false);

/// \p value as a quoted runtime argument value.
std::string quotedArgumentValue(const std::string &value);

/// A trace file path that cannot be opened for writing, and how messages
/// show it.
struct UnopenablePath {
  std::string name;
  std::string path;
  /// Only when the model runs as an unprivileged user.
  bool dropRoot;
  std::string shownPath;
};

/// Paths of \p fileName inside \p dir that cannot be opened: a missing
/// directory, the directory itself, a read-only directory (made here), an
/// empty path, a directory whose name has quotes (made here) and a
/// missing one with quotes and backslashes. Makes \p dir readable for
/// everyone, so that only the read-only directory stops an unprivileged
/// user.
std::vector<UnopenablePath> unopenablePaths(const TempDir &dir,
                                            const std::string &fileName);

/// Makes a named pipe at \p path and calls \p run (which runs a child that
/// writes into the pipe) while another child process reads \p readBytes
/// bytes from the pipe, then closes it and leaves. The reader has the pipe
/// open before \p run starts, and starts reading once the writing child
/// has written, so the child never holds a read end of its own.
ChildResult runWithLeavingPipeReader(const std::string &path, size_t readBytes,
                                     const std::function<ChildResult()> &run);

} // namespace ozra_test

#endif // OZRA_TESTS_VCD_VCDTESTSUPPORT_H
