//===- FSTWriter.h - Streaming writer of FST waveform files ----*- C++ -*-===//
//
// Writes GTKWave's FST ("Fast Signal Trace") format as the trace runs: the
// header, the hierarchy and the signal widths go out first, then one
// value-change block each time the buffered changes reach a threshold, so
// that memory stays bounded by the block size and a file whose writer died
// is readable up to its last complete block.
//
// Every value change is encoded into its final form when it arrives: a
// varint time-table index delta followed by the packed bits, appended to a
// per-signal chain buffer that keeps its storage from block to block.
// Closing a block compresses the chains, builds the chain index, the frame
// (every value at the block's start) and the time table, and hands the
// whole block to the output in one call, tagged as "being written" (255)
// until a one-byte patch gives it its real tag.
//
// Values are two-state: whatever the caller passes is taken as 0/1 bits.
// A signal without any value yet is reported as `x`.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTWRITER_H
#define DROVN_OZRA_FST_FSTWRITER_H

#include "fst/FSTEncoding.h"
#include "fst/FSTOutput.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Compiler.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// How the writer compresses the chain of one signal in one block.
enum class FSTChainCompression : uint8_t {
  /// LZ4 when the library was built with it, else None.
  Default,
  /// Every chain stored as it is: the fastest choice.
  None,
  /// zlib level 1 for chains over 32 bytes, kept when shorter: the
  /// smallest files.
  Zlib,
  /// LZ4 for chains over 32 bytes, kept when shorter; falls back to None
  /// when the library was built without LZ4.
  LZ4,
};

/// Settings of one FST file.
struct FSTWriterOptions {
  /// Bytes of buffered chain and time-table data at which `blockFull()`
  /// asks for the block to be closed. Clamped to 1 .. 2^31 so that a
  /// block's chains stay within the 32-bit offsets of the reader.
  uint64_t blockThreshold = uint64_t(32) << 20;
  /// Compression of the chains.
  FSTChainCompression compression = FSTChainCompression::Default;
  /// Bytes of storage every signal's chain starts with, all in one arena;
  /// 0 gives each its share of the block threshold, up to 1 MiB. A chain
  /// that needs more grows on its own.
  uint64_t initialChainBytes = 0;
};

/// The records of an FST hierarchy, built as scopes and signals are
/// declared: the uncompressed bytes of the hierarchy block, the scope and
/// var counts of the header and every signal's width in handle order.
class FSTHierarchy {
public:
  /// Opens a scope of type module with an empty component.
  void pushScope(llvm::StringRef name);
  /// Closes the innermost open scope; nothing when none is open.
  void popScope();
  /// Closes every open scope.
  void popAllScopes();
  /// Declares a signal of \p width bits (1 to 2^31 - 1) and returns its
  /// handle: 1, 2, 3, ... in declaration order.
  uint32_t addSignal(llvm::StringRef name, uint32_t width);
  /// Declares another name of signal \p handle (already declared) in the
  /// current scope.
  void addAlias(llvm::StringRef name, uint32_t handle);

  /// The uncompressed hierarchy records.
  llvm::ArrayRef<uint8_t> bytes() const { return records; }
  /// Number of scope records.
  uint64_t numScopes() const { return scopes; }
  /// Number of var records, aliases included.
  uint64_t numVars() const { return vars; }
  /// Number of signals (handles).
  uint32_t numSignals() const { return uint32_t(widths.size()); }
  /// Width in bits of every signal, handle 1 first.
  llvm::ArrayRef<uint32_t> signalWidths() const { return widths; }

private:
  void appendName(llvm::StringRef name);
  void appendVar(llvm::StringRef name, uint32_t width, uint32_t alias);

  std::vector<uint8_t> records;
  std::vector<uint32_t> widths;
  uint64_t scopes = 0;
  uint64_t vars = 0;
  uint32_t openScopes = 0;
};

/// A growable byte array that keeps its storage when emptied; the storage
/// is not initialised.
class FSTByteBuffer {
public:
  /// Makes room for \p extra more bytes after the content; false when the
  /// memory could not be had.
  bool reserveExtra(size_t extra) {
    if (LLVM_LIKELY(allocated - length >= extra))
      return true;
    return grow(length + extra);
  }
  uint8_t *data() { return storage.get(); }
  const uint8_t *data() const { return storage.get(); }
  size_t size() const { return length; }
  size_t capacity() const { return allocated; }
  /// The first byte after the content.
  uint8_t *end() { return storage.get() + length; }
  /// Takes \p n more bytes, already written after the content, into it.
  void commit(size_t n) { length += n; }
  /// Cuts the content to its first \p n bytes.
  void truncate(size_t n) { length = n; }
  void clear() { length = 0; }
  /// Appends \p n bytes; false when the memory could not be had.
  bool append(const void *bytes, size_t n);
  /// Appends one byte, a uvarint or a big-endian u64 after `reserveExtra`.
  void putByte(uint8_t b) { storage.get()[length++] = b; }
  void putUVarint(uint64_t v) { length += fst::putUVarint(end(), v); }
  void putSVarint(int64_t v) { length += fst::putSVarint(end(), v); }
  void putBigEndian64(uint64_t v) {
    fst::putBigEndian64(end(), v);
    length += 8;
  }

private:
  bool grow(size_t minCapacity);

  struct FreeDeleter {
    void operator()(uint8_t *p) const;
  };
  std::unique_ptr<uint8_t, FreeDeleter> storage;
  size_t length = 0;
  size_t allocated = 0;
};

class FSTZlibStream;

/// How the records of one trace tap are read and encoded by
/// `FSTWriter::appendRecords`.
struct FSTTapEntry {
  /// The tap's signal, or 0 for a tap that has none (width 0).
  uint32_t handle;
  /// Words of a record of the tap after the tap index.
  uint32_t valueWords;
};

/// Writes one FST file through an FSTOutput.
///
/// Use: declare the hierarchy (pushScope, popScope, addSignal, addAlias),
/// call `begin`, give the values of time 0 with `setValue`, then for every
/// later step `advanceTime` and the step's values; call `flushBlock`
/// whenever `blockFull` says so; end with `finish`. Handles are numbered in
/// declaration order, which must also be the order of the hierarchy.
///
/// Output failures are sticky: after the first failed append or patch no
/// further call reaches the output, `flushBlock` and `finish` return false
/// and the buffered values are dropped at every flush.
class FSTWriter {
public:
  using Options = FSTWriterOptions;

  FSTWriter();
  ~FSTWriter();
  FSTWriter(const FSTWriter &) = delete;
  FSTWriter &operator=(const FSTWriter &) = delete;

  /// True when chains can be LZ4-compressed in this build.
  static bool hasLZ4();

  /// \name Hierarchy, declared before `begin`.
  /// @{
  /// Opens a scope (type module, empty component) inside the current one.
  void pushScope(llvm::StringRef name) { hierarchy.pushScope(name); }
  /// Closes the current scope. Scopes still open at `begin` are closed
  /// there.
  void popScope() { hierarchy.popScope(); }
  /// Declares a wire of \p width bits (at least 1) in the current scope and
  /// returns its handle: 1, 2, 3, ... in declaration order. Names are
  /// written as they are (no NUL bytes).
  uint32_t addSignal(llvm::StringRef name, uint32_t width) {
    return hierarchy.addSignal(name, width);
  }
  /// Declares \p name in the current scope as another name of the signal
  /// \p handle, which must have been declared before.
  void addAlias(llvm::StringRef name, uint32_t handle) {
    hierarchy.addAlias(name, handle);
  }
  /// @}

  /// Writes the header (times and block count 0 until `finish`), the
  /// hierarchy block and the geometry block, and starts the first
  /// value-change block at time 0. \p timescale is the exponent of ten of
  /// the time unit in seconds (-15: 1 fs). Removes nothing on disk: a
  /// stale `<file>.hier` would replace the hierarchy in GTKWave's readers,
  /// so the caller removes it. Note that GTKWave cannot open a file without
  /// signals. False when the output failed or `begin` was already called.
  bool begin(FSTOutput &output, llvm::StringRef version, int8_t timescale,
             const Options &options = Options());

  /// Gives signal \p handle the value held in \p words at the current time:
  /// bit i of the value in words[i / 64] bit i % 64, ceil(width / 64)
  /// words read, bits at and above the width ignored. Before the first
  /// `advanceTime` this is the value at time 0. A value equal to the
  /// signal's current one is dropped; of several values in one step the
  /// last counts.
  void setValue(uint32_t handle, const uint64_t *words);

  /// Moves to \p time. A time not greater than the current one changes
  /// nothing (the values that follow belong to the current step).
  void advanceTime(uint64_t time);

  /// Tells `appendRecords` what the taps of the trace records are, entry i
  /// for tap index i; a signal is the signal of at most one tap. Call after
  /// `begin`, before `appendRecords`.
  void setTapTable(llvm::ArrayRef<FSTTapEntry> taps);

  /// Gives the values of the trace records that start in
  /// `words[pos, runEnd)`, as `setValue` of each record's signal would, and
  /// moves \p pos past the last one. A record is the tap index, then the
  /// `valueWords` of its entry of the tap table; records may reach up to
  /// \p size words. False at a record that names no tap or runs past
  /// \p size, with \p pos on it. The worker's loop: one table entry per
  /// record, with the kind of its signal, and the writer's state kept in
  /// registers for the whole run, which calls of `setValue` cannot (their
  /// stores into the chains may alias any field of the writer).
  bool appendRecords(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                     uint64_t size);

  /// True when the buffered data has reached the block threshold (or the
  /// block's time table its entry limit, or the output has failed): the
  /// caller should call `flushBlock`.
  bool blockFull() const {
    return pendingBytes() >= threshold || timeEntries >= MaxTimeEntries ||
           outputFailed;
  }

  /// Writes the current block and starts the next one at the current time;
  /// may be called at any point, also inside a time step. False when the
  /// output failed, now or before.
  bool flushBlock();

  /// Moves to \p endTime (when greater than the current time), writes the
  /// last block and patches the header's start time, end time and block
  /// count. False when the output failed, now or before; later calls do
  /// nothing.
  bool finish(uint64_t endTime);

  /// Bytes handed to the output so far.
  uint64_t bytesWritten() const { return written; }
  /// Value-change blocks written so far.
  uint64_t blocksWritten() const { return blockCount; }
  /// Bytes of chain and time-table data buffered for the current block.
  uint64_t pendingBytes() const { return chainBytes + timeTable.size(); }
  /// The current time.
  uint64_t currentTime() const { return now; }
  /// Number of signals declared.
  uint32_t numSignals() const { return hierarchy.numSignals(); }
  /// True once an append or patch of the output has failed.
  bool failed() const { return outputFailed; }

  /// Time-table entries at which a block counts as full. Chain entries
  /// hold index deltas in 32-bit varints (shifted by up to 4 bits), so a
  /// block must stay well below 2^28 entries.
  static constexpr uint32_t MaxTimeEntries = uint32_t(1) << 26;

private:
  /// How the hot path encodes a signal's values.
  enum SignalKind : uint8_t {
    /// One bit: an entry of one or two bytes while its index delta is
    /// below 4096.
    KindBit,
    /// 2 to 56 bits: entries of up to eight bytes, gathered in `pending`.
    KindPacked,
    /// 57 to 64 bits: entries stored straight into the chain.
    KindWord,
    /// Wider than 64 bits, without a value yet, or the slot of no signal:
    /// the long way.
    KindOther,
  };

  /// Bytes of entries gathered in a signal's state before they are stored
  /// into its chain, all at once.
  static constexpr uint32_t GatherBytes = 32;

  /// The hot state of one signal: one cache line.
  ///
  /// Entries of up to 56-bit signals are gathered in `pending` and stored
  /// into the chain 32 bytes at a time: with many signals the chains' ends
  /// lie in as many cache lines, and a store into one of them per record
  /// is what bounds the worker, more than any instruction.
  struct alignas(64) Signal {
    /// Entries not yet stored, `pendingBytes` of them (0 to 31), and room
    /// for the eight-byte store of one more.
    uint8_t pending[GatherBytes + 8] = {};
    /// The end of the chain bytes stored so far. Its start and the end of
    /// its storage are in `chains`: there is always room after it (see
    /// `ChainRoom`).
    uint8_t *tail = nullptr;
    /// The current value shifted left by `shift`, for widths up to 64, so
    /// that no mask is needed; for wider signals the offset of its packed
    /// bytes in `wideValues`.
    uint64_t value = 0;
    /// Time index of the signal's last entry in the current block.
    uint32_t lastIndex = 0;
    /// The SignalKind: `KindOther` until the first value.
    uint8_t kind = KindOther;
    uint8_t pendingBytes = 0;
    /// 64 - width, for widths up to 64.
    uint8_t shift = 0;
    bool hasValue = false;

    /// Bytes of the packed value, for widths up to 64.
    uint32_t valueBytes() const { return (71u - shift) >> 3; }
  };
  static_assert(sizeof(Signal) == 64, "one signal per cache line");

  /// Where a signal's chain is stored: the cold half of its state, used
  /// when its pending entries are stored and at the end of a block.
  struct ChainStorage {
    uint8_t *start = nullptr;
    uint8_t *limit = nullptr;
  };

  /// Bytes of storage kept free after every chain's tail. Every write of
  /// an entry checks that they are there, except the gathered stores of
  /// `GatherBytes`, which check when they enter a new cache line: until the
  /// next check they take at most 64 bytes of it.
  static constexpr uint32_t ChainRoom = 128;
  /// How far ahead appendRecords asks for a signal's state: eight records
  /// of up to 64 bits.
  static constexpr ptrdiff_t PrefetchWords = 16;
  /// From how many signals on it does so: the state of fewer stays in the
  /// caches.
  static constexpr uint32_t PrefetchSignals = 4096;

  /// The states of the signals are kept in slots: slot i holds the signal
  /// of tap i once the tap table is set, so that a record's tap index finds
  /// its state without a load; before, slot i holds handle i + 1. A tap of
  /// width 0 has a slot without a signal, and so has slot `numTaps`, which
  /// every index beyond the taps is clamped to; signals of no tap come
  /// after it. A slot without a signal never gets a value: its kind stays
  /// `KindOther`, which sends it off the fast path.
  uint32_t slotCount = 0;
  uint64_t numTaps = 0;
  /// The slot of every handle, handle 1 first.
  std::vector<uint32_t> handleSlots;
  /// The width of the signal of every slot, 0 for none.
  std::vector<uint32_t> slotWidths;
  size_t slotOf(const Signal &s) const { return size_t(&s - signals.get()); }
  Signal &signalOfHandle(uint32_t handle) {
    return signals[handleSlots[handle - 1]];
  }
  /// The longest record of any tap.
  uint64_t maxRecordWords = 1;
  bool tapTableSet = false;

  /// What appendRecords does with the record at \p w, of signal \p s,
  /// off its fast path: takes it by setValueSlow, skips it for a tap
  /// without a signal, or finds it malformed (null). Returns the next
  /// record.
  const uint64_t *appendOtherRecord(Signal &s, const uint64_t *w);
  /// The end of the words of the buffer that appendRecords reads: kept
  /// here rather than in a register of its loop, for its rare uses.
  const uint64_t *runWordsEnd = nullptr;
  /// The loop of appendRecords, for records that may (\p Checked) or cannot
  /// reach past \p size; with \p Prefetch, for many signals, it asks for
  /// the state of a signal some records ahead.
  template <bool Checked, bool Prefetch>
  bool appendRecordsWith(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                         uint64_t size, uint64_t &added);

  /// The hot path of a value: gives signal \p s, of kind KindBit,
  /// KindPacked or KindWord, the value in the low bits of \p v at time
  /// index \p index and adds the bytes of its entry, if it changed, to
  /// \p bytes. False, with nothing done, for any other kind and for an
  /// entry that does not fit the gathering (a long index delta): those
  /// take `setValueSlow`.
  bool appendNarrowValue(Signal &s, uint64_t v, uint32_t index,
                         uint64_t &bytes);
  /// Adds the \p length bytes of \p entry (1 to 8, the first lowest) to
  /// the gathered entries of \p s, storing `GatherBytes` of them when
  /// there are.
  void gatherEntry(Signal &s, uint64_t entry, uint32_t length);
  /// What a gathered store does when it has entered a new cache line of
  /// the chain of \p s: out of line, so that the loop keeps its registers.
  LLVM_ATTRIBUTE_NOINLINE void enterChainLine(Signal &s);
  /// Makes sure that the chain of \p s has its `ChainRoom` after an entry.
  void ensureChainRoom(Signal &s) {
    if (LLVM_UNLIKELY(storageOf(s).limit - s.tail < ptrdiff_t(ChainRoom)))
      growChain(s, 0);
  }
  /// Stores the gathered entries of \p s after its tail.
  void storePending(Signal &s);
  /// Makes \p extra bytes of room after the tail of \p s beyond its
  /// `ChainRoom`. When the memory cannot be had, the
  /// writer fails and the chain is emptied, so that the room is there
  /// again. False then.
  bool growChain(Signal &s, size_t extra);
  ChainStorage &storageOf(const Signal &s) { return chains[slotOf(s)]; }
  /// True for a chain in `chainArena`, which is not freed on its own.
  bool inChainArena(const uint8_t *chain) const {
    return chain >= chainArena.get() && chain < chainArenaEnd;
  }
  /// Any value of signal \p s (not a slot without a signal): its first one,
  /// one wider than 64 bits, or one whose entry the hot path does not take.
  void setValueSlow(Signal &s, const uint64_t *words);
  void setWideValue(Signal &s, const uint64_t *words, bool first);
  void appendTimeDelta(uint64_t delta);
  bool appendCurrentValue(Signal &s);
  void startBlock(bool first);
  bool closeBlock();
  void resetChains();
  void buildFrame(bool first);
  /// Adds the chain of signal \p i to the block, compressed or raw, and
  /// returns the bytes it takes there.
  uint64_t emitChain(uint32_t i);
  /// Compresses \p n bytes at \p data into at most \p capacity bytes at
  /// \p out with the chains' compressor; 0 when they do not fit.
  size_t compressChain(const uint8_t *data, size_t n, uint8_t *out,
                       size_t capacity);
  bool writeHeader(FSTByteBuffer &out, uint64_t startTime, uint64_t endTime);
  bool writeHierarchyBlock(FSTByteBuffer &out);
  bool writeGeometryBlock(FSTByteBuffer &out);
  bool appendCompressedOrRaw(FSTByteBuffer &out, const uint8_t *data, size_t n,
                             size_t &storedLength);
  bool output(const FSTByteBuffer &bytes);
  void fail();

  FSTHierarchy hierarchy;
  std::unique_ptr<Signal[]> signals;
  std::unique_ptr<ChainStorage[]> chains;
  uint32_t signalCount = 0;
  /// Packed current values of the signals wider than 64 bits.
  std::vector<uint8_t> wideValues;

  FSTOutput *out = nullptr;
  llvm::SmallVector<char, 128> versionText;
  int8_t timescaleExponent = -15;
  FSTChainCompression compression = FSTChainCompression::None;
  uint64_t threshold = 0;

  /// Current time, time index in the block and the block's time table.
  uint64_t now = 0;
  uint32_t timeIndex = 0;
  uint32_t timeEntries = 0;
  FSTByteBuffer timeTable;
  uint64_t blockBegin = 0;

  /// Sum of the chain sizes, and the part of it written when the block
  /// started (handle 1's repeated value).
  uint64_t chainBytes = 0;
  uint64_t startBytes = 0;
  /// Sum of the capacities of the chains grown out of the arena, for
  /// bounding memory between blocks.
  uint64_t chainCapacities = 0;

  /// The frame of the current block, stored (compressed or raw), and its
  /// uncompressed length.
  FSTByteBuffer frameText;
  FSTByteBuffer frameStored;

  /// The block being written: its head (up to the chains), the chains
  /// compressed or copied, and what follows them (the chain index and the
  /// time table); the pieces of the chains, and all of the block as the
  /// gathered write takes it.
  FSTByteBuffer block;
  FSTByteBuffer chainPack;
  FSTByteBuffer blockEnd;
  FSTByteBuffer chainIndex;
  /// A piece of the chains of a block: \p size bytes of a chain's own
  /// storage, or of `chainPack` from \p offset when \p chain is null.
  struct BlockPiece {
    const uint8_t *chain;
    size_t offset;
    size_t size;
  };
  std::vector<BlockPiece> blockPieces;
  std::vector<iovec> blockIO;
  /// Adds \p size bytes of `chainPack` at \p offset to the pieces, joined to
  /// the previous piece when that ends there.
  void addPackedPiece(size_t offset, size_t size);

  /// Chains already written in the current block, by the hash of their
  /// bytes, so that a signal whose chain equals an earlier one's becomes a
  /// dynamic alias of it instead of carrying the same bytes again. Entries
  /// of earlier blocks are told apart by their generation, so the table is
  /// never cleared.
  struct ChainSlot {
    uint64_t hash = 0;
    uint32_t signal = 0; ///< index of the signal + 1; 0 for a free slot
    uint32_t generation = 0;
  };
  std::vector<ChainSlot> chainSlots;
  /// For each signal, 0 when its chain compressed in the last block in
  /// which it was tried, else the blocks with a chain since the first that
  /// did not (from 1; tried again at every multiple of 8).
  std::vector<uint8_t> uncompressedStreak;
  uint32_t chainGeneration = 0;
  /// The index of an earlier signal of this block, of the same width, whose
  /// chain has the same bytes as that of signal \p i, + 1; 0 when there is
  /// none, and \p i is then entered.
  uint32_t findSameChain(uint32_t i);

  std::unique_ptr<FSTZlibStream> tableZlib;
  std::unique_ptr<FSTZlibStream> chainZlib;
  std::unique_ptr<uint64_t[]> lz4State;
  /// The storage in which every chain starts (see `begin`).
  struct FreeStorage {
    void operator()(uint8_t *p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, FreeStorage> chainArena;
  const uint8_t *chainArenaEnd = nullptr;

  uint64_t written = 0;
  uint64_t blockCount = 0;
  bool started = false;
  bool finished = false;
  bool outputFailed = false;
};

LLVM_ATTRIBUTE_ALWAYS_INLINE void
FSTWriter::gatherEntry(Signal &s, uint64_t entry, uint32_t length) {
  const uint32_t held = s.pendingBytes;
  std::memcpy(s.pending + held, &entry, 8);
  uint32_t total = held + length;
  if (LLVM_UNLIKELY(total >= GatherBytes)) {
    uint8_t *p = s.tail;
    std::memcpy(p, s.pending, GatherBytes);
    s.tail = p + GatherBytes;
    if (LLVM_UNLIKELY((reinterpret_cast<uintptr_t>(p + GatherBytes) & 63) <
                      GatherBytes))
      enterChainLine(s);
    // The bytes of the entry that did not fit move to the front.
    std::memcpy(s.pending, s.pending + GatherBytes, 8);
    total -= GatherBytes;
  }
  s.pendingBytes = uint8_t(total);
}

LLVM_ATTRIBUTE_ALWAYS_INLINE bool
FSTWriter::appendNarrowValue(Signal &s, uint64_t v, uint32_t index,
                             uint64_t &bytes) {
  // Records are value changes, as a rule: a value equal to the current one
  // is dropped on a branch that is seldom taken.
  const uint8_t kind = s.kind;
  if (LLVM_LIKELY(kind == KindBit)) {
    const uint64_t aligned = v << 63;
    if (LLVM_UNLIKELY(aligned == s.value))
      return true;
    uint64_t entry = (uint64_t(index - s.lastIndex) << 2) | ((v & 1) << 1);
    // One byte for an index delta below 32, two below 4096: a signal that
    // changes now and then.
    uint32_t length = 1;
    if (LLVM_UNLIKELY(entry >= 0x80)) {
      if (LLVM_UNLIKELY(entry >= 0x4000))
        return false;
      entry = fst::twoByteUVarint(entry);
      length = 2;
    }
    gatherEntry(s, entry, length);
    s.value = aligned;
    s.lastIndex = index;
    bytes += length;
    return true;
  }
  if (LLVM_LIKELY(kind == KindPacked)) {
    const uint64_t aligned = v << s.shift;
    if (LLVM_UNLIKELY(aligned == s.value))
      return true;
    // A one- or two-byte index delta, then the packed bits, most
    // significant first: the byte-swapped aligned value.
    uint64_t code = uint64_t(index - s.lastIndex) << 1;
    if (LLVM_UNLIKELY(code >= 0x4000))
      return false;
    uint32_t codeBytes = 1;
    if (code >= 0x80) {
      code = fst::twoByteUVarint(code);
      codeBytes = 2;
    }
    const uint32_t length = codeBytes + s.valueBytes();
    if (LLVM_UNLIKELY(length > 8))
      return false;
    gatherEntry(s, code | (__builtin_bswap64(aligned) << (8 * codeBytes)),
                length);
    s.value = aligned;
    s.lastIndex = index;
    bytes += length;
    return true;
  }
  if (LLVM_LIKELY(kind == KindWord)) {
    const uint64_t aligned = v << s.shift;
    if (LLVM_UNLIKELY(aligned == s.value))
      return true;
    // Nothing to gather: the entry goes straight after the tail.
    const uint64_t delta = index - s.lastIndex;
    uint8_t *p = s.tail;
    size_t n;
    if (LLVM_LIKELY(delta < 0x40)) {
      *p = uint8_t(delta << 1);
      n = 1;
    } else {
      n = fst::putUVarint(p, delta << 1);
    }
    fst::putBigEndian64(p + n, aligned);
    n += 8;
    s.tail = p + n;
    s.value = aligned;
    s.lastIndex = index;
    bytes += n;
    ensureChainRoom(s);
    return true;
  }
  return false;
}

LLVM_ATTRIBUTE_ALWAYS_INLINE void FSTWriter::setValue(uint32_t handle,
                                                      const uint64_t *words) {
  assert(started && !finished && "setValue outside begin/finish");
  assert(handle >= 1 && handle <= signalCount && "unknown handle");
  Signal &s = signalOfHandle(handle);
  uint64_t bytes = 0;
  if (LLVM_LIKELY(appendNarrowValue(s, words[0], timeIndex, bytes))) {
    chainBytes += bytes;
    return;
  }
  setValueSlow(s, words);
}

template <bool Checked, bool Prefetch>
LLVM_ATTRIBUTE_ALWAYS_INLINE bool
FSTWriter::appendRecordsWith(const uint64_t *words, uint64_t &posRef,
                             uint64_t runEnd, uint64_t size, uint64_t &added) {
  Signal *const slots = signals.get();
  const uint64_t lastSlot = numTaps;
  const uint32_t index = timeIndex;
  const uint64_t *w = words + posRef;
  const uint64_t *const stop = words + runEnd;
  runWordsEnd = words + size;
  uint64_t bytes = 0;
  bool ok = true;
  while (w < stop) {
    // The state of the signal some records ahead is asked for early: with
    // many signals it is seldom in the caches.
    if (Prefetch)
      __builtin_prefetch(&slots[std::min(w[PrefetchWords], lastSlot)]);
    Signal &s = slots[std::min(w[0], lastSlot)];
    // The common records: one value word of a signal of up to 64 bits.
    if ((!Checked || runWordsEnd - w >= 2) &&
        LLVM_LIKELY(appendNarrowValue(s, w[1], index, bytes))) {
      w += 2;
      continue;
    }
    const uint64_t *next = appendOtherRecord(s, w);
    if (!next) {
      ok = false;
      break;
    }
    w = next;
  }
  added += bytes;
  posRef = uint64_t(w - words);
  return ok;
}

inline bool FSTWriter::appendRecords(const uint64_t *words, uint64_t &pos,
                                     uint64_t runEnd, uint64_t size) {
  assert(started && !finished && "appendRecords outside begin/finish");
  assert(tapTableSet && "appendRecords before setTapTable");
  if (!tapTableSet)
    return false;
  uint64_t added = 0;
  // Records that start before `unchecked` end inside the words.
  uint64_t unchecked = size >= maxRecordWords ? size - maxRecordWords + 1 : 0;
  bool ok = true;
  // The look-ahead reads the word of a record some records on, also past
  // the run, as long as it lies inside the words.
  if (signalCount > PrefetchSignals && size > uint64_t(PrefetchWords))
    ok = appendRecordsWith<false, true>(
        words, pos, std::min({runEnd, unchecked, size - PrefetchWords}), size,
        added);
  if (ok)
    ok = appendRecordsWith<false, false>(
        words, pos, std::min(runEnd, unchecked), size, added);
  if (ok)
    ok = appendRecordsWith<true, false>(words, pos, runEnd, size, added);
  chainBytes += added;
  return ok;
}

inline void FSTWriter::advanceTime(uint64_t time) {
  assert(started && !finished && "advanceTime outside begin/finish");
  if (time <= now)
    return;
  appendTimeDelta(time - now);
  now = time;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTWRITER_H
