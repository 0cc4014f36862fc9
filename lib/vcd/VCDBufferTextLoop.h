//===- VCDBufferTextLoop.h - The loop of writeBufferText --------*- C++ -*-===//
//
// The worker's text loop, compiled twice: in VCDBufferText.cpp for every
// x86-64 processor, with SSE2, and in VCDBufferTextAVX2.cpp, which defines
// OZRA_TEXT_LOOP_AVX2 first, for the processors that have AVX2, where the
// bits of wide values are expanded 32 at a time. There every function here
// is compiled for AVX2 through its target attribute, while the rest of that
// file, and every inline function that it takes from other headers, is
// compiled for every processor: should the linker keep that file's copy of
// such a function, it runs anywhere. Everything here has internal linkage,
// so each includer gets its own writeBufferTextWith.
//
// The markers, times and step count of a buffer are walkTraceBuffer's
// (trace/TraceRecords.h); the loop here writes the value lines of the
// records between two markers, a run at a time, and the time lines.
//
// A 16-bit piece of a value is spread over the 16 byte lanes of a vector
// so that each lane holds the byte that contains its bit, each lane is
// tested against its own bit, and the lanes become '0' or '1'. Widths of up
// to 8 bits take one row of the byte table instead.
//
// The writers below may store a few bytes past the text they produce; what
// they store there is overwritten by the next piece of the line, and never
// reaches past the 16 bytes after the end of the line that every buffer
// keeps in reserve (ValueLineSlack).
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_VCD_VCDBUFFERTEXTLOOP_H
#define DROVN_OZRA_VCD_VCDBUFFERTEXTLOOP_H

#include "VCDBufferText.h"
#include "trace/TracePassOver.h"
#include "trace/TraceRecords.h"

#include "llvm/Support/Compiler.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>
#if defined(OZRA_TEXT_LOOP_AVX2)
#include <immintrin.h>
#endif

namespace drovn::ozra::runtime::impl {
namespace {

#if defined(OZRA_TEXT_LOOP_AVX2)
#define OZRA_LOOP_TARGET __attribute__((target("avx2")))
#else
#define OZRA_LOOP_TARGET
#endif
#define OZRA_ALWAYS_INLINE                                                     \
  inline __attribute__((always_inline)) OZRA_LOOP_TARGET

/// Eight characters for the eight bits of \p byte, bit 7 first.
OZRA_ALWAYS_INLINE void writeByteBits(char *out, uint64_t byte) {
  std::memcpy(out, BitChars.row(byte & 0xFF), 8);
}

/// Turns 16 byte lanes into '0' or '1': lane i shows bit 7 - (i mod 8) of
/// the byte in that lane.
OZRA_ALWAYS_INLINE __m128i lanesToBitChars(__m128i bytes) {
  const __m128i bitOfLane =
      _mm_set_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  __m128i set = _mm_cmpeq_epi8(_mm_and_si128(bytes, bitOfLane), bitOfLane);
  // A set lane is all ones, that is -1: '0' - -1 is '1'.
  return _mm_sub_epi8(_mm_set1_epi8('0'), set);
}

/// Sixteen characters for bits 15 to 0 of \p piece (higher bits ignored).
OZRA_ALWAYS_INLINE void write16Bits(char *out, uint32_t piece) {
  __m128i x = _mm_cvtsi32_si128(int(piece));         // lo hi . .
  x = _mm_unpacklo_epi8(x, x);                       // lo lo hi hi . . . .
  x = _mm_unpacklo_epi16(x, x);                      // lo x4, hi x4, ...
  x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 0, 1, 1)); // hi x8, lo x8
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), lanesToBitChars(x));
}

#if defined(OZRA_TEXT_LOOP_AVX2)
/// Sixty-four characters for bits 63 to 0 of \p word: each half of the
/// word is spread over the 32 byte lanes of a vector, eight lanes per byte,
/// and each lane tested against its own bit.
OZRA_ALWAYS_INLINE void write64Bits(char *out, uint64_t word) {
  const __m256i bitOfLane = _mm256_set1_epi64x(0x0102040810204080);
  const __m256i highBytes =
      _mm256_set_epi64x(0x0404040404040404, 0x0505050505050505,
                        0x0606060606060606, 0x0707070707070707);
  const __m256i lowBytes =
      _mm256_set_epi64x(0x0000000000000000, 0x0101010101010101,
                        0x0202020202020202, 0x0303030303030303);
  __m256i x = _mm256_set1_epi64x(int64_t(word));
  __m256i high = _mm256_shuffle_epi8(x, highBytes); // b7 x8 .. b4 x8
  __m256i low = _mm256_shuffle_epi8(x, lowBytes);   // b3 x8 .. b0 x8
  // A set lane is all ones, that is -1: '0' - -1 is '1'.
  high = _mm256_sub_epi8(
      _mm256_set1_epi8('0'),
      _mm256_cmpeq_epi8(_mm256_and_si256(high, bitOfLane), bitOfLane));
  low = _mm256_sub_epi8(
      _mm256_set1_epi8('0'),
      _mm256_cmpeq_epi8(_mm256_and_si256(low, bitOfLane), bitOfLane));
  __m256i *to = reinterpret_cast<__m256i *>(out);
  _mm256_storeu_si256(to, high);
  _mm256_storeu_si256(to + 1, low);
}
#else
/// Sixty-four characters for bits 63 to 0 of \p word.
OZRA_ALWAYS_INLINE void write64Bits(char *out, uint64_t word) {
  __m128i x = _mm_cvtsi64_si128(int64_t(word)); // b0 .. b7
  __m128i y = _mm_unpacklo_epi8(x, x);          // b0 b0 b1 b1 .. b7 b7
  __m128i low = _mm_unpacklo_epi16(y, y);       // b0 x4 .. b3 x4
  __m128i high = _mm_unpackhi_epi16(y, y);      // b4 x4 .. b7 x4
  __m128i *to = reinterpret_cast<__m128i *>(out);
  _mm_storeu_si128(to, lanesToBitChars(_mm_shuffle_epi32(
                           high, _MM_SHUFFLE(2, 2, 3, 3)))); // b7, b6
  _mm_storeu_si128(to + 1, lanesToBitChars(_mm_shuffle_epi32(
                               high, _MM_SHUFFLE(0, 0, 1, 1)))); // b5, b4
  _mm_storeu_si128(to + 2, lanesToBitChars(_mm_shuffle_epi32(
                               low, _MM_SHUFFLE(2, 2, 3, 3)))); // b3, b2
  _mm_storeu_si128(to + 3, lanesToBitChars(_mm_shuffle_epi32(
                               low, _MM_SHUFFLE(0, 0, 1, 1)))); // b1, b0
}
#endif

/// Characters for bits \p count - 1 to 0 of \p word, 1 <= \p count <= 64.
/// Stores up to 15 bytes more, to be overwritten by what follows.
OZRA_ALWAYS_INLINE void writeLowBits(char *out, uint64_t word, uint32_t count) {
  if (count <= 8) {
    writeByteBits(out, word << (8 - count));
    return;
  }
  // Bit count - 1 becomes bit 63; the bits below the value are zeros.
  uint64_t top = word << (64 - count);
  if (count > 48) {
    write64Bits(out, top);
    return;
  }
  for (uint32_t done = 0; done < count; done += 16)
    write16Bits(out + done, uint32_t(top >> (48 - done)));
}

/// Characters for all \p width bits (more than 64) of the value in
/// \p value, most significant first; returns their end.
OZRA_ALWAYS_INLINE char *writeWideBits(char *out, const uint64_t *value,
                                       uint32_t width) {
  uint64_t numWords = traceValueWords(width);
  uint32_t topBits = width - uint32_t(64 * (numWords - 1));
  writeLowBits(out, value[numWords - 1], topBits);
  out += topBits;
  for (uint64_t i = numWords - 1; i-- > 0;) {
    write64Bits(out, value[i]);
    out += 64;
  }
  return out;
}

/// The line of \p value (its low eight bits) from the line of the value 0
/// in \p entry, with one store of its sixteen bytes.
OZRA_ALWAYS_INLINE void writeByteLineFrom(char *out, const VCDByteLine &entry,
                                          uint64_t value) {
  // The characters of the bits go over the '0's in bytes 1 to 8: '0' | '0'
  // is '0', '0' | '1' is '1'.
  __m128i line = _mm_load_si128(reinterpret_cast<const __m128i *>(entry.text));
  __m128i bits = _mm_loadl_epi64(
      reinterpret_cast<const __m128i *>(BitChars.row(value & 0xFF)));
  line = _mm_or_si128(line, _mm_slli_si128(bits, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), line);
}

/// The parts of a record format that a record needs, read before the first
/// store: stores through a char pointer might change the format as far as
/// the compiler knows, and it would read them again after every store.
struct LoadedFormat {
  explicit LoadedFormat(const VCDRecordFormat &format)
      : lineLength(format.lineLength), width(format.typeBits) {
    std::memcpy(text, format.text, sizeof(text));
  }
  uint64_t lineLength;
  uint32_t width;
  char text[16];
};

/// The value line of a record of one value word or none, of the kind
/// \p Kind (Empty, LongBit or Word), whose value word is \p value.
template <VCDRecordFormat::Kind Kind>
OZRA_ALWAYS_INLINE char *writeShortLine(char *out, const LoadedFormat &format,
                                        const uint64_t *value) {
  if (Kind == VCDRecordFormat::LongBit) {
    std::memcpy(out, format.text, sizeof(format.text));
    out[0] = char('0' | (value[0] & 1));
  } else if (Kind == VCDRecordFormat::Word) {
    out[0] = 'b';
    writeLowBits(out + 1, value[0], format.width);
    std::memcpy(out + 1 + format.width, format.text, sizeof(format.text));
  } else {
    std::memcpy(out, format.text, sizeof(format.text));
  }
  return out + format.lineLength;
}

/// The entries of the 1-bit lines, for writeLinesByFour: a word with the
/// line of the value 0 and, in its top byte, LineFlag plus its length.
struct BitLines {
  const uint64_t *entries;
  uint64_t entry(uint64_t tap) const { return entries[tap]; }
  static uint64_t flagAndLength(uint64_t entry) { return entry >> 56; }
  /// Eight bytes: the line and then bytes that the next line overwrites.
  OZRA_ALWAYS_INLINE static void write(char *out, uint64_t entry,
                                       uint64_t value) {
    uint64_t line = entry | (value & 1);
    std::memcpy(out, &line, 8);
  }
};

/// The entries of the 8-bit lines, for writeLinesByFour.
struct ByteLines {
  const VCDByteLine *entries;
  const VCDByteLine &entry(uint64_t tap) const { return entries[tap]; }
  static uint64_t flagAndLength(const VCDByteLine &entry) {
    return uint8_t(entry.text[15]);
  }
  OZRA_ALWAYS_INLINE static void write(char *out, const VCDByteLine &entry,
                                       uint64_t value) {
    writeByteLineFrom(out, entry, value);
  }
};

/// Writes the lines of the records from \p pos on, four at a time, while
/// the next four start before \p runEnd and all have an entry in \p lines
/// (BitLines or ByteLines); moves \p pos and \p out past them. One test of
/// the four tap indices together and one of the flags of their entries
/// together decide.
template <class Lines, class Evictor>
OZRA_ALWAYS_INLINE void writeLinesByFour(const uint64_t *words,
                                         uint64_t &posRef, uint64_t runEnd,
                                         Lines lines, uint64_t paddedSize,
                                         char *&outRef, Evictor &evictor) {
  constexpr uint64_t Flag = VCDRecordFormatTable::LineFlag;
  uint64_t pos = posRef;
  char *out = outRef;
  // Each round reads eight words, a line's worth: the line that holds the
  // first of them is done with at its end.
  evictor.evictBefore(words + pos);
  for (; pos + 6 < runEnd; pos += 8) {
    const uint64_t *w = words + pos;
    uint64_t t0 = w[0], t1 = w[2], t2 = w[4], t3 = w[6];
    // The size is a power of two, so the or of the indices is below it
    // exactly when each of them is.
    if ((t0 | t1 | t2 | t3) >= paddedSize)
      break;
    auto &&e0 = lines.entry(t0), &&e1 = lines.entry(t1);
    auto &&e2 = lines.entry(t2), &&e3 = lines.entry(t3);
    uint64_t n0 = Lines::flagAndLength(e0), n1 = Lines::flagAndLength(e1);
    uint64_t n2 = Lines::flagAndLength(e2), n3 = Lines::flagAndLength(e3);
    if (!(n0 & n1 & n2 & n3 & Flag))
      break;
    // Each step adds the line length plus the flag; the flags come off in
    // the address of the next store.
    char *o = out;
    Lines::write(o, e0, w[1]);
    o += n0;
    Lines::write(o - Flag, e1, w[3]);
    o += n1;
    Lines::write(o - 2 * Flag, e2, w[5]);
    o += n2;
    Lines::write(o - 3 * Flag, e3, w[7]);
    o += n3;
    out = o - 4 * Flag;
    evictor.evictNextLine();
  }
  posRef = pos;
  outRef = out;
}

/// The value line of a record of a 1-bit tap of kind Bit, whose line of the
/// value 0 and length are \p bitLine.
OZRA_ALWAYS_INLINE char *writeBitLine(char *out, uint64_t bitLine,
                                      uint64_t value) {
  BitLines::write(out, bitLine, value);
  return out + (BitLines::flagAndLength(bitLine) &
                ~uint64_t(VCDRecordFormatTable::LineFlag));
}

/// The value line of a record of an 8-bit tap of kind Byte, whose line of
/// the value 0 and length are \p byteLine.
OZRA_ALWAYS_INLINE char *writeByteLine(char *out, const VCDByteLine &byteLine,
                                       uint64_t value) {
  ByteLines::write(out, byteLine, value);
  return out + (ByteLines::flagAndLength(byteLine) &
                ~uint64_t(VCDRecordFormatTable::LineFlag));
}

/// The value line of a record of more than one value word.
OZRA_ALWAYS_INLINE char *writeWideLine(char *out, const LoadedFormat &format,
                                       const uint64_t *value) {
  out[0] = 'b';
  char *bitsEnd = writeWideBits(out + 1, value, format.width);
  std::memcpy(bitsEnd, format.text, sizeof(format.text));
  return out + format.lineLength;
}

/// The arrays of a VCDRecordFormatTable, as the loop uses them.
struct FormatArrays {
  explicit FormatArrays(const VCDRecordFormatTable &table)
      : kinds(table.kinds()), bitLines(table.bitLines()),
        byteLines(table.byteLines()), formats(table.formats()),
        numTaps(table.numTaps()), paddedSize(table.paddedSize()) {}
  const VCDRecordFormat::Kind *kinds;
  const uint64_t *bitLines;
  const VCDByteLine *byteLines;
  const VCDRecordFormat *formats;
  uint64_t numTaps;
  uint64_t paddedSize;
};

/// Writes the value line of the record in the last word of a buffer, at
/// \p pos, and moves \p pos past it. Only a record without value words
/// fits there: false, with nothing written, for any other.
OZRA_ALWAYS_INLINE bool writeLastWordRecord(const uint64_t *words,
                                            uint64_t &pos,
                                            const FormatArrays &table,
                                            char *&out) {
  uint64_t tap = std::min(words[pos], table.numTaps);
  if (table.kinds[tap] != VCDRecordFormat::Empty)
    return false;
  LoadedFormat format(table.formats[tap]);
  out = writeShortLine<VCDRecordFormat::Empty>(out, format, words + pos + 1);
  pos += 1;
  return true;
}

/// Writes the value lines of the records from \p pos on while they start
/// before \p runEnd, which must lie before the last word of the buffer, so
/// that a record of at most one value word cannot run past the end. Moves
/// \p pos past the last record written; false at a malformed record, with
/// \p pos on it.
///
/// Records of one kind follow each other in a loop of their own, so that a
/// record costs one taken branch, and the loop for 1-bit taps touches no
/// more than a byte and a word of the table.
template <class Evictor>
OZRA_ALWAYS_INLINE bool writeRun(const uint64_t *words, uint64_t &posRef,
                                 uint64_t runEnd, uint64_t size,
                                 const FormatArrays &table, char *&outRef,
                                 Evictor &evictor) {
  uint64_t pos = posRef;
  char *out = outRef;
  const VCDRecordFormat::Kind *kinds = table.kinds;
  const uint64_t numTaps = table.numTaps;
  uint64_t tap = std::min(words[pos], numTaps);
  // Moves on to the record at pos; true if it is one of \p kind.
  auto next = [&](VCDRecordFormat::Kind kind) {
    if (pos >= runEnd)
      return false;
    tap = std::min(words[pos], numTaps);
    return kinds[tap] == kind;
  };

  bool ok = true;
  do {
    switch (kinds[tap]) {
    case VCDRecordFormat::Bit:
      do {
        out = writeBitLine(out, table.bitLines[tap], words[pos + 1]);
        pos += 2;
        writeLinesByFour(words, pos, runEnd, BitLines{table.bitLines},
                         table.paddedSize, out, evictor);
      } while (next(VCDRecordFormat::Bit));
      break;
    case VCDRecordFormat::Byte:
      do {
        out = writeByteLine(out, table.byteLines[tap], words[pos + 1]);
        pos += 2;
        writeLinesByFour(words, pos, runEnd, ByteLines{table.byteLines},
                         table.paddedSize, out, evictor);
      } while (next(VCDRecordFormat::Byte));
      break;
    case VCDRecordFormat::Word:
      do {
        LoadedFormat loaded(table.formats[tap]);
        out =
            writeShortLine<VCDRecordFormat::Word>(out, loaded, words + pos + 1);
        pos += 2;
      } while (next(VCDRecordFormat::Word));
      break;
    case VCDRecordFormat::Empty:
      do {
        LoadedFormat loaded(table.formats[tap]);
        out = writeShortLine<VCDRecordFormat::Empty>(out, loaded,
                                                     words + pos + 1);
        pos += 1;
      } while (next(VCDRecordFormat::Empty));
      break;
    case VCDRecordFormat::LongBit:
      do {
        LoadedFormat loaded(table.formats[tap]);
        out = writeShortLine<VCDRecordFormat::LongBit>(out, loaded,
                                                       words + pos + 1);
        pos += 2;
      } while (next(VCDRecordFormat::LongBit));
      break;
    case VCDRecordFormat::Wide:
      do {
        LoadedFormat loaded(table.formats[tap]);
        uint64_t numValueWords = traceValueWords(loaded.width);
        if (numValueWords >= size - pos) {
          ok = false;
          break;
        }
        out = writeWideLine(out, loaded, words + pos + 1);
        pos += 1 + numValueWords;
      } while (next(VCDRecordFormat::Wide));
      break;
    case VCDRecordFormat::SkipWord:
      // The kinds are padded with Invalid up to the padded size. The words
      // passed over are evicted a line at a time behind the reading, as
      // the loops of four lines do.
      evictor.evictBefore(words + pos);
      pos = uint64_t(passOverWordRecords(
                         words + pos + 2, words + runEnd, table.paddedSize,
                         [kinds](uint64_t t) {
                           return kinds[t] == VCDRecordFormat::SkipWord;
                         },
                         [&evictor] { evictor.evictNextLine(); }) -
                     words);
      // The record there, if it starts in the run, is of another kind.
      (void)next(VCDRecordFormat::SkipWord);
      break;
    case VCDRecordFormat::Skip:
      do {
        uint64_t numValueWords = traceValueWords(table.formats[tap].typeBits);
        if (numValueWords >= size - pos) {
          ok = false;
          break;
        }
        pos += 1 + numValueWords;
      } while (next(VCDRecordFormat::Skip));
      break;
    case VCDRecordFormat::Invalid:
      ok = false;
      break;
    }
  } while (ok && pos < runEnd);
  posRef = pos;
  outRef = out;
  return ok;
}

/// The VCD text loop as a format of walkTraceBuffer: value lines for the
/// records of a run, a time line for each time that opens.
template <class Evictor> struct VCDTextRuns {
  const FormatArrays table;
  Evictor &evictor;
  char *out;
  /// A record of at most one value word that starts before this position
  /// ends inside the buffer.
  const uint64_t unchecked;
  /// The window in front of the records, if there is one.
  const VCDTextWindow *window;
  /// The size limit whose time lines are noted, if there is one: one test
  /// per time line, none per record.
  VCDTextLimit *limit;

  // Not always_inline: the walk, compiled for every processor, calls these;
  // writeBufferTextWith is flattened instead, which inlines them there.
  OZRA_LOOP_TARGET void openTime(uint64_t time) {
    out = writeTimeLine(out, time);
    if (LLVM_UNLIKELY(limit != nullptr))
      limit->noteTimeLine(out, time);
  }
  OZRA_LOOP_TARGET bool recordRun(const uint64_t *words, uint64_t &pos,
                                  uint64_t runEnd, uint64_t size) {
    uint64_t checkedEnd = std::min(runEnd, unchecked);
    bool ok = pos >= checkedEnd ||
              writeRun(words, pos, checkedEnd, size, table, out, evictor);
    if (ok && pos >= unchecked && pos < runEnd)
      ok = writeLastWordRecord(words, pos, table, out);
    return ok;
  }
  void afterRecords() {}
  /// Before the window: the records go into \p kept, and the words read
  /// are evicted a line at a time behind the reading, as where lines are
  /// written.
  OZRA_LOOP_TARGET bool keepRun(TraceValueShadow &kept, const uint64_t *words,
                                uint64_t &pos, uint64_t runEnd, uint64_t size) {
    evictor.evictBefore(words + pos);
    return kept.absorbRun(words, pos, runEnd, size,
                          [this] { evictor.evictNextLine(); });
  }
  /// The window opens: its time line, then the values kept until then.
  void openWindow(uint64_t time, const TraceValueShadow &kept) {
    openTime(time);
    out = window->writeKept(out, kept);
  }
};

template <bool Evict>
__attribute__((flatten)) OZRA_LOOP_TARGET char *
writeBufferTextWith(char *out, const TraceBuffer &buffer,
                    const VCDRecordFormatTable &formatTable,
                    int64_t &workerStep, bool &malformed,
                    const VCDTextWindow *window, VCDTextLimit *limit) {
  const uint64_t *words = buffer.words.get();
  const uint64_t size = buffer.size;
  LineEvictor<Evict> evictor(words);
  using Runs = VCDTextRuns<LineEvictor<Evict>>;
  Runs runs{FormatArrays(formatTable), evictor, out,
            size > 0 ? size - 1 : 0,   window,  limit};
  TraceWalkEnd end;
  if (window) {
    WindowedRecords<Runs> windowed(runs, window->window, window->kept);
    end = walkTraceBuffer(buffer, workerStep, windowed);
  } else {
    end = walkTraceBuffer(buffer, workerStep, runs);
  }
  if (!end.wellFormed)
    malformed = true;
  // The loops for 1-bit and 8-bit records evict as they go; the lines of
  // wider records go here, together, as the text of those is long enough
  // that evictions in between slow it down. After a malformed record, the
  // line that holds it is the last.
  evictor.evictThrough(words + std::min(end.pos + 1, size));
  return runs.out;
}

/// writeBufferTextWith, evicting the words as it reads them or not.
OZRA_LOOP_TARGET inline char *writeBufferTextEvictingIf(
    bool evictAsRead, char *out, const TraceBuffer &buffer,
    const VCDRecordFormatTable &formats, int64_t &workerStep, bool &malformed,
    const VCDTextWindow *window, VCDTextLimit *limit) {
  if (evictAsRead)
    return writeBufferTextWith<true>(out, buffer, formats, workerStep,
                                     malformed, window, limit);
  return writeBufferTextWith<false>(out, buffer, formats, workerStep, malformed,
                                    window, limit);
}

} // namespace
} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_VCD_VCDBUFFERTEXTLOOP_H
