//===- VCDReader.h - Reading VCD text back in tests -------------*- C++ -*-===//
//
// The one reader of VCD text in the tests: of the files the VCD writer
// makes and of what GTKWave's converters print. It splits a file into its
// declarations and its value-change section and notes everything it cannot
// read, so that a test sees a malformed file as such.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_VCDREADER_H
#define OZRA_TESTS_VCDREADER_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ozra_test {

/// A variable declared in a VCD file.
struct VCDVariable {
  /// Scope names and the reference (the name, and a bit range after a
  /// space when there is one), joined by ".", top scope first.
  std::string path;
  uint32_t width = 0;
  std::string code;
};

/// One line of the value-change section: a time line or a value line.
struct VCDEvent {
  bool isTime = false;
  /// The time of a time line; for a value line, the time of the last time
  /// line before it (0 before the first).
  uint64_t time = 0;
  std::string code;
  /// The value's bits as written, most significant first; empty for a
  /// width of 0.
  std::string bits;
};

/// A value history: (time, value) pairs in time order, one per time at most,
/// each value different from the one before. Values are bit strings, most
/// significant bit first, or "x" for a value that is unknown in every bit.
using History = std::vector<std::pair<uint64_t, std::string>>;

/// Turns a sequence of (time, value) in write order into a History: the
/// last value of each time counts, repeats are dropped, and the value
/// before the first is unknown.
History collapse(const std::vector<std::pair<uint64_t, std::string>> &raw);

/// A VCD file split into its declarations and its value-change section.
struct VCDFile {
  /// The texts of $version and $timescale, their words joined by a space.
  std::string version;
  std::string timescale;
  /// Every variable, by its path.
  std::map<std::string, VCDVariable> vars;
  /// The time and value lines in file order.
  std::vector<VCDEvent> events;
  /// Positions in `events` of the value lines of each code.
  std::map<std::string, std::vector<size_t>> eventsOfCode;
  /// What could not be read: lines of the value-change section that are
  /// neither a time line nor a value line of a declared variable, and
  /// faults of the declarations (a path declared twice, an $upscope
  /// without its $scope or a $scope without its $upscope, a declaration
  /// cut short).
  std::vector<std::string> badLines;

  /// The width of the variables with \p code; -1 when none has it.
  int widthOf(const std::string &code) const;
  /// The times of the time lines, in file order.
  std::vector<uint64_t> times() const;
  /// The history of the variable \p path (empty when there is none), its
  /// shorter values extended to the full width as VCD extends them.
  History historyOf(const std::string &path) const;
};

/// Reads the text of a VCD file. Keyword blocks such as $dumpvars in the
/// value-change section are skipped; a line that is exactly the code of a
/// width-0 variable is a value line of that variable.
VCDFile parseVCD(const std::string &text);

/// What a waveform viewer shows of each variable: for every path, its
/// width and its history. Two files with the same signals and values give
/// equal maps, whatever their codes.
std::map<std::string, std::pair<unsigned, History>>
signalHistories(const VCDFile &file);

} // namespace ozra_test

#endif // OZRA_TESTS_VCDREADER_H
