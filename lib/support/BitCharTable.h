//===- BitCharTable.h - The characters of the bits of a byte ----*- C++ -*-===//
//
// Value text in binary is made a byte at a time, by copying that byte's
// eight characters from a table, bit 7 first.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SUPPORT_BITCHARTABLE_H
#define DROVN_OZRA_SUPPORT_BITCHARTABLE_H

#include <cstddef>

namespace drovn::ozra::runtime::impl {

/// Eight characters per byte value, bit 7 first: row b spells b in binary.
/// One spare row lets a writer copy eight characters from any place inside
/// the last real row, and so take the low bits of a byte with one copy.
struct BitCharTable {
  static constexpr unsigned Rows = 257;
  char chars[Rows * 8];
  constexpr BitCharTable() : chars() {
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned i = 0; i < 8; ++i)
        chars[b * 8 + i] = (b >> (7 - i)) & 1 ? '1' : '0';
  }
  /// The row of \p byte.
  constexpr const char *row(size_t byte) const { return chars + byte * 8; }
};

/// The table, one copy for the whole library.
inline constexpr BitCharTable BitChars{};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SUPPORT_BITCHARTABLE_H
