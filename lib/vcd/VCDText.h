//===- VCDText.h - Identifier codes, value lines and time lines -*- C++ -*-===//
//
// The pieces of VCD text that the trace encoder writes per signal and per
// step: identifier codes, the signal table that holds each tap's code ready
// to copy, value lines and time lines.
//
// Value lines are the bulk of every trace file, so each tap's code is made
// once, when the table is built, and the bits are expanded a byte at a time
// from a table of eight characters per byte. The writers work on raw
// pointers into a buffer that the caller has sized for the worst case; they
// never check for room themselves.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_VCD_VCDTEXT_H
#define DROVN_OZRA_VCD_VCDTEXT_H

#include "drovn/OzraRuntime.h"
#include "support/BitCharTable.h"
#include "support/DecimalDigits.h"
#include "trace/TraceRecords.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/MathExtras.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// The identifier code of one VCD signal: the signal's index in base 94,
/// least significant digit first, with the digit d written as the character
/// d + 33 ('!' to '~').
struct VCDSignalId {
  /// Builds the code of \p index.
  explicit VCDSignalId(uint64_t index);

  /// Number of characters of the code, 1 to 10.
  uint32_t length;
  /// The code in its first `length` places, zero characters after it.
  char chars[16];

  /// The code as text.
  llvm::StringRef str() const { return llvm::StringRef(chars, length); }
};

/// One entry of the signal table: the code, place and width of a tap. The
/// code is held inline and zero-padded to 16 characters, so that value line
/// writers copy it as a whole; 32 bytes per entry keep the table of a large
/// design in the first levels of the cache.
struct VCDSignalTableEntry {
  /// Makes the entry of tap \p index, described by \p tap.
  VCDSignalTableEntry(uint64_t index, const OzraTraceTap &tap)
      : id(index), typeBits(tap.typeBits), stateOffset(tap.stateOffset) {}

  /// The tap's identifier code; all names of the tap share it.
  VCDSignalId id;
  /// Width of the tap in bits. Placed next to the code, where it fills the
  /// space up to the 8-byte field.
  uint32_t typeBits;
  /// Byte offset of the tap's value in the model storage.
  uint64_t stateOffset;

  /// Bytes of storage that hold a value of this tap: ceil(typeBits / 8).
  uint64_t numValueBytes() const { return llvm::divideCeil(typeBits, 8); }
  /// Length of one value line of this tap.
  uint64_t lineLength() const {
    return uint64_t(typeBits) + id.length + (typeBits >= 2 ? 3 : 1);
  }
};

static_assert(sizeof(VCDSignalTableEntry) == 32,
              "two signal table entries per cache line");

/// Room that a value line writer may use beyond the end of the line.
inline constexpr size_t ValueLineSlack = 16;
/// Longest time line: "#", twenty digits and a newline.
inline constexpr size_t MaxTimeLineLength = 22;

/// Writes the value line of \p entry for the value whose bytes start at
/// \p value (bit i of the value is bit i mod 8 of byte i div 8; only
/// `numValueBytes()` bytes are read). Needs room for `lineLength()` +
/// `ValueLineSlack` bytes at \p out and returns the end of the line.
[[nodiscard]] inline char *writeValueLine(char *out,
                                          const VCDSignalTableEntry &entry,
                                          const uint8_t *value) {
  uint32_t width = entry.typeBits;
  if (width >= 2) {
    *out++ = 'b';
    uint32_t fullBytes = width / 8, topBits = width % 8;
    if (topBits) {
      // The low `topBits` characters of the top byte's row; the rest of the
      // eight copied are overwritten by what follows.
      std::memcpy(out, BitChars.row(value[fullBytes]) + 8 - topBits, 8);
      out += topBits;
    }
    for (uint32_t i = fullBytes; i-- > 0;) {
      std::memcpy(out, BitChars.row(value[i]), 8);
      out += 8;
    }
    *out++ = ' ';
  } else if (width == 1) {
    *out++ = char('0' + (value[0] & 1));
  }
  std::memcpy(out, entry.id.chars, sizeof(entry.id.chars));
  out += entry.id.length;
  *out++ = '\n';
  return out;
}

/// Writes "#", \p time in decimal and a newline at \p out (room for
/// `MaxTimeLineLength` bytes) and returns the end of the line. The digits
/// go straight to their places, two at a time.
[[nodiscard]] inline char *writeTimeLine(char *out, uint64_t time) {
  *out = '#';
  char *end = out + 1 + decimalDigits(time);
  writeDecimalBackwards(end, time);
  *end = '\n';
  return end + 1;
}

/// The most text that one trace buffer of \p capacity words can produce with
/// the taps of \p table, slack included: every record is at least one word
/// long and ends at most one time line, and a buffer may open with one more.
[[nodiscard]] size_t
maxBufferTextSize(const std::vector<VCDSignalTableEntry> &table,
                  uint32_t capacity);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_VCD_VCDTEXT_H
