//===- VCDBufferText.h - Value-change text of a trace buffer ----*- C++ -*-===//
//
// The worker thread's inner loop: it turns the trace records of one handed-
// over buffer into value lines and the buffer's step markers into time
// lines. It is kept apart from the encoder so that the text of a buffer can
// be produced without a file, as the benchmarks do.
//
// Every tap gets a VCDRecordFormat when the signal table is built: the text
// that ends each of its value lines, ready to copy in one piece, its line
// length and the kind of its record. A record then costs one test of its
// tap index and kind together, a copy of that text and the expansion of its
// bits, eight or more characters per instruction. A record of at most one
// value word that starts before the buffer's last word cannot run past its
// end, so only the record in the last word (which fits only if it has no
// value words) and those of taps wider than 64 bits check their length.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_VCD_VCDBUFFERTEXT_H
#define DROVN_OZRA_VCD_VCDBUFFERTEXT_H

#include "trace/CacheEviction.h"
#include "trace/TraceBuffer.h"
#include "trace/TraceWindow.h"
#include "vcd/VCDText.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// How the worker writes the value lines of one tap; made from the tap's
/// signal table entry.
struct VCDRecordFormat {
  /// The shapes of record that the loop tells apart.
  enum Kind : uint8_t {
    /// Width 0: a one-word record, a line of the code alone.
    Empty,
    /// Width 1 and a line of up to seven bytes (codes of up to five
    /// characters): the bit, then the code.
    Bit,
    /// Width 1 and a longer code.
    LongBit,
    /// Width 8 and a line of up to 15 bytes (codes of up to four
    /// characters, tap indices below 94^4): "b", the bits and the code. The
    /// 8-bit taps beyond are of kind Word.
    Byte,
    /// Other widths from 2 to 64: "b", the bits and the code; one value
    /// word.
    Word,
    /// Wider taps: "b", the bits of several value words and the code.
    Wide,
    /// A tap of 1 to 64 bits that the trace does not write: its records,
    /// of one value word, are passed over. Their length is known without a
    /// look at the table, so that passing over a run of them waits for no
    /// load.
    SkipWord,
    /// A wider tap that the trace does not write: its records are passed
    /// over. (A tap of width 0 that is not written is of kind Empty with a
    /// line of no bytes.)
    Skip,
    /// Stands for the tap indices that name no tap.
    Invalid,
  };

  /// The format of the tap of \p entry.
  explicit VCDRecordFormat(const VCDSignalTableEntry &entry);
  /// The Invalid format.
  VCDRecordFormat() : text(), lineLength(0), typeBits(0), kind(Invalid) {}

  /// The fixed text of a line, zero-padded: for width 0 the whole line; for
  /// width 1 the line of the value 0 ("0", the code, "\n"); for kind Byte
  /// the line of the value 0 ("b00000000 ", the code, "\n"); for other
  /// widths what follows the bits (" ", the code, "\n").
  char text[16];
  /// Length of one value line.
  uint64_t lineLength;
  /// Width of the tap in bits.
  uint32_t typeBits;
  /// The kind of the tap's records.
  Kind kind;
};

static_assert(sizeof(VCDRecordFormat) == 32, "two formats per cache line");

/// The line of the value 0 of an 8-bit tap, as the loops copy it.
struct alignas(16) VCDByteLine {
  char text[16];
};

/// The record formats of a model's taps, laid out for the loop: the kind of
/// every tap in an array of bytes, which decides how a record is written,
/// the whole line of the value 0 of every 1-bit tap in a word, and the full
/// format of every tap. Each array has one more entry, an Invalid one, that
/// stands for every index beyond the taps: the loop clamps a record's tap
/// index to the number of taps, and checks the index and the kind of the
/// record with one test of the kind.
///
/// Two more arrays serve the loops that write four records at a time: the
/// whole lines of the value 0 of the 1-bit taps and of the 8-bit taps, with
/// a flag and the line length in their last byte. They are padded with
/// zeros up to a power of two entries, so that the indices of four records
/// are checked at once by one test of their bitwise or, and their kinds by
/// one test of the bitwise and of their last bytes.
class VCDRecordFormatTable {
public:
  /// A table for no taps.
  VCDRecordFormatTable()
      : VCDRecordFormatTable(std::vector<VCDSignalTableEntry>()) {}
  /// The formats of the taps of \p table, entry by entry; with
  /// \p isWritten, the taps for which it is false are passed over.
  explicit VCDRecordFormatTable(
      const std::vector<VCDSignalTableEntry> &table,
      llvm::function_ref<bool(uint64_t tap)> isWritten = nullptr);

  /// Number of taps.
  uint64_t numTaps() const { return formatList.size() - 1; }
  /// The kind of each tap, then Invalid up to `paddedSize`.
  const VCDRecordFormat::Kind *kinds() const { return kindList.data(); }
  /// For each tap of kind Bit, the line of the value 0 in the low bytes
  /// (zero-padded) and LineFlag plus its length in the top byte; 0 for the
  /// others and for the padding.
  const uint64_t *bitLines() const { return bitLineList.data(); }
  /// For each tap of kind Byte, the line of the value 0 (zero-padded) and
  /// LineFlag plus its length in the last byte; zeros for the others and
  /// for the padding.
  const VCDByteLine *byteLines() const { return byteLineList.data(); }
  /// Entries of `bitLines` and of `byteLines`: a power of two above the
  /// number of taps.
  uint64_t paddedSize() const { return bitLineList.size(); }

  /// Set in the last byte of an entry of `bitLines` and `byteLines`.
  static constexpr uint8_t LineFlag = 0x80;
  /// The format of each tap, then the Invalid one.
  const VCDRecordFormat *formats() const { return formatList.data(); }

private:
  std::vector<VCDRecordFormat> formatList;
  std::vector<VCDRecordFormat::Kind> kindList;
  std::vector<uint64_t> bitLineList;
  std::vector<VCDByteLine> byteLineList;
};

/// A window of time in front of the records of writeBufferText (see
/// trace/TraceWindow.h): before it the records go into `kept`, and the
/// first time inside writes its time line and then `writeKept`'s lines.
struct VCDTextWindow {
  TraceWindow &window;
  TraceValueShadow &kept;
  /// Writes the value lines of the values in \p kept at \p out and returns
  /// their end.
  llvm::function_ref<char *(char *out, const TraceValueShadow &kept)> writeKept;
};

/// A size limit in front of writeBufferText: where the text may end at the
/// latest, and the last place before it where it can end cleanly, at the
/// end of a time line (the text up to there is that of whole steps).
struct VCDTextLimit {
  /// The text may end no later than here.
  const char *end;
  /// The end of the last time line that ends at or before `end` and
  /// closes a time, if one does, and its time; set by writeBufferText.
  char *lastTimeLineEnd = nullptr;
  uint64_t lastTime = 0;
  /// The time of the time line before, if there was one (also in the text
  /// of earlier buffers): a line of the same time opens another step of
  /// that time, and the text up to it would end inside the time.
  std::optional<uint64_t> timeBefore;

  /// A time line of \p time ends at \p out.
  void noteTimeLine(char *out, uint64_t time) {
    bool sameTime = timeBefore && *timeBefore == time;
    timeBefore = time;
    if (sameTime || out > end)
      return;
    lastTimeLineEnd = out;
    lastTime = time;
  }
};

/// Writes the value-change text of \p buffer at \p out and returns its end:
/// the time line of `firstStepTime` when `firstStep` differs from
/// \p workerStep, then a value line per record and a time line at each step
/// marker, with \p workerStep kept up to date. \p out needs room for
/// `maxBufferTextSize` of the signal table that \p formats was made from
/// and the buffer's capacity. A record that names no tap of \p formats or
/// runs past the buffer's words ends the text there and sets \p malformed.
/// With \p evictAsRead, which needs a processor with CLFLUSHOPT, the lines
/// of the words that the text was made of are evicted from the caches: as
/// the loop passes them where records are short, at the end otherwise.
/// With \p window, the text is that of the records inside it, and \p out
/// needs room for `writeKept`'s lines as well. With \p limit, the end of
/// each time line is noted in it (the text is written in full all the
/// same).
[[nodiscard]] char *writeBufferText(char *out, const TraceBuffer &buffer,
                                    const VCDRecordFormatTable &formats,
                                    int64_t &workerStep, bool &malformed,
                                    bool evictAsRead = false,
                                    const VCDTextWindow *window = nullptr,
                                    VCDTextLimit *limit = nullptr);

namespace detail {
/// The two builds of the loop behind writeBufferText, which takes the
/// second where `hasAVX2TextLoop`: one for every processor, and one
/// compiled with AVX2, which expands wide values 32 bits at a time.
[[nodiscard]] char *
writeBufferTextBaseline(char *out, const TraceBuffer &buffer,
                        const VCDRecordFormatTable &formats,
                        int64_t &workerStep, bool &malformed, bool evictAsRead,
                        const VCDTextWindow *window, VCDTextLimit *limit);
[[nodiscard]] char *writeBufferTextAVX2(char *out, const TraceBuffer &buffer,
                                        const VCDRecordFormatTable &formats,
                                        int64_t &workerStep, bool &malformed,
                                        bool evictAsRead,
                                        const VCDTextWindow *window,
                                        VCDTextLimit *limit);
/// True if the processor can run the AVX2 build.
bool hasAVX2TextLoop();
} // namespace detail

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_VCD_VCDBUFFERTEXT_H
