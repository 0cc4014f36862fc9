//===- FSTCompressor.cpp - Compression of the blocks of FST files ---------===//

#include "fst/FSTCompressor.h"
#include "fst/FSTDeflater.h"
#include "fst/FSTFormat.h"

#include <zlib.h>
#if OZRA_HAVE_LZ4
#include <lz4.h>
#endif

#include "llvm/Support/MathExtras.h"

#include <algorithm>
#include <cstring>

namespace drovn::ozra::runtime::impl {

using namespace fst;

namespace {
/// Chains up to this size are never compressed: the compressed form would
/// rarely be shorter and the call costs more than it saves.
constexpr uint32_t MinCompressedChain = 32;
/// Chains from this length on are compressed only when a sample of their
/// first bytes shrinks: 4 KiB by a thirty-second with LZ4, 1 KiB by an
/// eighth with zlib. zlib takes several times as long per byte as LZ4, and
/// its Huffman codes shrink by a few percent what LZ4 cannot shrink at all
/// (wide counters, random values): compressing those, or large samples of
/// them, would take most of the worker's time for that little.
constexpr size_t SampledChainLength = 16384;
constexpr size_t MaxChainSample = 4096;
/// How the chains of one compression are judged.
struct ChainJudging {
  /// The length of the sample of a long chain.
  size_t sampleLength;
  /// The most bytes the compressed sample may take.
  size_t sampleRoom;
  /// A chain that shrinks by less than its length divided by this counts
  /// as one that did not compress: it is kept compressed, but not tried in
  /// the next blocks.
  size_t gainDivisor;
};
constexpr ChainJudging LZ4Judging = {4096, 4096 - 4096 / 32, SIZE_MAX};
constexpr ChainJudging ZlibJudging = {1024, 1024 - 1024 / 8, 8};
/// A chain that did not compress is tried again every this many blocks,
/// and at once when it is of a longer class than the chain that did not.
constexpr uint8_t RetryInterval = 8;
/// The record of a signal: the blocks since its chain last failed to
/// compress, counted from 1 to `RetryInterval` and round again (0: it
/// compressed), in the low bits, and the length class of the chain that
/// failed above them.
constexpr uint8_t StreakBits = 4;
constexpr uint8_t StreakMask = (1u << StreakBits) - 1;
static_assert(RetryInterval <= StreakMask, "the streak fits its bits");
/// The class of a chain of \p n bytes, more than `MinCompressedChain`:
/// the power of two below it, from 0 for 33 to 63 bytes on. What a chain
/// that did not compress gains is bound by how far back its repeats lie:
/// values that repeat after more than a short block's chain does not
/// reach compress in the longer chains of the blocks after it.
uint8_t lengthClass(size_t n) {
  unsigned log = llvm::Log2_64(n);
  return uint8_t(std::min<unsigned>(log - 5, (1u << (8 - StreakBits)) - 1));
}
} // namespace

/// One deflate stream, set up once and reset for every buffer it
/// compresses: deflateInit allocates a few hundred kilobytes of state,
/// deflateReset reuses it.
class FSTZlibStream {
public:
  /// \p windowBits `ZlibWindowBits` gives zlib streams, `GzipWindowBits`
  /// gzip members.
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

FSTChainCoder::FSTChainCoder() = default;
FSTChainCoder::~FSTChainCoder() = default;

void FSTChainCoder::start(FSTChainCompression compression) {
  kind = compression;
  zlib.reset();
  lz4State.reset();
  if (compression == FSTChainCompression::Zlib)
    zlib = std::make_unique<FSTDeflater>();
#if OZRA_HAVE_LZ4
  if (compression == FSTChainCompression::LZ4) {
    lz4State.reset(new uint64_t[llvm::divideCeil(size_t(LZ4_sizeofState()),
                                                 sizeof(uint64_t))]);
    LZ4_initStream(lz4State.get(), size_t(LZ4_sizeofState()));
  }
#endif
}

size_t FSTChainCoder::compress(const uint8_t *data, size_t n, uint8_t *out,
                               size_t capacity) {
  if (kind == FSTChainCompression::Zlib)
    return zlib->compress(data, n, out, capacity);
#if OZRA_HAVE_LZ4
  if (kind != FSTChainCompression::LZ4)
    return 0;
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

FSTCompressor::FSTCompressor() = default;
FSTCompressor::~FSTCompressor() = default;

bool FSTCompressor::hasLZ4() { return OZRA_HAVE_LZ4 != 0; }

FSTChainCompression FSTCompressor::resolve(FSTChainCompression compression) {
  if (compression != FSTChainCompression::Default &&
      compression != FSTChainCompression::LZ4)
    return compression;
  return hasLZ4() ? FSTChainCompression::LZ4 : FSTChainCompression::Zlib;
}

std::string FSTCompressor::describe(FSTChainCompression compression) {
  switch (resolve(compression)) {
  case FSTChainCompression::None:
    return "stored uncompressed";
  case FSTChainCompression::Zlib:
    return "compressed with zlib level " + std::to_string(ChainZlibLevel);
  default:
    return "compressed with LZ4";
  }
}

std::optional<FSTChainCompression> FSTCompressor::named(llvm::StringRef name) {
  if (name == "lz4")
    return FSTChainCompression::LZ4;
  if (name == "zlib")
    return FSTChainCompression::Zlib;
  if (name == "none")
    return FSTChainCompression::None;
  return std::nullopt;
}

FSTChainCompression FSTCompressor::start(FSTChainCompression compression,
                                         uint32_t numSignals) {
  compression = resolve(compression);
  chains = compression;
  chainRecords.assign(numSignals, 0);
  tableZlib = std::make_unique<FSTZlibStream>(TableZlibLevel, ZlibWindowBits);
  chainCoder.start(compression);
  return compression;
}

uint8_t FSTCompressor::hierarchyTag() {
  return hasLZ4() ? TagHierarchyLZ4 : TagHierarchyGzip;
}

size_t FSTCompressor::appendHierarchy(ByteBuffer &dest,
                                      llvm::ArrayRef<uint8_t> records) {
#if OZRA_HAVE_LZ4
  if (records.size() > size_t(LZ4_MAX_INPUT_SIZE))
    return 0;
  int bound = LZ4_compressBound(int(records.size()));
  dest.reserveExtra(size_t(bound));
  int n = LZ4_compress_default(reinterpret_cast<const char *>(records.data()),
                               reinterpret_cast<char *>(dest.end()),
                               int(records.size()), bound);
  if (n <= 0)
    return 0;
  dest.commit(size_t(n));
  return size_t(n);
#else
  FSTZlibStream gzip(TableZlibLevel, GzipWindowBits);
  size_t bound = gzip.bound(records.size());
  dest.reserveExtra(bound);
  size_t stored =
      gzip.compress(records.data(), records.size(), dest.end(), bound);
  dest.commit(stored);
  return stored;
#endif
}

size_t FSTCompressor::appendTable(ByteBuffer &dest, const uint8_t *data,
                                  size_t n) {
  dest.reserveExtra(n);
  // Only a strictly shorter stream is kept: equal lengths mean "raw" to
  // the reader. A destination one byte short of the input says so.
  size_t compressed =
      n > 1 ? tableZlib->compress(data, n, dest.end(), n - 1) : 0;
  if (compressed) {
    dest.commit(compressed);
    return compressed;
  }
  if (n)
    std::memcpy(dest.end(), data, n);
  dest.commit(n);
  return n;
}

bool FSTCompressor::tryChain(uint32_t i, size_t n) {
  uint8_t &record = chainRecords[i];
  const unsigned streak = record & StreakMask;
  const bool due = streak == 0 || streak == RetryInterval;
  if (streak)
    record = uint8_t((record & ~StreakMask) |
                     (streak == RetryInterval ? 1 : streak + 1));
  if (n <= MinCompressedChain || chains == FSTChainCompression::None)
    return false;
  // A chain that failed in a short block, closed early by the flush
  // interval or by the end of the trace, is tried again as soon as a
  // longer one comes, rather than stored raw in the full blocks after it.
  return due || lengthClass(n) > record >> StreakBits;
}

size_t FSTCompressor::compressChain(uint32_t i, const uint8_t *data, size_t n,
                                    uint8_t *out, size_t capacity,
                                    FSTChainCoder &coder) {
  // A long chain whose first bytes do not compress is taken to be
  // incompressible, like random values, without compressing all of it.
  const ChainJudging &judge =
      chains == FSTChainCompression::Zlib ? ZlibJudging : LZ4Judging;
  if (n >= SampledChainLength) {
    uint8_t sample[MaxChainSample];
    if (!coder.compress(data, judge.sampleLength, sample, judge.sampleRoom))
      return 0;
  }
  uint8_t &record = chainRecords[i];
  size_t compressed = coder.compress(data, n, out, capacity);
  if (compressed && compressed <= n - n / judge.gainDivisor) {
    record = 0;
  } else {
    unsigned streak = record & StreakMask;
    record = uint8_t(lengthClass(n) << StreakBits | (streak ? streak : 1));
  }
  return compressed;
}

} // namespace drovn::ozra::runtime::impl
