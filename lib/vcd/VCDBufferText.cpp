//===- VCDBufferText.cpp - The value-change text of one trace buffer ------===//
//
// The record format tables, and the choice between the two builds of the
// text loop (VCDBufferTextLoop.h).
//
//===----------------------------------------------------------------------===//

#include "VCDBufferText.h"
#include "VCDBufferTextLoop.h"

#include "llvm/Support/MathExtras.h"

#include <cstring>

namespace drovn::ozra::runtime::impl {

// Builds, from the signal table, the lookup data that the text loop reads for each record, and
// picks the build of that loop to run. A format fixes a tap's record kind and the constant part of
// its line. The table then spreads those formats over parallel arrays indexed by tap, and closes
// them with Invalid entries. writeBufferText passes the table on to the AVX2 or the baseline loop,
// which only reads it.
VCDRecordFormat::VCDRecordFormat(const VCDSignalTableEntry &entry)
    : text(), lineLength(entry.lineLength()), typeBits(entry.typeBits) {
  uint32_t width = entry.typeBits;
  kind = width == 0                       ? Empty
         : width == 1                     ? (lineLength <= 7 ? Bit : LongBit)
         : width == 8 && lineLength <= 15 ? Byte
         : width <= 64                    ? Word
                                          : Wide;
  size_t length = 0;
  if (kind == Byte) {
    std::memcpy(text, "b00000000", 9);
    length = 9;
  }
  // For kind Byte the space lands after the nine bytes already copied. With a four-character code
  // the line takes 9 + 1 + 4 + 1 = 15 bytes, which leaves the last byte of a 16-byte entry free
  // for flag and length.
  if (width == 1)
    text[length++] = '0';
  else if (width >= 2)
    text[length++] = ' ';
  std::memcpy(text + length, entry.id.chars, entry.id.length);
  length += entry.id.length;
  text[length] = '\n';
}

VCDRecordFormatTable::VCDRecordFormatTable(
    const std::vector<VCDSignalTableEntry> &table,
    llvm::function_ref<bool(uint64_t tap)> isWritten) {
  formatList.reserve(table.size() + 1);
  kindList.reserve(table.size() + 1);
  bitLineList.reserve(table.size() + 1);
  for (const VCDSignalTableEntry &entry : table) {
    VCDRecordFormat &format = formatList.emplace_back(entry);
    if (isWritten && !isWritten(formatList.size() - 1)) {
      // Passed over: no line, and no entry in the tables of the loops that
      // write four lines at a time.
      std::memset(format.text, 0, sizeof(format.text));
      // An Empty format of length 0 still has its zeros copied, but the output position does not
      // advance, so the next line overwrites them. typeBits stays, because the loop derives the
      // length of a Skip record from it.
      format.lineLength = 0;
      format.kind = format.typeBits == 0    ? VCDRecordFormat::Empty
                    : format.typeBits <= 64 ? VCDRecordFormat::SkipWord
                                            : VCDRecordFormat::Skip;
    }
    kindList.push_back(format.kind);
    uint64_t bitLine = 0;
    if (format.kind == VCDRecordFormat::Bit) {
      std::memcpy(&bitLine, format.text, 7);
      // A three-byte line gets 0x80 | 3 = 0x83 in the top byte. The length is at most 7 here, so
      // it never touches the flag bit.
      bitLine |= uint64_t(LineFlag | format.lineLength) << 56;
    }
    bitLineList.push_back(bitLine);
    VCDByteLine byteLine{};
    if (format.kind == VCDRecordFormat::Byte) {
      std::memcpy(byteLine.text, format.text, 15);
      byteLine.text[15] = char(LineFlag | format.lineLength);
    }
    byteLineList.push_back(byteLine);
  }
  // numTaps() subtracts this entry again, and a clamped tap index lands on it.
  formatList.emplace_back();
  kindList.push_back(VCDRecordFormat::Invalid);
  // A power of two above the number of taps, so that the padding holds at
  // least one entry.
  size_t paddedSize = size_t(llvm::NextPowerOf2(table.size()));
  // Four taps give 8 entries and none gives 1, so this never cuts off the Invalid entry just
  // added.
  kindList.resize(paddedSize, VCDRecordFormat::Invalid);
  bitLineList.resize(paddedSize, 0);
  byteLineList.resize(paddedSize, VCDByteLine{});
}

namespace detail {

char *writeBufferTextBaseline(char *out, const TraceBuffer &buffer,
                              const VCDRecordFormatTable &formats,
                              int64_t &workerStep, bool &malformed,
                              bool evictAsRead, const VCDTextWindow *window,
                              VCDTextLimit *limit) {
  return writeBufferTextEvictingIf(evictAsRead, out, buffer, formats,
                                   workerStep, malformed, window, limit);
}

bool hasAVX2TextLoop() {
  // Initialised once, even if several threads get here first together.
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}

} // namespace detail

char *writeBufferText(char *out, const TraceBuffer &buffer,
                      const VCDRecordFormatTable &formats, int64_t &workerStep,
                      bool &malformed, bool evictAsRead,
                      const VCDTextWindow *window, VCDTextLimit *limit) {
  if (detail::hasAVX2TextLoop())
    return detail::writeBufferTextAVX2(out, buffer, formats, workerStep,
                                       malformed, evictAsRead, window, limit);
  return detail::writeBufferTextBaseline(out, buffer, formats, workerStep,
                                         malformed, evictAsRead, window, limit);
}

} // namespace drovn::ozra::runtime::impl
