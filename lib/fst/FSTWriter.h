//===- FSTWriter.h - Streaming writer of FST waveform files ----*- C++ -*-===//
//
// Writes GTKWave's FST ("Fast Signal Trace") format as the trace runs: the
// header, the hierarchy and the signal widths go out first, then one
// value-change block each time the buffered changes reach a threshold, so
// that memory stays bounded by the block size and a file whose writer died
// is readable up to its last complete block.
//
// The writer ties together the parts that do the work: the hierarchy
// (FSTHierarchy), the chains of value changes (FSTChainStore) and the
// writing of the blocks (FSTBlockOutput: their compression, dynamic aliases
// and assembly). It keeps the time, the time table and the frame of the
// current block and the one failure state of the file as its caller sees
// it. A closed block is written by the caller's thread or, when the options
// ask for it, by a thread of the writer's own (FSTCompressionThread) while
// the caller fills the next block.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTWRITER_H
#define DROVN_OZRA_FST_FSTWRITER_H

#include "fst/FSTBlockOutput.h"
#include "fst/FSTBlockWriter.h"
#include "fst/FSTChainStore.h"
#include "fst/FSTCompressionThread.h"
#include "fst/FSTCompressor.h"
#include "fst/FSTFormat.h"
#include "fst/FSTHierarchy.h"
#include "fst/FSTOutput.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Compiler.h"

#include <cassert>
#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// Which thread compresses and writes a closed block.
enum class FSTBlockThread : uint8_t {
  /// The one that closes it, in `flushBlock`.
  Caller,
  /// A thread of the writer's own, from the second block on (the caller
  /// writes the first), while the caller fills the next block; the caller
  /// when no thread can be started, or when the file has a size limit (the
  /// caller must know at once whether a block fitted). The last block is
  /// written by `finish`.
  Beside,
  /// As `Beside`, with a thread that cannot be started: for tests of that
  /// case.
  BesideUnavailable,
};

/// Settings of one FST file.
struct FSTWriterOptions {
  /// Bytes of buffered chain and time-table data at which `blockFull()`
  /// asks for the block to be closed. Clamped to 1 .. 2^31 so that a
  /// block's chains stay within the 32-bit offsets of the reader.
  uint64_t blockThreshold = uint64_t(32) << 20;
  /// Compression of the chains.
  FSTChainCompression compression = FSTChainCompression::Default;
  /// Bytes of storage a signal's chain gets when it first needs some in a
  /// block; 0 gives it a little more than it held in the block before (a
  /// little storage at first). A chain that needs more grows.
  uint64_t initialChainBytes = 0;
  /// The text of the header's date field, cut to 118 bytes; empty: none.
  llvm::StringRef date;
  /// Who compresses and writes the blocks.
  FSTBlockThread blockThread = FSTBlockThread::Caller;
  /// The threads that compress the chains of a large block.
  FSTCompressionThreads compressionThreads;
};

/// Writes one FST file through an FSTOutput.
///
/// Use: declare the hierarchy (pushScope, popScope, addSignal, addAlias),
/// call `begin`, give the values of time 0 with `setValue`, then for every
/// later step `advanceTime` and the step's values; call `flushBlock`
/// whenever `blockFull` says so; end with `finish`. Handles are numbered in
/// declaration order, which must also be the order of the hierarchy.
///
/// Failures are sticky: after the first failed append or patch no further
/// call reaches the output, `flushBlock` and `finish` return false and the
/// buffered values are dropped at every flush. With a block thread, the
/// failure of a block handed to it shows at the next `flushBlock` (the block
/// after it is dropped) or at `finish`. Running out of memory ends the
/// process.
class FSTWriter {
public:
  using Options = FSTWriterOptions;
  /// The state of a signal, as a loop over many values sees it.
  using SlotState = FSTChainStore::Signal;

  FSTWriter() = default;
  /// Waits for the block in flight, if any; the file stays unfinished
  /// without `finish`.
  ~FSTWriter() { blockThread.stop(); }
  FSTWriter(const FSTWriter &) = delete;
  FSTWriter &operator=(const FSTWriter &) = delete;

  /// True when chains can be LZ4-compressed in this build.
  static bool hasLZ4() { return FSTCompressor::hasLZ4(); }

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
  /// hierarchy block and the geometry block to \p destination, and starts the
  /// first value-change block at time 0. \p timescale is the exponent of
  /// ten of the time unit in seconds (-15: 1 fs). Removes nothing on disk:
  /// a stale `<file>.hier` would replace the hierarchy in GTKWave's
  /// readers, so the caller removes it. Note that GTKWave cannot open a
  /// file without signals. False when the output failed (the writer has
  /// then failed) or `begin` was already called.
  [[nodiscard]] bool begin(FSTOutput &destination, llvm::StringRef version,
                           int8_t timescale,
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

  /// \name The way in of a loop over many values.
  /// A loop that names its signals by small numbers has their states
  /// arranged in that order, and gives values to the states straight: it
  /// keeps the slots, the time index and the bytes added in registers for
  /// a whole run, which calls of `setValue` cannot (their stores into the
  /// chains may alias any field of the writer).
  /// @{
  /// Moves the states so that slot i holds the signal of handle
  /// \p slotHandles[i], none for 0; a handle is named at most once. Slot
  /// `slotHandles.size()` holds no signal either: a loop sends every other
  /// number there. Call after `begin`.
  void arrangeSlots(llvm::ArrayRef<uint32_t> slotHandles) {
    assert(started && "the signals exist from begin on");
    chains.arrangeSlots(slotHandles);
  }
  /// The state of every slot.
  SlotState *slotStates() { return chains.slots(); }
  /// The time index of values given now.
  uint32_t valueIndex() const { return timeIndex; }
  /// The width of the signal of \p s; 0 for a slot without one.
  uint32_t slotWidth(const SlotState &s) const { return chains.widthOf(s); }
  /// The hot path of a value: gives \p s the value in the low bits of \p v
  /// (a signal of up to 64 bits) at time index \p index, adding the bytes
  /// of its entry to \p bytes. False, with nothing done, when the value
  /// must take `setSlotValue`.
  LLVM_ATTRIBUTE_ALWAYS_INLINE bool
  setNarrowValue(SlotState &s, uint64_t v, uint32_t index, uint64_t &bytes) {
    return chains.appendNarrowValue(s, v, index, bytes);
  }
  /// Gives \p s, the state of a signal, the value held in \p words, the
  /// long way.
  void setSlotValue(SlotState &s, const uint64_t *words) {
    chains.setValueSlow(s, words, timeIndex);
  }
  /// Counts the \p bytes that `setNarrowValue` added.
  void addValueBytes(uint64_t bytes) { chains.addBytes(bytes); }
  /// @}

  /// True when the buffered data has reached the block threshold (or the
  /// block's time table its entry limit, or the writer has failed): the
  /// caller should call `flushBlock`.
  bool blockFull() const {
    return pendingBytes() >= threshold ||
           times.entries >= fst::MaxTimeEntries || hasFailed;
  }

  /// Closes the current block and starts the next one at the current time;
  /// may be called at any point, also inside a time step. The closed block
  /// is written now or, with a block thread, handed to it once the block
  /// before has been written (the caller waits for that). False when the
  /// writer failed, now or before (as far as it knows: the failure of a
  /// block handed over shows at the next call).
  [[nodiscard]] bool flushBlock();

  /// Moves to \p endTime (when greater than the current time), waits for
  /// the block in flight, writes the last block and patches the header's
  /// start time, end time and block count. False when the writer failed,
  /// now or before; later calls do nothing.
  [[nodiscard]] bool finish(uint64_t endTime);

  /// Lets the file take at most \p bytes, all written bytes counted; call
  /// before `begin`. A `begin` whose header, hierarchy and geometry would
  /// pass it writes nothing; a block that would pass it is not written, and
  /// the file ends with the block before it, its header patched as
  /// `finish` does. Either way the writer is finished from then on and
  /// `sizeLimitReached` is true.
  void setSizeLimit(uint64_t bytes) { sizeLimit = bytes; }
  /// True once the size limit ended the file.
  bool sizeLimitReached() const { return limitReached; }

  /// \name What has been written.
  /// With a block thread these wait for the block in flight, so that they
  /// take in every block closed so far.
  /// @{
  /// The end time of the last block written (the header's end time once
  /// the file ended).
  uint64_t lastBlockEndTime() {
    settle();
    return blockOutput.lastBlockEndTime();
  }
  /// Bytes handed to the output so far.
  uint64_t bytesWritten() {
    settle();
    return blockOutput.bytesWritten();
  }
  /// Value-change blocks written so far.
  uint64_t blocksWritten() {
    settle();
    return blockOutput.blocksWritten();
  }
  /// True once an append or patch of the output has failed, or a chain
  /// outgrew a block.
  bool failed() {
    settle();
    return hasFailed;
  }
  /// @}

  /// Bytes of chain and time-table data buffered for the current block.
  uint64_t pendingBytes() const { return chains.bytes() + times.deltas.size(); }
  /// The current time.
  uint64_t currentTime() const { return now; }

private:
  void appendTimeDelta(uint64_t delta);
  /// Starts the block thread that the options ask for, if it has not been
  /// tried yet, and with \p prepare lets it get the closed block's memory
  /// ready while the current block fills.
  void startBlockThread(bool prepare);
  void startBlock(bool first);
  /// Writes the current block, or hands it to the block thread when that
  /// runs; false when it failed or passed the size limit.
  [[nodiscard]] bool closeBlock();
  /// Waits for the block in flight and takes in its failure, if any.
  void settle() {
    if (blockThread.running())
      blockThread.waitIdle();
    hasFailed |= blockOutput.failed();
  }
  /// Ends the file at the block before the one that would pass the size
  /// limit.
  void endAtSizeLimit();

  /// The sticky failure state as the caller sees it, which the chain store
  /// sets too.
  bool hasFailed = false;
  FSTHierarchy hierarchy;
  FSTChainStore chains{hasFailed};
  /// The header and the blocks: used by the caller's thread, and by the
  /// block thread while a block is in flight.
  FSTBlockOutput blockOutput;
  uint64_t threshold = 0;
  /// Characters of a frame: the sum of the widths.
  uint64_t frameLength = 0;

  /// Current time, time index in the block, the block's time table and its
  /// frame.
  uint64_t now = 0;
  uint32_t timeIndex = 0;
  FSTTimeTable times;
  ByteBuffer frameText;
  /// The part of the chains written when the block started (handle 1's
  /// repeated value).
  uint64_t startBytes = 0;

  uint64_t sizeLimit = UINT64_MAX;
  /// The block thread asked for and not tried yet: started when the second
  /// block is half full or closes.
  FSTBlockThread blockThreadWanted = FSTBlockThread::Caller;
  /// The pending bytes at which the block thread is started.
  uint64_t blockThreadMark = UINT64_MAX;
  bool firstBlockClosed = false;
  bool limitReached = false;
  bool started = false;
  bool finished = false;
  /// Declared last, so that it stops before what it uses goes.
  FSTCompressionThread blockThread;
};

LLVM_ATTRIBUTE_ALWAYS_INLINE void FSTWriter::setValue(uint32_t handle,
                                                      const uint64_t *words) {
  assert(started && !finished && "setValue outside begin/finish");
  assert(handle >= 1 && handle <= chains.numSignals() && "unknown handle");
  SlotState &s = chains.signalOfHandle(handle);
  uint64_t bytes = 0;
  if (LLVM_LIKELY(chains.appendNarrowValue(s, words[0], timeIndex, bytes))) {
    chains.addBytes(bytes);
    return;
  }
  chains.setValueSlow(s, words, timeIndex);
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
