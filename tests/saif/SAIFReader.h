//===- SAIFReader.h - Reading SAIF files back in tests ----------*- C++ -*-===//
//
// A strict reader of the SAIF files the library writes: it reads the form
// that power tools read and notes everything outside it (numbers that are
// not unsigned integers, names that those tools reject, an empty NET
// section, text after the end), so that a test sees such a file as
// malformed. It also counts, independently of the library, the activity
// that the VCD of a run shows.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_SAIF_SAIFREADER_H
#define OZRA_TESTS_SAIF_SAIFREADER_H

#include "VCDReader.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace ozra_test {

/// The figures of one net bit.
struct NetActivity {
  uint64_t t0 = 0, t1 = 0, tx = 0, tc = 0, ig = 0;
  bool operator==(const NetActivity &o) const {
    return t0 == o.t0 && t1 == o.t1 && tx == o.tx && tc == o.tc && ig == o.ig;
  }
};

inline std::ostream &operator<<(std::ostream &os, const NetActivity &a) {
  return os << "(T0 " << a.t0 << ") (T1 " << a.t1 << ") (TX " << a.tx
            << ") (TC " << a.tc << ") (IG " << a.ig << ")";
}

/// A SAIF file as read.
struct SAIFFile {
  /// The header entries, by keyword, their words joined by a space (strings
  /// without their quotes).
  std::map<std::string, std::string> header;
  uint64_t duration = 0;
  /// Every net by its path: the instance names and the net name joined by
  /// "/", top instance first, with the backslashes of the net name dropped
  /// (as readers drop them).
  std::map<std::string, NetActivity> nets;
  /// Every net in file order, under the same names (a name may come twice
  /// where several taps share it; `nets` keeps the last).
  std::vector<std::pair<std::string, NetActivity>> entries;
  /// The instance paths in file order.
  std::vector<std::string> instances;
  /// Every departure from the form readers accept; empty for a good file.
  std::vector<std::string> errors;
};

/// Reads \p text.
SAIFFile parseSAIF(const std::string &text);

/// The activity that \p vcd shows, counted from its value lines: each line
/// counts a toggle for every bit that differs from the line before it of
/// the same code; a bit is 1 from a line that sets it to the next line that
/// clears it; the duration runs from 0 to the last time line. Nets are
/// named as in SAIFFile, from the VCD's paths ("." becomes "/"), the bits
/// of a signal wider than one bit as "name[i]", i from 0 for the least
/// significant bit. \p duration receives the duration.
std::map<std::string, NetActivity> activityOfVCD(const VCDFile &vcd,
                                                 uint64_t &duration);

} // namespace ozra_test

#endif // OZRA_TESTS_SAIF_SAIFREADER_H
