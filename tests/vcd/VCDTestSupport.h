//===- VCDTestSupport.h - Driving traced models and reading VCD -*- C++ -*-===//
//
// Tests of the VCD writer drive a model through the exported functions, as
// generated code does, and read back the file that was written: either as
// text, or decoded into declarations and value changes.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_VCD_VCDTESTSUPPORT_H
#define OZRA_TESTS_VCD_VCDTESTSUPPORT_H

#include "ChildProcess.h"
#include "TestModel.h"

#include <cstdint>
#include <functional>
#include <map>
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

/// A variable declared in a VCD file.
struct VCDVariable {
  /// Scope names and the variable name, joined by ".", top scope first.
  std::string path;
  unsigned width = 0;
  std::string code;
};

/// One line of the value-change section: a time line or a value line.
struct VCDEvent {
  bool isTime = false;
  uint64_t time = 0;
  std::string code;
  /// The value's bits, most significant first; empty for a width of 0.
  std::string bits;
};

/// A VCD file split into its declarations and its value-change section.
struct VCDFile {
  std::vector<VCDVariable> variables;
  std::vector<VCDEvent> events;
  /// Lines that could not be read as a time or value line.
  std::vector<std::string> badLines;

  /// The width of the variables with \p code; -1 when none has it.
  int widthOf(const std::string &code) const;
};

/// Reads the text of a VCD file. Keyword blocks such as $dumpvars in the
/// value-change section are skipped; a line that is exactly the code of a
/// width-0 variable is a value line of that variable.
VCDFile parseVCD(const std::string &text);

/// What a waveform viewer shows of each variable: for every full variable
/// path, its width and the list of (time, value) at which the value
/// changes, taking the last value written at each time. Two files with the
/// same signals and values give equal maps, whatever their codes.
using SignalHistory = std::vector<std::pair<uint64_t, std::string>>;
std::map<std::string, std::pair<unsigned, SignalHistory>>
signalHistories(const VCDFile &file);

/// The bits of the \p width -bit value in \p words, most significant first.
std::string bitsOf(const std::vector<uint64_t> &words, unsigned width);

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
/// bytes from the pipe, then closes it and leaves. The reader opens the pipe
/// only once the child has opened it to write, so the child never holds a read
/// end of its own.
ChildResult runWithLeavingPipeReader(const std::string &path, size_t readBytes,
                                     const std::function<ChildResult()> &run);

/// Runs \p command through the shell; returns its exit status and puts its
/// standard output and error (merged) into \p output.
int runCommand(const std::string &command, std::string &output);

} // namespace ozra_test

#endif // OZRA_TESTS_VCD_VCDTESTSUPPORT_H
