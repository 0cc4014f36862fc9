//===- SAIFText.h - The text of a SAIF file ---------------------*- C++ -*-===//
//
// A SAIF file is the same text every time it is written but for its
// figures, so its text is laid out once: the header up to the duration, and
// the body as pieces of fixed text (the instances, the NET sections and the
// name of each net) each followed by the figures of one bit. Writing a file
// then only puts numbers between the pieces.
//
// The instances nest as the scopes of the trace do, below one instance for
// the model's top scope. An instance lists all its nets in one NET section,
// before the instances inside it; one without nets has no NET section. An
// alias is a net of its own with the figures of its tap.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFTEXT_H
#define DROVN_OZRA_SAIF_SAIFTEXT_H

#include "saif/SAIFActivity.h"
#include "trace/TraceScopeTree.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// What the header of a SAIF file says besides its figures.
struct SAIFHeader {
  /// The design's name (the model's top scope).
  std::string design;
  /// When the trace was made, as "Fri Dec 25 12:00:00 2026".
  std::string date;
  std::string vendor;
  std::string programName;
  std::string version;
};

/// The laid-out text of a SAIF file.
class SAIFText {
public:
  SAIFText() = default;
  /// Lays out the file of the \p declarations below the top scope
  /// \p topName, for taps of the widths that \p activity has.
  SAIFText(const SAIFHeader &header, llvm::StringRef topName,
           llvm::ArrayRef<TraceDeclaration> declarations,
           const SAIFActivity &activity);

  /// Replaces \p out with the file for the activity from \p start to \p end.
  void write(std::string &out, const SAIFActivity &activity, uint64_t start,
             uint64_t end) const;

private:
  /// Fixed text up to `textEnd`, then the figures of bit `bit` of `tap`
  /// unless `tap` is NoTap.
  struct Piece {
    uint64_t textEnd;
    uint64_t tap;
    uint32_t bit;
  };
  static constexpr uint64_t NoTap = ~uint64_t(0);

  /// The header up to the value of the duration.
  std::string head;
  /// The fixed text of all pieces, one after the other.
  std::string body;
  std::vector<Piece> pieces;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFTEXT_H
