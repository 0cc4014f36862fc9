//===- FSTDeflater.cpp - zlib streams of short FST chains -----------------===//

#include "fst/FSTDeflater.h"
#include "fst/FSTHuffmanCode.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace drovn::ozra::runtime::impl {

namespace {
constexpr uint32_t WindowSize = 32768;
constexpr unsigned MinMatch = 3;
constexpr unsigned MaxMatch = 258;
/// The match finder: candidates followed per position, the length that
/// ends the search, and the longest match whose positions are all hashed
/// (those of longer ones are skipped, as zlib's fastest level does).
constexpr unsigned MaxCandidates = 4;
constexpr unsigned NiceMatch = 8;
constexpr unsigned MaxInsertedMatch = 4;
constexpr unsigned HashBits = 14;
/// Symbols of one deflate block; a longer input takes several blocks. The
/// weights of a block's codes stay below 2^16.
constexpr unsigned BlockSymbols = 16384;

constexpr unsigned NumLitLen = 286;
static_assert(NumLitLen <= MaxHuffmanSymbols);
constexpr unsigned NumDist = 30;
constexpr unsigned NumCodeLen = 19;
constexpr unsigned EndOfBlock = 256;
constexpr unsigned MaxBits = 15;
constexpr unsigned MaxCodeLenBits = 7;

constexpr uint16_t LengthBase[29] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                     1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                     4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistBase[30] = {
    1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistExtra[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                   4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                   9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
/// The order in which the code-length code's lengths are sent.
constexpr uint8_t CodeLenOrder[NumCodeLen] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/// The length code (0 to 28, for symbols 257 on) of every match length
/// minus 3.
struct LengthCodes {
  uint8_t code[256];
  constexpr LengthCodes() : code() {
    for (unsigned c = 0; c < 29; ++c)
      for (unsigned l = LengthBase[c]; l < (c == 28 ? 259u : LengthBase[c + 1]);
           ++l)
        code[l - 3] = uint8_t(c);
  }
};
constexpr LengthCodes LengthCodeOf;

/// The distance code of \p dist (1 to 32768).
inline unsigned distCode(uint32_t dist) {
  uint32_t x = dist - 1;
  if (x < 4)
    return x;
  unsigned high = 31 - unsigned(__builtin_clz(x));
  return 2 * high + ((x >> (high - 1)) & 1);
}

inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t hashOf(const uint8_t *p) {
  return ((load32(p) & 0xffffff) * 2654435761u) >> (32 - HashBits);
}

/// The length of the common prefix of \p a and \p b, at most \p limit.
inline unsigned matchLength(const uint8_t *a, const uint8_t *b,
                            unsigned limit) {
  unsigned len = 0;
  while (len + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + len, 8);
    std::memcpy(&y, b + len, 8);
    if (uint64_t d = x ^ y)
      return len + unsigned(__builtin_ctzll(d)) / 8;
    len += 8;
  }
  while (len < limit && a[len] == b[len])
    ++len;
  return len;
}

/// Writes bits, first bit lowest, into a buffer of fixed capacity.
class BitWriter {
public:
  BitWriter(uint8_t *out, size_t capacity) : out(out), end(out + capacity) {}

  void put(uint32_t value, unsigned n) {
    bits |= uint64_t(value) << count;
    count += n;
    if (count < 32)
      return;
    if (end - out < 4) {
      overflow = true;
      out = end;
    } else {
      uint32_t word = uint32_t(bits);
      uint8_t le[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                       uint8_t(word >> 24)};
      std::memcpy(out, le, 4);
      out += 4;
    }
    bits >>= 32;
    count -= 32;
  }
  /// Writes the bits left, padded to a byte.
  void flush() {
    for (; count > 0; count = count > 8 ? count - 8 : 0, bits >>= 8)
      putByte(uint8_t(bits));
  }
  void putByte(uint8_t b) {
    if (out == end) {
      overflow = true;
      return;
    }
    *out++ = b;
  }
  bool failed() const { return overflow; }
  uint8_t *position() const { return out; }

private:
  uint8_t *out;
  uint8_t *end;
  uint64_t bits = 0;
  unsigned count = 0;
  bool overflow = false;
};

/// A symbol of a block: a literal as `byte << 1`, a match as
/// `1 | (length - 3) << 1 | distance << 9`.
using Symbol = uint32_t;
} // namespace

struct FSTDeflater::Tables {
  /// The last position (numbered across inputs, from 1) of each hash.
  uint32_t head[1u << HashBits];
  /// For each position in the window, how far back the previous position
  /// of its hash lies; 0 when out of the window.
  uint16_t previous[WindowSize];
  /// The number of the first position of the current input.
  uint32_t base = 1;
  Symbol symbols[BlockSymbols];
  uint32_t litLenFreq[NumLitLen];
  uint32_t distFreq[NumDist];
  /// The codes of a block, dynamic or fixed.
  uint8_t litLenLengths[NumLitLen + 2];
  uint16_t litLenCodes[NumLitLen + 2];
  uint8_t distLengths[NumDist];
  uint16_t distCodes[NumDist];

  /// Sends the block of \p count symbols with its codes.
  void writeBlock(BitWriter &bits, unsigned count, bool last);
  void writeSymbols(BitWriter &bits, unsigned count);
};

// Default-initialised, not zeroed: only the hash heads must start empty,
// and the pages of the other tables cost memory only as inputs reach them.
FSTDeflater::FSTDeflater() : tables(new Tables) {
  std::memset(tables->head, 0, sizeof tables->head);
}
FSTDeflater::~FSTDeflater() = default;

size_t FSTDeflater::memoryBytes() { return sizeof(Tables); }

void FSTDeflater::Tables::writeSymbols(BitWriter &bits, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    Symbol s = symbols[i];
    if (!(s & 1)) {
      unsigned lit = s >> 1;
      bits.put(litLenCodes[lit], litLenLengths[lit]);
      continue;
    }
    unsigned lenM3 = (s >> 1) & 0xff;
    uint32_t dist = s >> 9;
    unsigned lc = LengthCodeOf.code[lenM3];
    bits.put(litLenCodes[257 + lc], litLenLengths[257 + lc]);
    if (LengthExtra[lc])
      bits.put(lenM3 + 3 - LengthBase[lc], LengthExtra[lc]);
    unsigned dc = distCode(dist);
    bits.put(distCodes[dc], distLengths[dc]);
    if (DistExtra[dc])
      bits.put(dist - DistBase[dc], DistExtra[dc]);
  }
  bits.put(litLenCodes[EndOfBlock], litLenLengths[EndOfBlock]);
}

void FSTDeflater::Tables::writeBlock(BitWriter &bits, unsigned count,
                                     bool last) {
  litLenFreq[EndOfBlock] = 1;
  buildHuffmanCode(litLenFreq, NumLitLen, MaxBits, litLenLengths, litLenCodes);
  buildHuffmanCode(distFreq, NumDist, MaxBits, distLengths, distCodes);

  // The code lengths of both codes as one sequence, run-length coded:
  // 16 repeats the last length 3 to 6 times, 17 and 18 give 3 to 10 and
  // 11 to 138 zeros.
  unsigned numLitLen = NumLitLen, numDist = NumDist;
  while (numLitLen > 257 && !litLenLengths[numLitLen - 1])
    --numLitLen;
  while (numDist > 1 && !distLengths[numDist - 1])
    --numDist;
  uint8_t all[NumLitLen + NumDist];
  std::memcpy(all, litLenLengths, numLitLen);
  std::memcpy(all + numLitLen, distLengths, numDist);
  const unsigned total = numLitLen + numDist;
  uint16_t runs[NumLitLen + NumDist]; // symbol | extra value << 5
  unsigned numRuns = 0;
  uint32_t codeLenFreq[NumCodeLen] = {};
  for (unsigned i = 0; i < total;) {
    uint8_t l = all[i];
    unsigned run = 1;
    while (i + run < total && all[i + run] == l)
      ++run;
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
  buildHuffmanCode(codeLenFreq, NumCodeLen, MaxCodeLenBits, codeLenLengths,
                   codeLenCodes);
  unsigned numCodeLen = NumCodeLen;
  while (numCodeLen > 4 && !codeLenLengths[CodeLenOrder[numCodeLen - 1]])
    --numCodeLen;

  // The bits of either form; the extra bits of the matches are the same.
  static constexpr uint8_t RunExtra[3] = {2, 3, 7};
  uint64_t dynamicBits = 5 + 5 + 4 + 3 * numCodeLen;
  for (unsigned s = 0; s < NumCodeLen; ++s)
    dynamicBits += uint64_t(codeLenFreq[s]) *
                   (codeLenLengths[s] + (s >= 16 ? RunExtra[s - 16] : 0));
  uint64_t fixedBits = 0;
  for (unsigned s = 0; s < NumLitLen; ++s) {
    dynamicBits += uint64_t(litLenFreq[s]) * litLenLengths[s];
    unsigned fixedLength = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    fixedBits += uint64_t(litLenFreq[s]) * fixedLength;
  }
  for (unsigned s = 0; s < NumDist; ++s) {
    dynamicBits += uint64_t(distFreq[s]) * distLengths[s];
    fixedBits += uint64_t(distFreq[s]) * 5;
  }

  if (fixedBits <= dynamicBits) {
    bits.put(last | 1u << 1, 3);
    for (unsigned s = 0; s < NumLitLen + 2; ++s) {
      unsigned l = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      unsigned first = s < 144   ? 0x30 + s
                       : s < 256 ? 0x190 + (s - 144)
                       : s < 280 ? s - 256
                                 : 0xc0 + (s - 280);
      litLenLengths[s] = uint8_t(l);
      litLenCodes[s] = uint16_t(reverseBits(first, l));
    }
    for (unsigned s = 0; s < NumDist; ++s) {
      distLengths[s] = 5;
      distCodes[s] = uint16_t(reverseBits(s, 5));
    }
  } else {
    bits.put(last | 2u << 1, 3);
    bits.put(numLitLen - 257, 5);
    bits.put(numDist - 1, 5);
    bits.put(numCodeLen - 4, 4);
    for (unsigned k = 0; k < numCodeLen; ++k)
      bits.put(codeLenLengths[CodeLenOrder[k]], 3);
    for (unsigned r = 0; r < numRuns; ++r) {
      unsigned s = runs[r] & 31;
      bits.put(codeLenCodes[s], codeLenLengths[s]);
      if (s >= 16)
        bits.put(runs[r] >> 5, RunExtra[s - 16]);
    }
  }
  writeSymbols(bits, count);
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
    t.base = 1;
  }
  const uint32_t base = t.base;
  t.base += uint32_t(n) + WindowSize + 1;

  BitWriter bits(out, capacity);
  // The zlib header: deflate, 32 KiB window, the fastest level.
  bits.putByte(0x78);
  bits.putByte(0x01);
  std::memset(t.litLenFreq, 0, sizeof t.litLenFreq);
  std::memset(t.distFreq, 0, sizeof t.distFreq);

  const uint8_t *p = in;
  const uint8_t *end = in + n;
  // Positions from which four bytes can be read are hashed.
  const uint8_t *hashEnd = n >= 4 ? end - 3 : in;
  unsigned count = 0;
  auto insert = [&](const uint8_t *at) {
    uint32_t position = base + uint32_t(at - in);
    uint32_t &h = t.head[hashOf(at)];
    uint32_t back = position - h;
    t.previous[position & (WindowSize - 1)] =
        uint16_t(h && back < WindowSize ? back : 0);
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
      for (unsigned k = 0; k < MaxCandidates && candidate; ++k) {
        uint32_t dist = position - candidate;
        if (dist - 1 >= WindowSize || candidate < base)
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
      t.symbols[count++] = 1 | (best - 3) << 1 | bestDist << 9;
      ++t.litLenFreq[257 + LengthCodeOf.code[best - 3]];
      ++t.distFreq[distCode(bestDist)];
      if (best <= MaxInsertedMatch)
        for (const uint8_t *q = p + 1; q < p + best && q < hashEnd; ++q)
          insert(q);
      p += best;
    } else {
      t.symbols[count++] = uint32_t(*p) << 1;
      ++t.litLenFreq[*p];
      ++p;
    }
    if (count == BlockSymbols) {
      t.writeBlock(bits, count, p == end);
      count = 0;
      if (bits.failed())
        return 0;
    }
  }
  if (count || n == 0)
    t.writeBlock(bits, count, true);
  bits.flush();
  uint32_t check = uint32_t(adler32(adler32(0, nullptr, 0), in, uInt(n)));
  for (int shift = 24; shift >= 0; shift -= 8)
    bits.putByte(uint8_t(check >> shift));
  if (bits.failed())
    return 0;
  return size_t(bits.position() - out);
}

} // namespace drovn::ozra::runtime::impl
