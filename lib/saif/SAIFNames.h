//===- SAIFNames.h - Names of instances and nets in SAIF --------*- C++ -*-===//
//
// A SAIF name is an identifier in which every character other than a
// letter, a digit or "_" is escaped with a backslash. Readers are stricter
// than the grammar: they reject, escaped or not, ":", "-" and "/" anywhere,
// a name that starts with a digit or a backslash, and a name that is one of
// the format's keywords. Such names are written so that the file still
// reads: those characters become "_", a name that would start with a digit
// or a backslash gets a "_" in front, and a keyword gets a "_" after it.
//
// The bits of a signal are nets of their own, "name\[i\]", numbered as the
// bit range at the end of the signal's name declares them ("[7:0]", "[0:7]",
// "[3]"), or from w-1 down to 0 when it declares none, or none that spans
// the signal's width.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFNAMES_H
#define DROVN_OZRA_SAIF_SAIFNAMES_H

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>

namespace drovn::ozra::runtime::impl {

/// Appends \p name as a SAIF identifier that readers accept (see the top of
/// this file).
void appendSAIFName(std::string &out, llvm::StringRef name);

/// A signal's name split into its own name and the numbers of its bits.
struct SAIFSignalName {
  /// The name without its bit range (nor the "_" standing for the blanks
  /// before it).
  llvm::StringRef base;
  /// Whether the nets of the bits carry their numbers: every bit of a wide
  /// signal does, a one-bit signal only when its name has a range.
  bool numbered = false;
  /// The number of bit 0 of the value.
  int64_t lsb = 0;
  /// +1 when the numbers rise with the bits of the value, -1 when they fall.
  int64_t step = 1;

  /// The number of bit \p bit of the value.
  int64_t numberOf(uint32_t bit) const { return lsb + step * int64_t(bit); }
};

/// Splits the printable variable name \p name of a signal of \p width bits
/// (blanks there are "_").
SAIFSignalName splitSignalName(llvm::StringRef name, uint32_t width);

/// Appends the net name of bit \p bit of \p signal.
void appendSAIFNetName(std::string &out, const SAIFSignalName &signal,
                       uint32_t bit);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFNAMES_H
