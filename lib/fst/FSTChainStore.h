//===- FSTChainStore.h - The value-change chains of FST signals -*- C++ -*-===//
//
// Every value change is encoded into its final form when it arrives: a
// varint time-table index delta followed by the packed bits, appended to
// its signal's chain. The store holds every signal's state (its current
// value, the end of its chain) in one cache line, in slots that a caller
// may order as its records name the signals. A chain takes its storage
// from the arena of the block when it first needs some, as much as it
// needed in the block before, and gives it back when the block has been
// written: the memory of the chains follows what a block holds, and a
// signal whose chain stays empty costs its state alone.
//
// This header holds the hot path of a value, inline: a trace's records
// reach it once per change, and it is the worker's inner loop together with
// the record loop that calls it.
//
// Values are two-state: whatever the caller passes is taken as 0/1 bits.
// A signal without any value yet is reported as `x`.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTCHAINSTORE_H
#define DROVN_OZRA_FST_FSTCHAINSTORE_H

#include "fst/FSTArena.h"
#include "fst/FSTEncoding.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/Compiler.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// The chains of the signals of one FST file and the state of every signal.
class FSTChainStore {
public:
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
  /// The word of a 1-bit signal's entries that holds none (see
  /// `partialWord`): its marker alone, at the top.
  static constexpr uint64_t EmptyPartialWord = uint64_t(1) << 63;
  /// The `shift` of a signal wider than 64 bits.
  static constexpr uint8_t WideShift = 255;

  /// The hot state of one signal: one cache line.
  ///
  /// Entries of up to 56-bit signals are gathered in `pending` and stored
  /// into the chain 32 bytes at a time: with many signals the chains' ends
  /// lie in as many cache lines, and a store into one of them per record
  /// is what bounds the worker, more than any instruction.
  ///
  /// A 1-bit signal gathers them a word at a time: an entry byte goes into
  /// the word after them (see `partialWord`), at a fixed place of the
  /// state, shifted in from the top, and only a word that is full goes
  /// among them. A marker bit below the bytes says when that is, so that
  /// the byte of a record needs neither a count nor a shift by one: a
  /// 1-bit record is a few instructions, and their number is what bounds
  /// it. A store whose address depends on a count just loaded would hold
  /// back the loads of the records after it until the address is known,
  /// which cost a 1-bit record some 5 to 8% of its time; wider signals,
  /// whose entries fill a word every few records, store each entry after
  /// those held, which takes fewer instructions.
  struct alignas(64) Signal {
    Signal() { std::memcpy(pending + GatherBytes, &EmptyPartialWord, 8); }

    /// Entries not yet stored, `pendingBytes` of them (0 to 31), and eight
    /// bytes after them: of other signals than 1-bit ones, room for the
    /// eight-byte store of one more entry. Of a 1-bit signal, the
    /// `pendingBytes` (0, 8, 16 or 24) here are whole words; the bytes of
    /// the word not yet full are in the word after `GatherBytes`.
    uint8_t pending[GatherBytes + 8] = {};
    /// The end of the chain bytes stored so far; null for a chain without
    /// storage. The end of its storage is in the store's `storageEnds`,
    /// which every write into the chain checks first, and its capacity
    /// in `storageWords`.
    uint8_t *tail = nullptr;
    /// The current value shifted left by `shift`, for widths up to 64, so
    /// that no mask is needed; for wider signals the offset of its packed
    /// bytes in `wideValues`, after its width.
    uint64_t value = 0;
    /// Time index of the signal's last entry in the current block.
    uint32_t lastIndex = 0;
    /// The SignalKind: `KindOther` until the first value.
    uint8_t kind = KindOther;
    uint8_t pendingBytes = 0;
    /// 64 - width, for widths up to 64: 64 for the slot of no signal
    /// (width 0). `WideShift` for a wider signal, whose width is kept with
    /// its value. The state so holds the width: no table of them is read.
    uint8_t shift = 64;
    bool hasValue = false;

    /// Bytes of the packed value, for widths up to 64: ceil((64 - shift) /
    /// 8) with the constants folded, as the hot path needs it for every
    /// value (llvm::divideCeil compiles to one instruction more here: 4
    /// against 5 with GCC 12 -O2).
    uint32_t valueBytes() const { return (71u - shift) >> 3; }
  };
  static_assert(sizeof(Signal) == 64, "one signal per cache line");

  /// \p failed is the writer's sticky failure state: set when a chain
  /// outgrows what a block can hold.
  explicit FSTChainStore(bool &failed) : failed(failed) {}
  FSTChainStore(const FSTChainStore &) = delete;
  FSTChainStore &operator=(const FSTChainStore &) = delete;

  /// Sets up the states and chains of signals of \p widths, handle 1 first,
  /// in slots of their handle order, for blocks of \p threshold bytes. A
  /// chain that first needs storage in a block gets \p initialChainBytes,
  /// or with 0 a little more than it held in the block before; one that
  /// needs more grows.
  void start(llvm::ArrayRef<uint32_t> widths, uint64_t threshold,
             uint64_t initialChainBytes);
  /// Moves the states and chains so that slot i holds the signal of handle
  /// \p slotHandles[i], none for 0 (a handle is named at most once). Slot
  /// `slotHandles.size()`, after them, holds no signal either; the signals
  /// not named come after it.
  void arrangeSlots(llvm::ArrayRef<uint32_t> slotHandles);

  uint32_t numSignals() const { return signalCount; }
  /// The state of every slot.
  Signal *slots() { return signals.get(); }
  Signal &signalOfHandle(uint32_t handle) {
    return signals[handleSlots[handle - 1]];
  }
  const Signal &signalOfHandle(uint32_t handle) const {
    return signals[handleSlots[handle - 1]];
  }
  /// The width of the signal of \p s, 0 for a slot without one.
  uint32_t widthOf(const Signal &s) const {
    if (LLVM_LIKELY(s.shift <= 64))
      return 64u - s.shift;
    uint32_t width;
    std::memcpy(&width, wideValues.data() + s.value - sizeof(width),
                sizeof(width));
    return width;
  }
  /// The first byte of the chain of \p s and its length, pending entries
  /// left out.
  const uint8_t *chainOf(const Signal &s) const {
    return storageStart(slotOf(s));
  }
  size_t chainSize(const Signal &s) const {
    return size_t(s.tail - storageStart(slotOf(s)));
  }
  /// The packed current value of \p s, a signal wider than 64 bits.
  const uint8_t *wideValueOf(const Signal &s) const {
    return wideValues.data() + s.value;
  }

  /// True once the writer has failed: no chain is written then.
  bool writerFailed() const { return failed; }
  /// Sum of the chain sizes, pending entries included.
  uint64_t bytes() const { return chainBytes; }
  /// Counts \p n bytes of entries added by `appendNarrowValue`.
  void addBytes(uint64_t n) { chainBytes += n; }

  /// The hot path of a value: gives signal \p s, of kind KindBit,
  /// KindPacked or KindWord, the value in the low bits of \p v at time
  /// index \p index and adds the bytes of its entry, if it changed, to
  /// \p bytes. False, with nothing done, for any other kind and for an
  /// entry that does not fit the gathering (a long index delta): those
  /// take `setValueSlow`.
  bool appendNarrowValue(Signal &s, uint64_t v, uint32_t index,
                         uint64_t &bytes);
  /// Any value of signal \p s (not a slot without a signal) at time index
  /// \p index: its first one, one wider than 64 bits, or one whose entry
  /// the hot path does not take.
  void setValueSlow(Signal &s, const uint64_t *words, uint32_t index);
  /// Adds an entry of the current value of \p s (x without one) at time
  /// index \p index; false when the chain could not grow.
  bool appendCurrentValue(Signal &s, uint32_t index);
  /// Stores the gathered entries of \p s after its tail, at the end of a
  /// block: a chain without storage gets exactly what they take.
  void storePending(Signal &s);
  /// Empties every chain for the next block and takes their storage back.
  void reset();
  /// Gives the storage of the chains of this block to \p other, which keeps
  /// them valid until it is rewound, and takes the storage of \p other for
  /// the next block (one as a fresh store's when it has none); `reset`
  /// follows. A block handed to another thread so needs no copy.
  void exchangeArena(FSTArena &other);

  /// Bytes of chain storage handed out in this block.
  size_t storageUsed() const { return arena.used(); }

private:
  /// The longest entry of a signal of 57 to 64 bits: a varint of a 32-bit
  /// index delta shifted by one, and the value.
  static constexpr uint32_t MaxWordEntry = fst::MaxUInt32VarintLength + 8;

  /// The bit of a word of `storageWords` that says, while the chain has
  /// storage, that it held something in the block before.
  static constexpr uint32_t MeasuredBit = uint32_t(1) << 31;
  /// The most bytes a chain may hold in a block, and the largest capacity
  /// and measure of a word of `storageWords`: the reader's offsets into a
  /// block's chains are 32-bit and signed, so that more is of no use.
  static constexpr uint64_t MaxChainBytes = MeasuredBit - 1;

  size_t slotOf(const Signal &s) const { return size_t(&s - signals.get()); }
  /// The first byte of the storage of the chain of \p slot; null without.
  uint8_t *storageStart(size_t slot) const {
    uint8_t *end = storageEnds[slot];
    return end ? end - (storageWords[slot] & ~MeasuredBit) : nullptr;
  }
  /// True when \p n bytes fit after the tail of \p s.
  bool hasRoom(const Signal &s, size_t n) const {
    return storageEnds[slotOf(s)] - s.tail >= ptrdiff_t(n);
  }
  /// Adds the \p length bytes of \p entry (1 to 8, the first lowest; the
  /// bytes above them zero) to the gathered entries of \p s, storing
  /// `GatherBytes` of them when there are: a byte at a time with
  /// `gatherByte` for a 1-bit signal, `gatherAfterHeld` for others.
  void gatherEntry(Signal &s, uint64_t entry, uint32_t length) {
    if (s.kind != KindBit) {
      gatherAfterHeld(s, entry, length);
      return;
    }
    for (uint32_t i = 0; i < length; ++i)
      gatherByte(s, (entry >> (8 * i)) & 0xff);
  }
  /// Adds the entry byte \p byte of a 1-bit signal \p s.
  void gatherByte(Signal &s, uint64_t byte);
  void gatherAfterHeld(Signal &s, uint64_t entry, uint32_t length);
  /// Stores the `GatherBytes` gathered entries of \p s into its chain, the
  /// last eight of them \p lastWord.
  void storeGathering(Signal &s, uint64_t lastWord);
  /// The entry bytes of a 1-bit signal \p s that do not fill a word, 0 to
  /// 7 of them in its top bytes, the first lowest, and below them the
  /// marker: the top bit of the byte under the last, the bits under it
  /// zero. `EmptyPartialWord` holds none; `setPartialWord` replaces it.
  static uint64_t partialWord(const Signal &s) {
    uint64_t word;
    std::memcpy(&word, s.pending + GatherBytes, 8);
    return word;
  }
  static void setPartialWord(Signal &s, uint64_t word) {
    std::memcpy(s.pending + GatherBytes, &word, 8);
  }
  /// The bytes of the word not yet full of a 1-bit signal: those above
  /// the marker.
  static uint32_t partialBytes(uint64_t word) {
    return (63 - uint32_t(__builtin_ctzll(word))) >> 3;
  }
  /// The number of entry bytes gathered in \p s.
  static uint32_t heldBytes(const Signal &s) {
    if (s.kind != KindBit)
      return s.pendingBytes;
    return s.pendingBytes + partialBytes(partialWord(s));
  }
  /// The gathered entries of \p s, `heldBytes` of them in a row, for the
  /// slow paths that store them.
  static const uint8_t *gatheredEntries(Signal &s) {
    if (s.kind == KindBit) {
      const uint64_t word = partialWord(s);
      const uint32_t n = partialBytes(word);
      // The bytes above the marker, moved down to its place.
      const uint64_t bytes = n ? word >> (64 - 8 * n) : 0;
      std::memcpy(s.pending + s.pendingBytes, &bytes, 8);
    }
    return s.pending;
  }
  /// Forgets the entries gathered in \p s.
  static void dropGathered(Signal &s) {
    s.pendingBytes = 0;
    setPartialWord(s, EmptyPartialWord);
  }
  /// Makes room for \p n bytes after the tail of \p s and returns the
  /// tail: out of line, so that the loop keeps its registers.
  LLVM_ATTRIBUTE_NOINLINE uint8_t *makeRoom(Signal &s, size_t n);
  /// Makes room for \p n bytes after the tail of \p s; false when the
  /// chain had to be emptied (see growChain).
  bool reserveRoom(Signal &s, size_t n) {
    return hasRoom(s, n) || growChain(s, n, /*exact=*/false);
  }
  /// Moves the chain of \p s to new storage with room for \p extra bytes
  /// after its tail: exactly that much when \p exact, else at least twice
  /// its capacity or what a chain first gets. A chain that would outgrow
  /// what a block can hold fails the writer and is emptied, with the room
  /// still made. False then.
  bool growChain(Signal &s, size_t extra, bool exact);
  /// The storage a chain that held \p measure bytes in the block before
  /// first gets in a block, and the storage that one of \p capacity grows
  /// to from there (without the room asked for), \p measured saying
  /// whether it held anything in the block before.
  uint64_t firstStorage(uint32_t measure) const;
  uint64_t grownStorage(uint64_t capacity, bool measured) const;
  /// Stores the gathered entries of \p s with room for \p extra bytes
  /// after them; false when the chain had to be emptied.
  bool flushPending(Signal &s, size_t extra);
  void setWideValue(Signal &s, const uint64_t *words, uint32_t index,
                    bool first);
  /// The size of the first chunk of a store's arena.
  size_t firstArenaChunk() const;
  /// Moves the states and chains of the slots so that the slot of
  /// handle h + 1 becomes \p newHandleSlots[h], in place.
  void permuteSlots(llvm::ArrayRef<uint32_t> newHandleSlots);

  bool &failed;
  /// Slots: one per signal, in handle order until `arrangeSlots`, and the
  /// states and chains allocated for `slotCapacity` of them.
  uint32_t slotCount = 0;
  uint32_t slotCapacity = 0;
  uint32_t signalCount = 0;
  std::unique_ptr<Signal[]> signals;
  /// Where the chain of each slot is stored, the cold half of its state,
  /// in two arrays: the end of its storage (null without), which every
  /// write into the chain reads, and a word that holds, while the chain
  /// has storage, its capacity (the storage starts that many bytes before
  /// its end) and `MeasuredBit`, and without storage the bytes it held at
  /// the end of the block before, its measure. Twelve bytes a slot, eight
  /// of them on the path of a write.
  std::unique_ptr<uint8_t *[]> storageEnds;
  std::unique_ptr<uint32_t[]> storageWords;
  /// The slot of every handle, handle 1 first.
  std::vector<uint32_t> handleSlots;
  /// The width and the packed current value of each signal wider than 64
  /// bits, one after the other.
  std::vector<uint8_t> wideValues;
  /// The storage of the chains of the current block.
  FSTArena arena;
  /// Sum of the chain sizes.
  uint64_t chainBytes = 0;
  uint64_t threshold = 0;
  /// A chain's share of a block and an eighth more, which a chain without
  /// a measure grows to (see `grownStorage`); when not 0, `fixedFirstBytes`
  /// is what every chain first gets.
  uint64_t share = 0;
  uint64_t fixedFirstBytes = 0;
};

LLVM_ATTRIBUTE_ALWAYS_INLINE void
FSTChainStore::storeGathering(Signal &s, uint64_t lastWord) {
  uint8_t *p = s.tail;
  if (LLVM_UNLIKELY(!hasRoom(s, GatherBytes)))
    p = makeRoom(s, GatherBytes);
  std::memcpy(p, s.pending, GatherBytes - 8);
  std::memcpy(p + (GatherBytes - 8), &lastWord, 8);
  s.tail = p + GatherBytes;
  // The chains' ends are too many streams for the processor to follow:
  // when a store enters a new cache line of the chain, the line after it
  // is asked for well before the stores that reach it, which would
  // otherwise wait for it.
  if (LLVM_UNLIKELY((reinterpret_cast<uintptr_t>(p + GatherBytes) & 63) <
                    GatherBytes))
    __builtin_prefetch(p + GatherBytes + 64, 1);
}

LLVM_ATTRIBUTE_ALWAYS_INLINE void FSTChainStore::gatherByte(Signal &s,
                                                            uint64_t byte) {
  const uint64_t partial = partialWord(s);
  const uint64_t word = (partial >> 8) | (byte << 56);
  // The marker is in the lowest byte once seven bytes are above it: this
  // one fills the word and pushes it out.
  if (LLVM_LIKELY(!(partial & 0xff))) {
    setPartialWord(s, word);
    return;
  }
  setPartialWord(s, EmptyPartialWord);
  const uint32_t held = s.pendingBytes;
  if (LLVM_LIKELY(held < GatherBytes - 8)) {
    std::memcpy(s.pending + held, &word, 8);
    s.pendingBytes = uint8_t(held + 8);
    return;
  }
  // The last word completes the gathering: it goes into the chain from its
  // register, after the words stored records ago. The count first, so that
  // little is live across the call that makes room.
  s.pendingBytes = 0;
  storeGathering(s, word);
}

LLVM_ATTRIBUTE_ALWAYS_INLINE void
FSTChainStore::gatherAfterHeld(Signal &s, uint64_t entry, uint32_t length) {
  const uint32_t held = s.pendingBytes;
  std::memcpy(s.pending + held, &entry, 8);
  const uint32_t total = held + length;
  if (LLVM_LIKELY(total < GatherBytes)) {
    s.pendingBytes = uint8_t(total);
    return;
  }
  // The count first, so that nothing of the entry is live across the call
  // that makes room.
  s.pendingBytes = uint8_t(total - GatherBytes);
  uint64_t lastWord;
  std::memcpy(&lastWord, s.pending + (GatherBytes - 8), 8);
  storeGathering(s, lastWord);
  // The bytes of the entry that did not fit move to the front.
  std::memcpy(s.pending, s.pending + GatherBytes, 8);
}

LLVM_ATTRIBUTE_ALWAYS_INLINE bool
FSTChainStore::appendNarrowValue(Signal &s, uint64_t v, uint32_t index,
                                 uint64_t &bytes) {
  // Records are value changes, as a rule: a value equal to the current one
  // is dropped on a branch that is seldom taken.
  const uint8_t kind = s.kind;
  if (LLVM_LIKELY(kind == KindBit)) {
    const uint64_t aligned = v << 63;
    if (LLVM_UNLIKELY(aligned == s.value))
      return true;
    const uint64_t entry =
        (uint64_t(index - s.lastIndex) << 2) | ((v & 1) << 1);
    // One byte for an index delta below 32, the path of a signal that
    // changes at every step, with the length a constant; two below 4096: a
    // signal that changes now and then.
    if (LLVM_LIKELY(entry < 0x80)) {
      gatherByte(s, entry);
      bytes += 1;
    } else {
      if (LLVM_UNLIKELY(entry >= 0x4000))
        return false;
      const uint64_t code = fst::twoByteUVarint(entry);
      gatherByte(s, code & 0xff);
      gatherByte(s, code >> 8);
      bytes += 2;
    }
    s.value = aligned;
    s.lastIndex = index;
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
    gatherAfterHeld(s, code | (__builtin_bswap64(aligned) << (8 * codeBytes)),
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
    if (LLVM_UNLIKELY(!hasRoom(s, MaxWordEntry)))
      p = makeRoom(s, MaxWordEntry);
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
    return true;
  }
  return false;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTCHAINSTORE_H
