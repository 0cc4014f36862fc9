//===- FSTDeflater.cpp - zlib streams of short FST chains -----------------===//

#include "fst/FSTDeflater.h"
#include "fst/FSTAdler32.h"
#include "fst/FSTDeflateFormat.h"
#include "fst/FSTHuffmanCode.h"

#include "llvm/Support/Endian.h"

#include <algorithm>
#include <cstring>

namespace drovn::ozra::runtime::impl {

using namespace deflate;

namespace {
/// The number of the first position after a reset: far enough from 0,
/// which marks an empty hash head, that 0 lies out of every window.
constexpr uint32_t FirstPosition = WindowSize + 1;
/// The match finder: candidates followed per position, the length that
/// ends the search, and the longest match whose positions are all hashed
/// (those of longer ones are skipped, as zlib's fastest level does).
constexpr unsigned MaxCandidates = 4;
constexpr unsigned NiceMatch = 8;
constexpr unsigned MaxInsertedMatch = 4;
constexpr unsigned HashBits = 14;
/// Misses in a row after which each lookup steps one byte further, up to
/// a longest step.
constexpr unsigned MissesPerStep = 16;
constexpr unsigned MaxStep = 64;
/// Symbols of one deflate block; a longer input takes several blocks. The
/// weights of a block's codes stay below 2^16.
constexpr unsigned BlockSymbols = 16384;
static_assert(BlockSymbols < MaxHuffmanWeight);

static_assert(NumLitLen <= MaxHuffmanSymbols);

inline uint32_t hashOf(const uint8_t *p) {
  uint32_t v = llvm::support::endian::read32le(p);
  return ((v & 0xffffff) * 2654435761u) >> (32 - HashBits);
}

/// The length of the common prefix of \p a and \p b, at most \p limit.
inline unsigned matchLength(const uint8_t *a, const uint8_t *b,
                            unsigned limit) {
  unsigned len = 0;
  while (len + 8 <= limit) {
    uint64_t x = llvm::support::endian::read64le(a + len);
    uint64_t y = llvm::support::endian::read64le(b + len);
    if (uint64_t d = x ^ y)
      return len + unsigned(__builtin_ctzll(d)) / 8;
    len += 8;
  }
  while (len < limit && a[len] == b[len])
    ++len;
  return len;
}

/// A match of a block, after the literals before it.
struct Match {
  uint16_t literals;
  uint16_t distM1;
  uint8_t lengthM3;
};
static_assert(BlockSymbols <= UINT16_MAX && WindowSize - 1 <= UINT16_MAX);

/// The codes with which a block's symbols are sent.
struct CodeTables {
  const uint8_t *litLenLengths;
  const uint16_t *litLenCodes;
  const uint8_t *distLengths;
  const uint16_t *distCodes;
};
} // namespace

struct FSTDeflater::Tables {
  /// The last position (numbered across inputs) of each hash; 0 for none.
  uint32_t head[1u << HashBits];
  /// For each position in the window, how far back the previous position
  /// of its hash lies; 0 when out of the window.
  uint16_t previous[WindowSize];
  /// The number of the first position of the current input.
  uint32_t base = FirstPosition;
  /// The matches of the current block; its literals are read from the
  /// input when it is written.
  Match matches[BlockSymbols];
  uint32_t litLenFreq[NumLitLen];
  uint32_t distFreq[NumDist];
  /// The dynamic codes of a block.
  uint8_t litLenLengths[NumLitLen];
  uint16_t litLenCodes[NumLitLen];
  uint8_t distLengths[NumDist];
  uint16_t distCodes[NumDist];

  /// Sends a block of \p symbols symbols with its codes: the literals at
  /// \p literals and the \p numMatches matches between them, then \p tail
  /// literals.
  void writeBlock(BitWriter &bits, const uint8_t *literals, unsigned numMatches,
                  unsigned tail, unsigned symbols, bool last);
  void writeSymbols(BitWriter &bits, const uint8_t *literals,
                    unsigned numMatches, unsigned tail,
                    const CodeTables &codes) const;
};

// Default-initialised, not zeroed: only the hash heads must start empty,
// and the pages of the other tables cost memory only as inputs reach them.
FSTDeflater::FSTDeflater() : tables(new Tables) {
  std::memset(tables->head, 0, sizeof tables->head);
  std::memset(tables->litLenFreq, 0, sizeof tables->litLenFreq);
  std::memset(tables->distFreq, 0, sizeof tables->distFreq);
}
FSTDeflater::~FSTDeflater() = default;

size_t FSTDeflater::memoryBytes() { return sizeof(Tables); }

namespace {
/// Sends \p n literals at \p p, three to a flush (codes are at most 15
/// bits).
inline void writeLiterals(BitWriter &bits, const uint8_t *p, unsigned n,
                          const CodeTables &c) {
  const uint8_t *end = p + n;
  for (; end - p >= 3; p += 3) {
    bits.add(c.litLenCodes[p[0]], c.litLenLengths[p[0]]);
    bits.add(c.litLenCodes[p[1]], c.litLenLengths[p[1]]);
    bits.add(c.litLenCodes[p[2]], c.litLenLengths[p[2]]);
    bits.flush();
  }
  for (; p < end; ++p)
    bits.add(c.litLenCodes[*p], c.litLenLengths[*p]);
  bits.flush();
}
} // namespace

void FSTDeflater::Tables::writeSymbols(BitWriter &writer,
                                       const uint8_t *literals,
                                       unsigned numMatches, unsigned tail,
                                       const CodeTables &c) const {
  // A copy of the writer that nothing else can reach, so that its bits
  // stay in registers rather than being stored after every write of bytes
  // that might alias it.
  BitWriter bits = writer;
  const uint8_t *p = literals;
  for (const Match *m = matches, *end = matches + numMatches; m < end; ++m) {
    writeLiterals(bits, p, m->literals, c);
    unsigned lenM3 = m->lengthM3;
    p += m->literals + lenM3 + 3;
    // The length and the distance with their extra bits, 48 at most.
    unsigned lc = LengthCodeOf.code[lenM3];
    bits.add(c.litLenCodes[257 + lc], c.litLenLengths[257 + lc]);
    bits.add(lenM3 + 3 - LengthBase[lc], LengthExtra[lc]);
    unsigned dc = distCode(m->distM1);
    bits.add(c.distCodes[dc], c.distLengths[dc]);
    bits.add(m->distM1 + 1 - DistBase[dc], DistExtra[dc]);
    bits.flush();
  }
  writeLiterals(bits, p, tail, c);
  bits.put(c.litLenCodes[EndOfBlock], c.litLenLengths[EndOfBlock]);
  writer = bits;
}

void FSTDeflater::Tables::writeBlock(BitWriter &bits, const uint8_t *literals,
                                     unsigned numMatches, unsigned tail,
                                     unsigned symbols, bool last) {
  litLenFreq[EndOfBlock] = 1;
  uint32_t litLenBits = buildHuffmanCode(litLenFreq, NumLitLen, MaxBits,
                                         litLenLengths, litLenCodes);
  uint32_t distBits =
      buildHuffmanCode(distFreq, NumDist, MaxBits, distLengths, distCodes);

  // The code lengths of both codes as one sequence, run-length coded:
  // 16 repeats the last length 3 to 6 times, 17 and 18 give 3 to 10 and
  // 11 to 138 zeros. Runs are found eight lengths at a time, up to a
  // length that none is.
  unsigned numLitLen = NumLitLen, numDist = NumDist;
  while (numLitLen > 257 && !litLenLengths[numLitLen - 1])
    --numLitLen;
  while (numDist > 1 && !distLengths[numDist - 1])
    --numDist;
  uint8_t all[NumLitLen + NumDist + 8];
  std::memcpy(all, litLenLengths, numLitLen);
  std::memcpy(all + numLitLen, distLengths, numDist);
  const unsigned total = numLitLen + numDist;
  std::memset(all + total, 0xff, 8);
  uint16_t runs[NumLitLen + NumDist]; // symbol | extra value << 5
  unsigned numRuns = 0;
  uint32_t codeLenFreq[NumCodeLen] = {};
  for (unsigned i = 0; i < total;) {
    uint8_t l = all[i];
    const uint64_t same = l * 0x0101010101010101u;
    unsigned run = 1;
    for (;;) {
      uint64_t d = llvm::support::endian::read64le(all + i + run) ^ same;
      if (d) {
        run += unsigned(__builtin_ctzll(d)) / 8;
        break;
      }
      run += 8;
    }
    i += run;
    if (l == 0) {
      while (run >= 11) {
        unsigned r = std::min(run, 138u);
        runs[numRuns++] = uint16_t(18 | (r - 11) << 5);
        ++codeLenFreq[18];
        run -= r;
      }
      if (run >= 3) {
        runs[numRuns++] = uint16_t(17 | (run - 3) << 5);
        ++codeLenFreq[17];
        run = 0;
      }
    } else {
      runs[numRuns++] = l;
      ++codeLenFreq[l];
      --run;
      while (run >= 3) {
        unsigned r = std::min(run, 6u);
        runs[numRuns++] = uint16_t(16 | (r - 3) << 5);
        ++codeLenFreq[16];
        run -= r;
      }
    }
    for (; run; --run) {
      runs[numRuns++] = l;
      ++codeLenFreq[l];
    }
  }
  uint8_t codeLenLengths[NumCodeLen];
  uint16_t codeLenCodes[NumCodeLen];
  uint32_t codeLenBits = buildHuffmanCode(
      codeLenFreq, NumCodeLen, MaxCodeLenBits, codeLenLengths, codeLenCodes);
  unsigned numCodeLen = NumCodeLen;
  while (numCodeLen > 4 && !codeLenLengths[CodeLenOrder[numCodeLen - 1]])
    --numCodeLen;

  // The bits of either form; the extra bits of the matches are the same.
  // The fixed code takes 8 bits a symbol but 9 from 144 to 255 and 7 from
  // 256 to 279.
  uint64_t dynamicBits = 5 + 5 + 4 + 3 * numCodeLen + codeLenBits +
                         RunExtra[0] * codeLenFreq[16] +
                         RunExtra[1] * codeLenFreq[17] +
                         RunExtra[2] * codeLenFreq[18] + litLenBits + distBits;
  uint32_t nineBits = 0, sevenBits = 0;
  for (unsigned s = 144; s < 256; ++s)
    nineBits += litLenFreq[s];
  for (unsigned s = 256; s < 280; ++s)
    sevenBits += litLenFreq[s];
  uint64_t fixedBits =
      8 * uint64_t(symbols + 1) + nineBits - sevenBits + 5 * numMatches;

  CodeTables codes;
  if (fixedBits <= dynamicBits) {
    bits.put(last | 1u << 1, 3);
    codes = {Fixed.litLenLengths, Fixed.litLenCodes, Fixed.distLengths,
             Fixed.distCodes};
  } else {
    bits.put(last | 2u << 1 | (numLitLen - 257) << 3 | (numDist - 1) << 8 |
                 (numCodeLen - 4) << 13,
             17);
    for (unsigned k = 0; k < numCodeLen; k += 16) {
      for (unsigned j = k; j < std::min(k + 16, numCodeLen); ++j)
        bits.add(codeLenLengths[CodeLenOrder[j]], 3);
      bits.flush();
    }
    for (unsigned r = 0; r < numRuns; ++r) {
      unsigned s = runs[r] & 31;
      bits.add(codeLenCodes[s], codeLenLengths[s]);
      if (s >= 16)
        bits.add(runs[r] >> 5, RunExtra[s - 16]);
      bits.flush();
    }
    codes = {litLenLengths, litLenCodes, distLengths, distCodes};
  }
  writeSymbols(bits, literals, numMatches, tail, codes);
  std::memset(litLenFreq, 0, sizeof litLenFreq);
  std::memset(distFreq, 0, sizeof distFreq);
}

size_t FSTDeflater::compress(const uint8_t *in, size_t n, uint8_t *out,
                             size_t capacity) {
  Tables &t = *tables;
  // Positions are numbered on from the last input, past a window's gap,
  // so that the hash entries of earlier inputs lie out of the window and
  // nothing needs clearing; only when the numbers would overflow.
  // Inputs of a gigabyte and more are left to the caller to store.
  if (n >= (size_t(1) << 30))
    return 0;
  if (t.base > UINT32_MAX / 2 - uint32_t(n) - 2 * WindowSize) {
    std::memset(t.head, 0, sizeof t.head);
    t.base = FirstPosition;
  }
  const uint32_t base = t.base;
  t.base += uint32_t(n) + WindowSize + 1;

  BitWriter bits(out, capacity);
  // The zlib header: deflate, 32 KiB window, the fastest level.
  bits.put(0x78 | 0x01 << 8, 16);

  const uint8_t *p = in;
  const uint8_t *end = in + n;
  // Positions from which four bytes can be read are hashed.
  const uint8_t *hashEnd = n >= 4 ? end - 3 : in;
  // The block being gathered: its first byte, its matches, the literals
  // since the last one and the symbols so far.
  const uint8_t *blockStart = in;
  const uint8_t *literalStart = in;
  unsigned numMatches = 0;
  unsigned symbols = 0;
  unsigned misses = 0;
  auto insert = [&](const uint8_t *at) {
    uint32_t position = base + uint32_t(at - in);
    uint32_t &h = t.head[hashOf(at)];
    uint32_t back = position - h;
    t.previous[position & (WindowSize - 1)] =
        uint16_t(back < WindowSize ? back : 0);
    uint32_t last = h;
    h = position;
    return last;
  };
  while (p < end) {
    unsigned best = 0;
    uint32_t bestDist = 0;
    if (p < hashEnd) {
      uint32_t position = base + uint32_t(p - in);
      uint32_t candidate = insert(p);
      unsigned limit = unsigned(std::min<size_t>(MaxMatch, size_t(end - p)));
      // A candidate of an earlier input, or none (0), lies out of the
      // window.
      for (unsigned k = 0; k < MaxCandidates; ++k) {
        uint32_t dist = position - candidate;
        if (dist - 1 >= WindowSize)
          break;
        unsigned len = matchLength(p - dist, p, limit);
        if (len > best) {
          best = len;
          bestDist = dist;
          if (len >= NiceMatch)
            break;
        }
        uint16_t back = t.previous[candidate & (WindowSize - 1)];
        if (!back)
          break;
        candidate -= back;
      }
    }
    if (best >= MinMatch) {
      // The bytes that misses stepped over may begin the match; its end
      // is then cut to the longest length, and found again.
      unsigned before = 0;
      while (before < MaxMatch && p - before > literalStart &&
             size_t(p - before - in) > bestDist &&
             p[-1 - int(before)] == (p - bestDist)[-1 - int(before)])
        ++before;
      for (unsigned k = 1; k <= before; ++k)
        --t.litLenFreq[p[-int(k)]];
      symbols -= before;
      p -= before;
      best = std::min(best + before, MaxMatch);
      misses = 0;
      t.matches[numMatches++] = {uint16_t(p - literalStart),
                                 uint16_t(bestDist - 1), uint8_t(best - 3)};
      ++t.litLenFreq[257 + LengthCodeOf.code[best - 3]];
      ++t.distFreq[distCode(bestDist - 1)];
      if (best <= MaxInsertedMatch)
        for (const uint8_t *q = p + 1; q < p + best && q < hashEnd; ++q)
          insert(q);
      p += best;
      literalStart = p;
      ++symbols;
    } else {
      // After many misses in a row the input is taken to be one that does
      // not repeat, and fewer positions are looked up: one more byte is
      // stepped over for every 16 misses, up to 63. The positions stepped
      // over are still entered in the hash chains (nothing waits for that,
      // where a lookup waits for the table to decide), so that repeats
      // further on find them.
      unsigned step = 1 + std::min(misses / MissesPerStep, MaxStep - 1);
      ++misses;
      step = unsigned(std::min<size_t>(
          {size_t(step), size_t(end - p), size_t(BlockSymbols - symbols)}));
      ++t.litLenFreq[*p];
      for (const uint8_t *q = p + step; ++p < q;) {
        ++t.litLenFreq[*p];
        if (p < hashEnd)
          insert(p);
      }
      symbols += step;
    }
    if (symbols == BlockSymbols) {
      t.writeBlock(bits, blockStart, numMatches, unsigned(p - literalStart),
                   symbols, p == end);
      if (bits.failed())
        return 0;
      blockStart = literalStart = p;
      numMatches = 0;
      symbols = 0;
    }
  }
  if (symbols || n == 0)
    t.writeBlock(bits, blockStart, numMatches, unsigned(p - literalStart),
                 symbols, true);
  bits.finish();
  // The check value, most significant byte first.
  bits.put(__builtin_bswap32(computeAdler32(1, in, n)), 32);
  if (bits.failed())
    return 0;
  return size_t(bits.position() - out);
}

} // namespace drovn::ozra::runtime::impl
