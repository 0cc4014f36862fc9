//===- FSTWriter.cpp - Streaming writer of FST waveform files
//--------------===//
//
// File layout written here: the header (330 bytes), the hierarchy block
// (LZ4, or gzip without LZ4), the geometry block, then the value-change
// blocks of type 8 (signed chain index). Putting the hierarchy and the
// widths first keeps an unfinished file readable; the header's times stay
// 0 until `finish`, which GTKWave's reader takes as "not finished" and
// answers by taking the times from the blocks themselves.
//
// Rules of GTKWave's reader that shape the blocks:
// - the values of time 0 must be chain entries at index 0 of the first
//   block: the first block's frame is ignored when its begin time is its
//   first time-table entry;
// - from the second block on, handle 1 must have a chain, or the reader
//   measures a chain from a stale position left by the previous block and
//   gives one signal another's values; every block after the first
//   therefore starts with handle 1's current value at index 0;
// - a block tagged 255 ends the reading of values wherever it is, which is
//   what makes the tag "being written" safe for the last block;
// - the chain index mixes unsigned runs and signed literals, and the
//   memory-for-traversal field must cover every uncompressed chain.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTWriter.h"

#include "llvm/Support/xxhash.h"

#include <zlib.h>
#if OZRA_HAVE_LZ4
#include <lz4.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace drovn::ozra::runtime::impl {

using namespace fst;

namespace {

/// Arenas of this size or more are made of whole huge pages.
constexpr size_t HugePageSize = size_t(2) << 20;

/// \p size bytes of uninitialised storage for free(), in huge pages when it
/// is large enough (its size then rounded up in \p size); null when there
/// is no memory. The chains' stores wander over all of the arena, which
/// in small pages costs a page fault every 4 KiB at the first block and a
/// TLB miss at many stores after it.
uint8_t *allocateArena(size_t &size) {
  if (size < HugePageSize)
    return static_cast<uint8_t *>(std::malloc(size));
  size = (size + HugePageSize - 1) & ~(HugePageSize - 1);
  void *p = std::aligned_alloc(HugePageSize, size);
  // Only advice: with small pages the arena works the same.
  if (p)
    madvise(p, size, MADV_HUGEPAGE);
  return static_cast<uint8_t *>(p);
}

/// The largest share of a block that a chain is given at the start.
constexpr uint64_t InitialChainLimit = uint64_t(1) << 20;
/// The least storage of a chain: more than its `ChainRoom`, which an
/// emptied chain must still have.
constexpr uint64_t MinChainStorage = 256;

/// Words of a trace record's value for a signal of \p width bits.
uint64_t traceValueWordsOf(uint32_t width) {
  return (uint64_t(width) + 63) / 64;
}
/// Tags of the blocks written here.
enum : uint8_t {
  TagHeader = 0,
  TagGeometry = 3,
  TagHierarchyGzip = 4,
  TagHierarchyLZ4 = 6,
  TagValueChanges = 8,
  TagBeingWritten = 255,
};

/// Hierarchy record bytes.
enum : uint8_t {
  RecordScope = 254,
  RecordUpscope = 255,
  ScopeModule = 0,
  VarWire = 16,
  DirectionImplicit = 0,
};

constexpr size_t HeaderSize = 330;
constexpr size_t VersionFieldSize = 128;
constexpr size_t DateFieldSize = 119;
/// Chains up to this size are never compressed: the compressed form would
/// rarely be shorter and the call costs more than it saves.
constexpr uint32_t MinCompressedChain = 32;
/// Time-table entries at which a block is closed whatever the caller does.
constexpr uint32_t HardTimeEntryLimit = uint32_t(1) << 27;
/// Capacity a chain keeps when the memory bound takes back what it grew
/// beyond its use.
constexpr uint32_t KeptChainSlack = 256;
/// Chains from this length on are compressed only when their first
/// `ChainSampleLength` bytes shrink by a thirty-second.
constexpr size_t SampledChainLength = 16384;
constexpr size_t ChainSampleLength = 4096;
/// How many chains of the same key a chain is compared with before it is
/// written as it is.
constexpr unsigned MaxChainComparisons = 4;
/// Raw chains shorter than this are copied next to the compressed ones;
/// longer ones are written from their own storage.
constexpr size_t CopiedChainLimit = 4096;

/// Eight characters per byte value, bit 7 first.
struct BitCharTable {
  char chars[256 * 8];
  constexpr BitCharTable() : chars() {
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned i = 0; i < 8; ++i)
        chars[b * 8 + i] = (b >> (7 - i)) & 1 ? '1' : '0';
  }
};
constexpr BitCharTable BitChars{};

/// Writes the \p width characters of the packed value \p packed (most
/// significant bit first) at \p out.
void expandPacked(const uint8_t *packed, uint32_t width, char *out) {
  uint32_t fullBytes = width / 8;
  for (uint32_t j = 0; j < fullBytes; ++j)
    std::memcpy(out + 8 * j, BitChars.chars + packed[j] * 8, 8);
  if (uint32_t rest = width % 8)
    std::memcpy(out + 8 * fullBytes, BitChars.chars + packed[fullBytes] * 8,
                rest);
}
} // namespace

//===----------------------------------------------------------------------===//
// zlib
//===----------------------------------------------------------------------===//

/// One deflate stream, set up once and reset for every buffer it
/// compresses: deflateInit allocates a few hundred kilobytes of state,
/// deflateReset reuses it.
class FSTZlibStream {
public:
  /// \p windowBits 15 gives zlib streams, 15 + 16 gzip members.
  FSTZlibStream(int level, int windowBits) {
    ready = deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~FSTZlibStream() {
    if (ready)
      deflateEnd(&stream);
  }
  FSTZlibStream(const FSTZlibStream &) = delete;
  FSTZlibStream &operator=(const FSTZlibStream &) = delete;

  /// Compresses \p n bytes at \p in into at most \p capacity bytes at
  /// \p out and returns the compressed length, or 0 when the result does
  /// not fit (or zlib failed).
  size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity) {
    if (!ready || n > UINT32_MAX || deflateReset(&stream) != Z_OK)
      return 0;
    stream.next_in = const_cast<Bytef *>(in);
    stream.avail_in = uInt(n);
    stream.next_out = out;
    stream.avail_out = uInt(std::min<size_t>(capacity, UINT32_MAX));
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
      return 0;
    return size_t(stream.total_out);
  }

  /// Largest compressed length of \p n bytes.
  size_t bound(size_t n) { return ready ? deflateBound(&stream, uLong(n)) : 0; }

private:
  z_stream stream = {};
  bool ready = false;
};

//===----------------------------------------------------------------------===//
// FSTByteBuffer
//===----------------------------------------------------------------------===//

void FSTByteBuffer::FreeDeleter::operator()(uint8_t *p) const { std::free(p); }

bool FSTByteBuffer::grow(size_t minCapacity) {
  size_t newCapacity = std::max<size_t>({minCapacity, allocated * 2, 256});
  void *p = std::realloc(storage.get(), newCapacity);
  if (!p)
    return false;
  (void)storage.release();
  storage.reset(static_cast<uint8_t *>(p));
  allocated = newCapacity;
  return true;
}

bool FSTByteBuffer::append(const void *bytes, size_t n) {
  if (!reserveExtra(n))
    return false;
  if (n)
    std::memcpy(end(), bytes, n);
  length += n;
  return true;
}

//===----------------------------------------------------------------------===//
// FSTHierarchy
//===----------------------------------------------------------------------===//

void FSTHierarchy::appendName(llvm::StringRef name) {
  // A NUL would end the name early and make the rest of it records.
  name = name.take_until([](char c) { return c == '\0'; });
  records.insert(records.end(), name.bytes_begin(), name.bytes_end());
  records.push_back(0);
}

void FSTHierarchy::pushScope(llvm::StringRef name) {
  records.push_back(RecordScope);
  records.push_back(ScopeModule);
  appendName(name);
  records.push_back(0); // empty component
  ++scopes;
  ++openScopes;
}

void FSTHierarchy::popScope() {
  if (!openScopes)
    return;
  records.push_back(RecordUpscope);
  --openScopes;
}

void FSTHierarchy::popAllScopes() {
  while (openScopes)
    popScope();
}

void FSTHierarchy::appendVar(llvm::StringRef name, uint32_t width,
                             uint32_t alias) {
  records.push_back(VarWire);
  records.push_back(DirectionImplicit);
  appendName(name);
  uint8_t varints[2 * MaxVarintLength];
  size_t n = putUVarint(varints, width);
  n += putUVarint(varints + n, alias);
  records.insert(records.end(), varints, varints + n);
  ++vars;
}

uint32_t FSTHierarchy::addSignal(llvm::StringRef name, uint32_t width) {
  assert(width >= 1 && width < (uint32_t(1) << 31) && "width out of range");
  width = std::clamp<uint32_t>(width, 1, (uint32_t(1) << 31) - 1);
  appendVar(name, width, 0);
  widths.push_back(width);
  return uint32_t(widths.size());
}

void FSTHierarchy::addAlias(llvm::StringRef name, uint32_t handle) {
  assert(handle >= 1 && handle <= widths.size() &&
         "alias of an unknown handle");
  if (handle < 1 || handle > widths.size())
    return;
  appendVar(name, widths[handle - 1], handle);
}

//===----------------------------------------------------------------------===//
// FSTWriter: set-up and header
//===----------------------------------------------------------------------===//

FSTWriter::FSTWriter() = default;

FSTWriter::~FSTWriter() {
  for (uint32_t i = 0; i < slotCount; ++i)
    if (!inChainArena(chains[i].start))
      std::free(chains[i].start);
}

bool FSTWriter::hasLZ4() { return OZRA_HAVE_LZ4 != 0; }

void FSTWriter::fail() { outputFailed = true; }

bool FSTWriter::output(const FSTByteBuffer &bytes) {
  if (outputFailed)
    return false;
  if (!out->append(bytes.data(), bytes.size())) {
    fail();
    return false;
  }
  written += bytes.size();
  return true;
}

bool FSTWriter::appendCompressedOrRaw(FSTByteBuffer &dest, const uint8_t *data,
                                      size_t n, size_t &storedLength) {
  if (!dest.reserveExtra(n))
    return false;
  // Only a strictly shorter stream is kept: equal lengths mean "raw" to
  // the reader. A destination one byte short of the input says so.
  size_t compressed =
      n > 1 ? tableZlib->compress(data, n, dest.end(), n - 1) : 0;
  if (compressed) {
    dest.commit(compressed);
    storedLength = compressed;
    return true;
  }
  if (n)
    std::memcpy(dest.end(), data, n);
  dest.commit(n);
  storedLength = n;
  return true;
}

bool FSTWriter::writeHeader(FSTByteBuffer &dest, uint64_t startTime,
                            uint64_t endTime) {
  if (!dest.reserveExtra(HeaderSize))
    return false;
  uint8_t *h = dest.end();
  std::memset(h, 0, HeaderSize);
  h[0] = TagHeader;
  putBigEndian64(h + 1, HeaderSize - 1);
  putBigEndian64(h + 9, startTime);
  putBigEndian64(h + 17, endTime);
  // The reader finds the byte order of real values from this double.
  const double e = 2.718281828459045;
  std::memcpy(h + 25, &e, 8);
  putBigEndian64(h + 33, 0); // writer memory: informational
  putBigEndian64(h + 41, hierarchy.numScopes());
  putBigEndian64(h + 49, hierarchy.numVars());
  putBigEndian64(h + 57, signalCount);
  putBigEndian64(h + 65, blockCount);
  h[73] = uint8_t(timescaleExponent);
  std::memcpy(h + 74, versionText.data(), versionText.size());
  // Date (202..320), file type (321: Verilog) and time zero (322..329)
  // stay zero.
  static_assert(74 + VersionFieldSize + DateFieldSize + 1 + 8 == HeaderSize);
  dest.commit(HeaderSize);
  return true;
}

bool FSTWriter::writeHierarchyBlock(FSTByteBuffer &dest) {
  llvm::ArrayRef<uint8_t> records = hierarchy.bytes();
  size_t start = dest.size();
  if (!dest.reserveExtra(17))
    return false;
  dest.commit(17); // tag, section length, uncompressed length
  size_t stored = 0;
#if OZRA_HAVE_LZ4
  uint8_t tag = TagHierarchyLZ4;
  if (records.size() > size_t(LZ4_MAX_INPUT_SIZE))
    return false;
  int bound = LZ4_compressBound(int(records.size()));
  if (!dest.reserveExtra(size_t(bound)))
    return false;
  int n = LZ4_compress_default(reinterpret_cast<const char *>(records.data()),
                               reinterpret_cast<char *>(dest.end()),
                               int(records.size()), bound);
  if (n <= 0)
    return false;
  stored = size_t(n);
#else
  uint8_t tag = TagHierarchyGzip;
  FSTZlibStream gzip(4, 15 + 16);
  size_t bound = gzip.bound(records.size());
  if (!dest.reserveExtra(bound))
    return false;
  stored = gzip.compress(records.data(), records.size(), dest.end(), bound);
  if (!stored)
    return false;
#endif
  dest.commit(stored);
  uint8_t *b = dest.data() + start;
  b[0] = tag;
  putBigEndian64(b + 1, 16 + stored);
  putBigEndian64(b + 9, records.size());
  return true;
}

bool FSTWriter::writeGeometryBlock(FSTByteBuffer &dest) {
  FSTByteBuffer widths;
  if (!widths.reserveExtra(size_t(signalCount) * 5))
    return false;
  for (uint32_t width : hierarchy.signalWidths())
    widths.putUVarint(width);
  size_t start = dest.size();
  if (!dest.reserveExtra(25))
    return false;
  dest.commit(25);
  size_t stored;
  if (!appendCompressedOrRaw(dest, widths.data(), widths.size(), stored))
    return false;
  uint8_t *b = dest.data() + start;
  b[0] = TagGeometry;
  putBigEndian64(b + 1, 24 + stored);
  putBigEndian64(b + 9, widths.size());
  putBigEndian64(b + 17, signalCount);
  return true;
}

bool FSTWriter::begin(FSTOutput &output_, llvm::StringRef version,
                      int8_t timescale, const Options &options) {
  if (started)
    return false;
  started = true;
  out = &output_;
  hierarchy.popAllScopes();
  timescaleExponent = timescale;
  version = version.take_until([](char c) { return c == '\0'; });
  version = version.take_front(VersionFieldSize - 1);
  versionText.assign(version.begin(), version.end());
  threshold =
      std::clamp<uint64_t>(options.blockThreshold, 1, uint64_t(1) << 31);
  compression = options.compression;
  if (compression == FSTChainCompression::Default)
    compression =
        hasLZ4() ? FSTChainCompression::LZ4 : FSTChainCompression::None;
  if (compression == FSTChainCompression::LZ4 && !hasLZ4())
    compression = FSTChainCompression::None;

  signalCount = hierarchy.numSignals();
  slotCount = signalCount;
  signals.reset(new Signal[slotCount]);
  chains.reset(new ChainStorage[slotCount]);
  llvm::ArrayRef<uint32_t> widths = hierarchy.signalWidths();
  slotWidths.assign(widths.begin(), widths.end());
  handleSlots.resize(signalCount);
  for (uint32_t i = 0; i < signalCount; ++i)
    handleSlots[i] = i;
  uint64_t wideBytes = 0, frameLength = 0;
  for (uint32_t i = 0; i < signalCount; ++i) {
    Signal &s = signals[i];
    uint32_t width = widths[i];
    frameLength += width;
    if (width > 64) {
      s.value = wideBytes;
      wideBytes += packedBytes(width);
    } else {
      s.shift = uint8_t(64 - width);
    }
  }
  wideValues.assign(wideBytes, 0);
  // Every chain starts with its share of a block and an eighth more, in
  // one arena, so that a block whose changes spread evenly over the signals
  // moves none of them: a chain that outgrows its share moves out of the
  // arena, copied. Untouched storage costs no memory.
  if (signalCount) {
    uint64_t share =
        options.initialChainBytes
            ? options.initialChainBytes
            : threshold / signalCount + threshold / signalCount / 8 + ChainRoom;
    share = std::clamp<uint64_t>(share, MinChainStorage, InitialChainLimit);
    share = (share + 63) & ~uint64_t(63);
    size_t arenaSize = size_t(share * signalCount);
    chainArena.reset(allocateArena(arenaSize));
    if (!chainArena) {
      fail();
      return false;
    }
    chainArenaEnd = chainArena.get() + arenaSize;
    for (uint32_t i = 0; i < signalCount; ++i) {
      uint8_t *start = chainArena.get() + i * share;
      chains[i] = ChainStorage{start, start + share};
      signals[i].tail = start;
    }
  }

  // At most half full, so that probes stay short.
  size_t slots = 16;
  while (slots < 2 * size_t(signalCount))
    slots *= 2;
  chainSlots.assign(slots, ChainSlot());
  uncompressedStreak.assign(signalCount, 0);

  tableZlib = std::make_unique<FSTZlibStream>(4, 15);
  if (compression == FSTChainCompression::Zlib)
    chainZlib = std::make_unique<FSTZlibStream>(1, 15);
#if OZRA_HAVE_LZ4
  if (compression == FSTChainCompression::LZ4) {
    lz4State.reset(
        new uint64_t[(size_t(LZ4_sizeofState()) + 7) / sizeof(uint64_t)]);
    LZ4_initStream(lz4State.get(), size_t(LZ4_sizeofState()));
  }
#endif

  // Header, hierarchy and geometry go out together.
  block.clear();
  if (!writeHeader(block, 0, 0) || !writeHierarchyBlock(block) ||
      !writeGeometryBlock(block) || !frameText.reserveExtra(frameLength)) {
    fail();
    return false;
  }
  if (!output(block))
    return false;
  startBlock(/*first=*/true);
  return !outputFailed;
}

//===----------------------------------------------------------------------===//
// FSTWriter: values and time
//===----------------------------------------------------------------------===//

bool FSTWriter::growChain(Signal &s, size_t extra) {
  ChainStorage &c = storageOf(s);
  uint64_t size = uint64_t(s.tail - c.start);
  uint64_t capacity = uint64_t(c.limit - c.start);
  uint64_t needed = size + ChainRoom + extra;
  uint64_t newCapacity =
      std::max<uint64_t>({needed, capacity * 2, MinChainStorage});
  // A chain of 4 GiB means the caller never flushed; the reader could not
  // take it anyway.
  if (needed > UINT32_MAX) {
    newCapacity = 0;
  } else if (newCapacity > UINT32_MAX) {
    newCapacity = UINT32_MAX;
  }
  void *p = nullptr;
  bool fromArena = inChainArena(c.start);
  if (newCapacity && fromArena) {
    p = std::malloc(size_t(newCapacity));
    if (p)
      std::memcpy(p, c.start, size_t(size));
  } else if (newCapacity) {
    p = std::realloc(c.start, size_t(newCapacity));
  }
  if (!p) {
    // The values are lost with the output; what matters now is that the
    // hot path finds its room again.
    fail();
    s.tail = c.start;
    s.pendingBytes = 0;
    return false;
  }
  chainCapacities += newCapacity - (fromArena ? 0 : capacity);
  c.start = static_cast<uint8_t *>(p);
  c.limit = c.start + newCapacity;
  s.tail = c.start + size;
  return true;
}
void FSTWriter::setTapTable(llvm::ArrayRef<FSTTapEntry> taps) {
  assert(started && "the signals exist from begin on");
  // Slot i for tap i, slot taps.size() for indices beyond them, then the
  // signals of no tap; every state and chain moves to its new slot.
  uint32_t newCount = uint32_t(taps.size()) + 1;
  std::vector<uint32_t> newHandleSlots(signalCount, UINT32_MAX);
  for (size_t i = 0; i < taps.size(); ++i) {
    uint32_t handle = taps[i].handle;
    if (!handle)
      continue;
    assert(handle <= signalCount && "unknown handle");
    assert(newHandleSlots[handle - 1] == UINT32_MAX &&
           "a signal is the signal of one tap");
    assert(traceValueWordsOf(hierarchy.signalWidths()[handle - 1]) ==
               taps[i].valueWords &&
           "a tap's records hold its signal's value");
    newHandleSlots[handle - 1] = uint32_t(i);
  }
  for (uint32_t h = 0; h < signalCount; ++h)
    if (newHandleSlots[h] == UINT32_MAX)
      newHandleSlots[h] = newCount++;
  std::unique_ptr<Signal[]> newSignals(new Signal[newCount]);
  std::unique_ptr<ChainStorage[]> newChains(new ChainStorage[newCount]);
  std::vector<uint32_t> newWidths(newCount, 0);
  for (uint32_t h = 0; h < signalCount; ++h) {
    uint32_t from = handleSlots[h], to = newHandleSlots[h];
    newSignals[to] = signals[from];
    newChains[to] = chains[from];
    newWidths[to] = slotWidths[from];
  }
  signals = std::move(newSignals);
  chains = std::move(newChains);
  slotWidths = std::move(newWidths);
  handleSlots = std::move(newHandleSlots);
  slotCount = newCount;
  numTaps = taps.size();
  tapTableSet = true;
  maxRecordWords = 1;
  for (const FSTTapEntry &tap : taps)
    maxRecordWords = std::max<uint64_t>(maxRecordWords, 1 + tap.valueWords);
}

const uint64_t *FSTWriter::appendOtherRecord(Signal &s, const uint64_t *w) {
  size_t slot = slotOf(s);
  uint32_t width = slotWidths[slot];
  // A slot without a signal: a tap of width 0, whose record is its index
  // alone, or an index beyond the taps.
  if (!width)
    return slot < numTaps ? w + 1 : nullptr;
  uint64_t recordWords = 1 + traceValueWordsOf(width);
  if (recordWords > uint64_t(runWordsEnd - w))
    return nullptr;
  setValueSlow(s, w + 1);
  return w + recordWords;
}
void FSTWriter::enterChainLine(Signal &s) {
  // The chains' ends are too many streams for the processor to follow: the
  // next cache line of this one is asked for well before the stores that
  // reach it, which would otherwise wait for it.
  __builtin_prefetch(s.tail + 64, 1);
  ensureChainRoom(s);
}

void FSTWriter::storePending(Signal &s) {
  if (!s.pendingBytes)
    return;
  std::memcpy(s.tail, s.pending, GatherBytes);
  s.tail += s.pendingBytes;
  s.pendingBytes = 0;
  ensureChainRoom(s);
}

void FSTWriter::setValueSlow(Signal &s, const uint64_t *words) {
  ChainStorage &c = storageOf(s);
  // Only a writer whose arena could not be had has chains without storage.
  if (LLVM_UNLIKELY(!c.start) && !growChain(s, 0))
    return;
  uint32_t width = slotWidths[slotOf(s)];
  bool first = !s.hasValue;
  s.hasValue = true;
  if (width > 64) {
    setWideValue(s, words, first);
    return;
  }
  if (first)
    s.kind = width == 1 ? KindBit : width <= 56 ? KindPacked : KindWord;
  uint64_t aligned = words[0] << s.shift;
  if (!first && aligned == s.value)
    return;
  // An entry the gathering does not take (a long index delta) goes
  // straight after the gathered ones.
  storePending(s);
  uint64_t delta = timeIndex - s.lastIndex;
  uint8_t *p = s.tail;
  size_t n;
  if (width == 1) {
    n = putUVarint(p, (delta << 2) | ((aligned >> 63) << 1));
  } else {
    n = putUVarint(p, delta << 1);
    putBigEndian64(p + n, aligned);
    n += s.valueBytes();
  }
  s.tail = p + n;
  chainBytes += n;
  s.value = aligned;
  s.lastIndex = timeIndex;
  ensureChainRoom(s);
}
void FSTWriter::setWideValue(Signal &s, const uint64_t *words, bool first) {
  uint32_t width = slotWidths[slotOf(s)];
  uint32_t bytes = packedBytes(width);
  size_t room = MaxVarintLength + size_t(bytes);
  if (storageOf(s).limit - s.tail < ptrdiff_t(ChainRoom + room) &&
      !growChain(s, room))
    return;
  // Pack straight into the chain, after the varint the entry would get,
  // and keep it only when it differs from the current value.
  uint8_t *p = s.tail;
  uint64_t delta = timeIndex - s.lastIndex;
  size_t n = putUVarint(p, delta << 1);
  packWide(words, width, p + n);
  uint8_t *current = wideValues.data() + s.value;
  if (!first && std::memcmp(p + n, current, bytes) == 0)
    return;
  std::memcpy(current, p + n, bytes);
  n += bytes;
  s.tail = p + n;
  chainBytes += n;
  s.lastIndex = timeIndex;
}
void FSTWriter::appendTimeDelta(uint64_t delta) {
  if (LLVM_UNLIKELY(timeEntries >= HardTimeEntryLimit))
    flushBlock();
  if (!timeTable.reserveExtra(MaxVarintLength)) {
    fail();
    return;
  }
  timeTable.putUVarint(delta);
  ++timeIndex;
  ++timeEntries;
}

bool FSTWriter::appendCurrentValue(Signal &s) {
  uint32_t width = slotWidths[slotOf(s)];
  size_t room = MaxVarintLength + (width > 64 ? packedBytes(width) : 8);
  if (!s.hasValue)
    room = std::max<size_t>(room, MaxVarintLength + size_t(width));
  storePending(s);
  if (storageOf(s).limit - s.tail < ptrdiff_t(ChainRoom + room) &&
      !growChain(s, room))
    return false;
  uint8_t *p = s.tail;
  uint64_t delta = timeIndex - s.lastIndex;
  size_t n;
  if (!s.hasValue) {
    // No value yet: x, as four-state entries (code 0 for a single bit).
    if (width == 1) {
      n = putUVarint(p, (delta << 4) | 1);
    } else {
      n = putUVarint(p, (delta << 1) | 1);
      std::memset(p + n, 'x', width);
      n += width;
    }
  } else if (width == 1) {
    n = putUVarint(p, (delta << 2) | ((s.value >> 63) << 1));
  } else if (width <= 64) {
    n = putUVarint(p, delta << 1);
    putBigEndian64(p + n, s.value);
    n += s.valueBytes();
  } else {
    n = putUVarint(p, delta << 1);
    std::memcpy(p + n, wideValues.data() + s.value, packedBytes(width));
    n += packedBytes(width);
  }
  s.tail = p + n;
  chainBytes += n;
  s.lastIndex = timeIndex;
  return true;
}
//===----------------------------------------------------------------------===//
// FSTWriter: blocks
//===----------------------------------------------------------------------===//

void FSTWriter::buildFrame(bool first) {
  frameText.clear();
  char *text = reinterpret_cast<char *>(frameText.data());
  uint64_t at = 0;
  llvm::ArrayRef<uint32_t> widths = hierarchy.signalWidths();
  for (uint32_t i = 0; i < signalCount; ++i) {
    const Signal &s = signalOfHandle(i + 1);
    uint32_t width = widths[i];
    char *p = text + at;
    at += width;
    // The first block's frame is only read when the block does not start
    // at its first time entry, which it always does here: GTKWave's writer
    // fills it with x, and so does this one.
    if (first || !s.hasValue) {
      std::memset(p, 'x', width);
    } else if (width == 1) {
      *p = char('0' + (s.value >> 63));
    } else if (width <= 64) {
      uint8_t packed[8];
      putBigEndian64(packed, s.value);
      expandPacked(packed, width, p);
    } else {
      expandPacked(wideValues.data() + s.value, width, p);
    }
  }
  frameText.commit(at);
  frameStored.clear();
  size_t stored;
  if (!appendCompressedOrRaw(frameStored, frameText.data(), frameText.size(),
                             stored))
    fail();
}

void FSTWriter::startBlock(bool first) {
  blockBegin = now;
  timeTable.clear();
  if (!timeTable.reserveExtra(MaxVarintLength)) {
    fail();
    return;
  }
  // The first entry is the absolute time (its difference to 0).
  timeTable.putUVarint(now);
  timeIndex = 0;
  timeEntries = 1;
  buildFrame(first);
  if (!first && signalCount && !appendCurrentValue(signalOfHandle(1)))
    return;
  startBytes = chainBytes;
}

void FSTWriter::addPackedPiece(size_t offset, size_t size) {
  if (!blockPieces.empty()) {
    BlockPiece &last = blockPieces.back();
    if (!last.chain && last.offset + last.size == offset) {
      last.size += size;
      return;
    }
  }
  blockPieces.push_back(BlockPiece{nullptr, offset, size});
}

uint64_t FSTWriter::emitChain(uint32_t i) {
  uint32_t slot = handleSlots[i];
  const uint8_t *raw = chains[slot].start;
  size_t n = size_t(signals[slot].tail - raw);
  size_t prefix = uvarintLength(n);
  // A chain that did not compress in a block is stored raw, without
  // trying, in the seven blocks after: on random data the compressor costs
  // a fifth of the worker's time and gains nothing. Every eighth block
  // tries again.
  uint8_t &streak = uncompressedStreak[i];
  bool tryCompression = streak == 0 || streak % 8 == 0;
  if (streak)
    streak = uint8_t(streak == 255 ? 8 : streak + 1);
  bool compress = n > MinCompressedChain &&
                  compression != FSTChainCompression::None && tryCompression;
  // Room for the compressed form, which must be shorter than the raw one,
  // or for a raw chain copied here.
  size_t room = compress || n < CopiedChainLimit ? 1 + n : 1;
  if (!chainPack.reserveExtra(room)) {
    fail();
    return 0;
  }
  size_t offset = chainPack.size();
  // A long chain whose first bytes do not compress is taken to be
  // incompressible, like random values, without compressing all of it.
  if (compress && n >= SampledChainLength) {
    uint8_t sample[ChainSampleLength];
    size_t room = ChainSampleLength - ChainSampleLength / 32;
    compress = compressChain(raw, ChainSampleLength, sample, room) != 0;
  }
  if (compress) {
    uint8_t *p = chainPack.end();
    size_t capacity = n - prefix; // prefix + data < 1 + n
    size_t compressed = compressChain(raw, n, p + prefix, capacity);
    if (compressed) {
      streak = 0;
      putUVarint(p, n);
      chainPack.commit(prefix + compressed);
      addPackedPiece(offset, prefix + compressed);
      return prefix + compressed;
    }
    if (!streak)
      streak = 1;
  }
  // Stored raw: a zero length prefix, then the chain. A long one is
  // written from its own storage rather than copied.
  chainPack.putByte(0);
  if (n < CopiedChainLimit) {
    std::memcpy(chainPack.end(), raw, n);
    chainPack.commit(n);
    addPackedPiece(offset, 1 + n);
  } else {
    addPackedPiece(offset, 1);
    blockPieces.push_back(BlockPiece{raw, 0, n});
  }
  return 1 + n;
}

size_t FSTWriter::compressChain(const uint8_t *data, size_t n, uint8_t *out,
                                size_t capacity) {
  if (compression == FSTChainCompression::Zlib)
    return chainZlib->compress(data, n, out, capacity);
#if OZRA_HAVE_LZ4
  // Each chain is a block of its own. A fast reset forgets the last chain
  // without clearing the 16 KiB table, which would cost more than
  // compressing a short chain.
  auto *stream = reinterpret_cast<LZ4_stream_t *>(lz4State.get());
  LZ4_resetStream_fast(stream);
  int c = LZ4_compress_fast_continue(
      stream, reinterpret_cast<const char *>(data),
      reinterpret_cast<char *>(out), int(n), int(capacity), 1);
  return c > 0 ? size_t(c) : 0;
#else
  (void)data, (void)n, (void)out, (void)capacity;
  return 0;
#endif
}

/// A key of the \p size bytes of a chain: its length and 64 of its bytes,
/// from its start, its end and between, so that it costs the same for a
/// chain of any length. Chains with equal keys are compared in full.
static uint64_t chainKey(const uint8_t *chain, size_t size) {
  if (size <= 64)
    return llvm::xxHash64(llvm::ArrayRef<uint8_t>(chain, size));
  uint8_t sample[72];
  std::memcpy(sample, chain, 16);
  for (size_t k = 1; k <= 4; ++k)
    std::memcpy(sample + 8 + 8 * k, chain + (size - 8) * k / 5, 8);
  std::memcpy(sample + 48, chain + size - 16, 16);
  uint64_t length = size;
  std::memcpy(sample + 64, &length, 8);
  return llvm::xxHash64(llvm::ArrayRef<uint8_t>(sample, sizeof sample));
}

uint32_t FSTWriter::findSameChain(uint32_t i) {
  uint32_t slot = handleSlots[i];
  const uint8_t *chain = chains[slot].start;
  size_t size = size_t(signals[slot].tail - chain);
  llvm::ArrayRef<uint32_t> widths = hierarchy.signalWidths();
  uint64_t key = chainKey(chain, size);
  size_t mask = chainSlots.size() - 1;
  // Chains that agree in their key but differ further in are compared a
  // few times at most, so that no data makes this quadratic.
  unsigned comparisons = 0;
  for (size_t at = size_t(key) & mask;; at = (at + 1) & mask) {
    ChainSlot &entry = chainSlots[at];
    if (entry.generation != chainGeneration || !entry.signal) {
      entry = ChainSlot{key, i + 1, chainGeneration};
      return 0;
    }
    uint32_t j = entry.signal - 1;
    uint32_t otherSlot = handleSlots[j];
    const uint8_t *other = chains[otherSlot].start;
    // The reader decodes an alias's bytes by its own width.
    if (entry.hash != key || size_t(signals[otherSlot].tail - other) != size ||
        widths[j] != widths[i])
      continue;
    if (std::memcmp(other, chain, size) == 0)
      return entry.signal;
    if (++comparisons == MaxChainComparisons)
      return 0;
  }
}

bool FSTWriter::closeBlock() {
  block.clear();
  size_t reserve =
      9 + 24 + 3 * MaxVarintLength + frameStored.size() + MaxVarintLength + 1;
  if (!block.reserveExtra(reserve)) {
    fail();
    return false;
  }
  block.putByte(TagBeingWritten);
  block.putBigEndian64(0); // section length, filled in below
  block.putBigEndian64(blockBegin);
  block.putBigEndian64(now);
  // The reader unpacks all chains of the block into one buffer of this
  // size (plus a little); it must cover every uncompressed chain.
  block.putBigEndian64(chainBytes);
  block.putUVarint(frameText.size());
  block.putUVarint(frameStored.size());
  block.putUVarint(signalCount);
  if (frameStored.size()) // empty, and null, without signals
    std::memcpy(block.end(), frameStored.data(), frameStored.size());
  block.commit(frameStored.size());
  block.putUVarint(signalCount);
  block.putByte(compression == FSTChainCompression::LZ4 ? '4' : 'Z');

  // Chains in handle order, back to back; the index gives each one's
  // position, counted from the byte before the first chain, as the
  // difference to the previous chain's, and counts runs of signals
  // without a chain.
  chainIndex.clear();
  chainPack.clear();
  blockPieces.clear();
  if (!chainIndex.reserveExtra(size_t(signalCount) * MaxVarintLength)) {
    fail();
    return false;
  }
  // A new generation empties the table of chains.
  if (++chainGeneration == 0) {
    std::fill(chainSlots.begin(), chainSlots.end(), ChainSlot());
    chainGeneration = 1;
  }
  uint64_t run = 0, previous = 0, position = 1;
  for (uint32_t i = 0; i < signalCount && !outputFailed; ++i) {
    Signal &s = signalOfHandle(i + 1);
    storePending(s);
    if (s.tail == storageOf(s).start) {
      ++run;
      continue;
    }
    if (run) {
      chainIndex.putUVarint(run << 1);
      run = 0;
    }
    if (uint32_t same = findSameChain(i)) {
      // A dynamic alias: -2j - 1 names the chain of signal index j.
      chainIndex.putSVarint(-2 * int64_t(same - 1) - 1);
      continue;
    }
    uint64_t stored = emitChain(i);
    chainIndex.putSVarint(int64_t(((position - previous) << 1) | 1));
    previous = position;
    position += stored;
  }
  if (run)
    chainIndex.putUVarint(run << 1);

  blockEnd.clear();
  size_t storedTimes;
  if (outputFailed || !blockEnd.append(chainIndex.data(), chainIndex.size()) ||
      !blockEnd.reserveExtra(8)) {
    fail();
    return false;
  }
  blockEnd.putBigEndian64(chainIndex.size());
  if (!appendCompressedOrRaw(blockEnd, timeTable.data(), timeTable.size(),
                             storedTimes) ||
      !blockEnd.reserveExtra(24)) {
    fail();
    return false;
  }
  blockEnd.putBigEndian64(timeTable.size());
  blockEnd.putBigEndian64(storedTimes);
  blockEnd.putBigEndian64(timeEntries);
  uint64_t blockSize = block.size() + (position - 1) + blockEnd.size();
  putBigEndian64(block.data() + 1, blockSize - 1);

  // One gathered write: the head, the chains from where they are (copies
  // and compressed forms in chainPack, long raw ones in their storage),
  // the index and the time table.
  blockIO.clear();
  blockIO.push_back(iovec{block.data(), block.size()});
  for (const BlockPiece &piece : blockPieces) {
    const uint8_t *data =
        piece.chain ? piece.chain : chainPack.data() + piece.offset;
    blockIO.push_back(iovec{const_cast<uint8_t *>(data), piece.size});
  }
  blockIO.push_back(iovec{blockEnd.data(), blockEnd.size()});

  // Out with tag 255, so that a reader of a file cut short here stops
  // before this block; the real tag once all of it is written.
  uint64_t offset = written;
  if (outputFailed || !out->appendPieces(blockIO.data(), blockIO.size())) {
    fail();
    return false;
  }
  written += blockSize;
  const uint8_t tag = TagValueChanges;
  if (!out->patch(offset, &tag, 1)) {
    fail();
    return false;
  }
  ++blockCount;
  resetChains();
  return true;
}

void FSTWriter::resetChains() {
  // The chains keep their storage for the next block, unless those grown
  // out of the arena together hold much more than a block needs: then
  // those well above their use in this block give most of it back, so that
  // memory follows the block threshold rather than the peak of every
  // signal.
  bool trim = chainCapacities > 2 * threshold;
  for (uint32_t i = 0; i < slotCount; ++i) {
    Signal &s = signals[i];
    ChainStorage &c = chains[i];
    uint64_t capacity = uint64_t(c.limit - c.start);
    uint64_t size = uint64_t(s.tail - c.start) + s.pendingBytes;
    if (trim && c.start && !inChainArena(c.start) &&
        capacity > 4 * size + KeptChainSlack) {
      if (void *p = std::realloc(c.start, KeptChainSlack)) {
        chainCapacities -= capacity - KeptChainSlack;
        c.start = static_cast<uint8_t *>(p);
        c.limit = c.start + KeptChainSlack;
      }
    }
    s.tail = c.start;
    s.pendingBytes = 0;
    s.lastIndex = 0;
  }
  chainBytes = 0;
}

bool FSTWriter::flushBlock() {
  if (!started || finished)
    return false;
  if (outputFailed) {
    // Nothing can be written any more; dropping the values keeps memory
    // bounded while the caller winds down.
    resetChains();
    timeTable.clear();
    timeEntries = 1;
    timeIndex = 0;
    return false;
  }
  if (!closeBlock())
    return false;
  startBlock(/*first=*/false);
  return !outputFailed;
}

bool FSTWriter::finish(uint64_t endTime) {
  if (!started || finished)
    return false;
  advanceTime(endTime);
  finished = true;
  if (outputFailed)
    return false;
  // A block that holds nothing but the repeated value of handle 1 at the
  // end time of the block before it adds nothing.
  bool empty = blockCount && timeIndex == 0 && chainBytes == startBytes;
  if (!empty && !closeBlock())
    return false;
  FSTByteBuffer header;
  if (!writeHeader(header, 0, now)) {
    fail();
    return false;
  }
  if (!out->patch(0, header.data(), header.size())) {
    fail();
    return false;
  }
  return true;
}

} // namespace drovn::ozra::runtime::impl
