//===- FSTTraceRecords.h - Trace buffers into an FST writer -----*- C++ -*-===//
//
// The FST encoder's worker loop: the records of a handed-over buffer go into
// the writer a run between two step markers at a time, and the markers move
// the time, as walkTraceBuffer (trace/TraceRecords.h) does them. A run is read
// by one fused loop: one table lookup per record, with the kind of its signal,
// and the writer's hot state (the slots, the time index, the bytes added) in
// registers for the whole run. What it gives the writer is exactly what
// readTraceBuffer reports; the tests hold the two against each other.
//
// The records of taps that the trace does not write are passed over where
// the loop meets the first of them, a run of them at a time in a loop of
// their own that looks at no signal's state (TracePassOver.h), off the
// loop's fast path: they cost the written records nothing, and little more
// than the reading of their words.
//
// Where the processor lets evictions overlap, the loop also evicts the
// words of the buffer from the caches as it reads them, a line once it has
// passed its end (trace/CacheEviction.h): spread over the records, the
// evictions cost a fraction of those of the whole buffer afterwards.
//
// This is the worker's inner loop, inline: its speed is that of FST tracing.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTTRACERECORDS_H
#define DROVN_OZRA_FST_FSTTRACERECORDS_H

#include "drovn/OzraRuntime.h"
#include "fst/FSTWriter.h"
#include "trace/CacheEviction.h"
#include "trace/TraceBuffer.h"
#include "trace/TracePassOver.h"
#include "trace/TraceRecords.h"
#include "trace/TraceValueShadow.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/Compiler.h"
#include "llvm/Support/MathExtras.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace drovn::ozra::runtime::impl {

/// The width of every tap, read where the caller keeps them: in an array
/// of widths, or in the model's own descriptions of its taps, of which the
/// encoder then keeps no copy.
class FSTTapWidths {
public:
  FSTTapWidths(llvm::ArrayRef<uint32_t> widths)
      : first(reinterpret_cast<const uint8_t *>(widths.data())),
        stride(sizeof(uint32_t)), count(widths.size()) {}
  FSTTapWidths(const std::vector<uint32_t> &widths)
      : FSTTapWidths(llvm::ArrayRef<uint32_t>(widths)) {}
  /// The widths of the \p numTaps taps \p taps.
  FSTTapWidths(const OzraTraceTap *taps, size_t numTaps)
      : first(taps ? reinterpret_cast<const uint8_t *>(&taps->typeBits)
                   : nullptr),
        stride(sizeof(OzraTraceTap)), count(numTaps) {}

  size_t size() const { return count; }
  uint32_t operator[](size_t tap) const {
    uint32_t width;
    std::memcpy(&width, first + tap * stride, sizeof(width));
    return width;
  }

private:
  const uint8_t *first;
  size_t stride;
  size_t count;
};

/// Reads the trace records of a model's taps into an FST writer whose slots
/// it arranges as the taps: slot i holds the signal of tap i, so that a
/// record's tap index finds its state without a load.
class FSTTraceRecords {
public:
  /// Arranges the slots of \p writer (after `begin`) for taps of
  /// \p tapWidths whose signals are \p tapHandles, 0 for a tap without one
  /// (of width 0, or not written), whose records are passed over; a signal
  /// is the signal of at most one tap. Keeps the view \p tapWidths: the
  /// widths it reads must outlive the records.
  FSTTraceRecords(FSTWriter &writer, llvm::ArrayRef<uint32_t> tapHandles,
                  FSTTapWidths tapWidths);

  /// Gives the values of the trace records that start in
  /// `words[pos, runEnd)` to the writer, as `setValue` of each record's
  /// signal would, and moves \p pos past the last one. Records may reach up
  /// to \p size words. False at a record that names no tap or runs past
  /// \p size, with \p pos on it.
  bool appendRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size);

  /// The runs of the buffer whose words start at \p words follow: with
  /// \p evict (only on a processor with CLFLUSHOPT), the lines of those
  /// words are evicted from the caches as the loop passes them. Runs of
  /// other words (the values a window opens with) evict nothing.
  void beginBuffer(const uint64_t *words, bool evict) {
    eviction.begin(words, evict);
  }
  /// The buffer of `beginBuffer`, whose first \p size words are all read:
  /// the lines not yet evicted go now, those of words that no run read (of
  /// a window, or after a malformed record) too.
  void endBuffer(uint64_t size) { eviction.end(size); }

  /// Before a window: takes the records in `words[pos, runEnd)` into
  /// \p kept, as TraceValueShadow::absorbRun does, and evicts the lines of
  /// the buffer begun a line at a time behind the reading, as `appendRun`
  /// does, rather than all of them after.
  bool keepRun(TraceValueShadow &kept, const uint64_t *words, uint64_t &pos,
               uint64_t runEnd, uint64_t size) {
    if (!eviction.evicts(words))
      return kept.absorbRun(words, pos, runEnd, size);
    LineEvictor<true> &lines = eviction.lines();
    lines.evictBefore(words + pos);
    // A round of four records reads at least a line's worth of words.
    return kept.absorbRun(words, pos, runEnd, size,
                          [&lines] { lines.evictNextLine(); });
  }

private:
  using SlotState = FSTWriter::SlotState;

  /// How far ahead the loop asks for a signal's state: sixteen records of
  /// up to 64 bits.
  static constexpr ptrdiff_t PrefetchWords = 32;
  /// How far ahead it asks for the end of a signal's chain, where the
  /// record will store its gathered entries: eight records, by when the
  /// state asked for before has come.
  static constexpr ptrdiff_t TailPrefetchWords = 16;
  /// From how many signals on it does so: the state of fewer stays in the
  /// caches.
  static constexpr uint32_t PrefetchSignals = 4096;
  /// How far ahead an evicting loop asks for the buffer's words: eight
  /// lines. Past the end of the words it asks for nothing that matters.
  static constexpr ptrdiff_t PrefetchLineWords = 64;

  /// The loop of a run, for records that may (\p Checked) or cannot reach
  /// past \p size; with \p Prefetch, for many signals, it asks for the
  /// state of a signal some records ahead; with \p Evict, it evicts the
  /// lines it has passed.
  template <bool Checked, bool Prefetch, bool Evict>
  bool appendRunWith(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                     uint64_t size, uint64_t &added);
  /// appendRun's three loops, evicting or not.
  template <bool Evict>
  bool appendRunEvictingIf(const uint64_t *words, uint64_t &pos,
                           uint64_t runEnd, uint64_t size, uint64_t &added);
  /// What the loop does with the record at \p w, of slot \p s, off its
  /// fast path: gives its value the long way, skips it for a tap without a
  /// signal (with the records after it of such taps of one value word that
  /// start before \p stop), or finds it malformed (null). Returns the next
  /// record. Out of line, so that the loop keeps its registers.
  LLVM_ATTRIBUTE_NOINLINE const uint64_t *
  appendOtherRecord(SlotState &s, const uint64_t *w, const uint64_t *stop) {
    size_t slot = size_t(&s - writer.slotStates());
    uint32_t width = writer.slotWidth(s);
    // A slot without a signal: a tap of width 0 or one that is not
    // written, whose record is passed over, or an index beyond the taps.
    if (!width) {
      if (slot >= numTaps)
        return nullptr;
      // A record of one value word that starts before the last word ends
      // inside the words.
      const uint8_t *passed = passedOver.data();
      const uint64_t *after = passOverWordRecords(
          w, std::min(stop, runWordsEnd - 1), passedOver.size(),
          [passed](uint64_t tap) { return passed[tap] != 0; });
      if (after != w)
        return after;
      uint64_t skipped = 1 + traceValueWords(tapWidths[slot]);
      return skipped <= uint64_t(runWordsEnd - w) ? w + skipped : nullptr;
    }
    uint64_t recordWords = 1 + traceValueWords(width);
    if (recordWords > uint64_t(runWordsEnd - w))
      return nullptr;
    writer.setSlotValue(s, w + 1);
    return w + recordWords;
  }

  FSTWriter &writer;
  /// Slot `numTaps` holds no signal: every index beyond the taps is
  /// clamped to it.
  uint64_t numTaps = 0;
  /// Signals of the taps.
  uint32_t numSignals = 0;
  /// The width of each tap, for the records of taps without a signal.
  FSTTapWidths tapWidths;
  /// The longest record of any tap.
  uint64_t maxRecordWords = 1;
  /// Per tap index, padded with zeros up to a power of two above the
  /// number of taps: 1 for a tap of one value word without a signal, whose
  /// records are passed over.
  std::vector<uint8_t> passedOver;
  /// The end of the words of the buffer that the loop reads: kept here
  /// rather than in a register of the loop, for its rare uses.
  const uint64_t *runWordsEnd = nullptr;
  /// The lines of the buffer's words that are evicted as they are read.
  BufferLineEviction eviction;
};

inline FSTTraceRecords::FSTTraceRecords(FSTWriter &writer,
                                        llvm::ArrayRef<uint32_t> tapHandles,
                                        FSTTapWidths tapWidths)
    : writer(writer), numTaps(tapHandles.size()), tapWidths(tapWidths),
      passedOver(size_t(llvm::NextPowerOf2(tapHandles.size())), 0) {
  assert(tapHandles.size() == tapWidths.size() && "one width per tap");
  writer.arrangeSlots(tapHandles);
  for (size_t tap = 0; tap < tapWidths.size(); ++tap) {
    passedOver[tap] = !tapHandles[tap] && traceValueWords(tapWidths[tap]) == 1;
    assert((!tapHandles[tap] ||
            writer.slotWidth(writer.slotStates()[tap]) == tapWidths[tap]) &&
           "a tap's records hold its signal's value");
    numSignals += tapHandles[tap] != 0;
    maxRecordWords =
        std::max<uint64_t>(maxRecordWords, 1 + traceValueWords(tapWidths[tap]));
  }
}

template <bool Checked, bool Prefetch, bool Evict>
LLVM_ATTRIBUTE_ALWAYS_INLINE bool
FSTTraceRecords::appendRunWith(const uint64_t *words, uint64_t &posRef,
                               uint64_t runEnd, uint64_t size,
                               uint64_t &added) {
  // A local reference: the chains' stores may alias any field of this
  // object, so that its members would be loaded again after each of them.
  FSTWriter &into = writer;
  SlotState *const slots = into.slotStates();
  const uint64_t lastSlot = numTaps;
  const uint32_t index = into.valueIndex();
  const uint64_t *w = words + posRef;
  const uint64_t *const stop = words + runEnd;
  runWordsEnd = words + size;
  uint64_t bytes = 0;
  bool ok = true;
  // A copy in a register for the run.
  LineEvictor<true> lines = eviction.lines();
  while (w < stop) {
    // The lines the loop has passed go, and the words eight lines on are
    // asked for: the evicted buffer comes from memory, and the processor's
    // own look-ahead falls behind the evictions. Once per round of up to
    // eight narrow records, the two lines' worth they read; a round ends at
    // any other record, so that wide ones have it per record.
    if (Evict) {
      lines.evictBefore(w);
      __builtin_prefetch(w + PrefetchLineWords);
      if (!Prefetch)
        __builtin_prefetch(w + PrefetchLineWords + 8);
    }
    // The words of up to eight narrow records (not a pointer past the
    // run's: it may lie past the buffer's). A round is one record where
    // the loop does not evict (it has nothing to do once per line), and
    // with many signals (that loop looks ahead per record anyway): those
    // loops stay as tight as they were.
    const uint64_t *const roundEnd = Prefetch || !Evict ? w + 1
                                     : stop - w > 16    ? w + 16
                                                        : stop;
    for (;;) {
      // The state of the signal some records ahead is asked for early:
      // with many signals it is seldom in the caches.
      if (Prefetch) {
        __builtin_prefetch(&slots[std::min(w[PrefetchWords], lastSlot)]);
        // A chain's end is written once its signal has gathered a store's
        // worth of entries, some hundred records apart with many signals:
        // its line is asked for where the record that may store will
        // come.
        const SlotState &soon = slots[std::min(w[TailPrefetchWords], lastSlot)];
        if (uint32_t(soon.pendingBytes) + 8 >= FSTChainStore::GatherBytes)
          __builtin_prefetch(soon.tail, 1);
      }
      // An index beyond the taps is found on a branch rather than clamped:
      // the state's address then waits for the record's word alone, and
      // the loads of the records after it start sooner. The loop that
      // looks ahead has asked for the state records ago, and keeps the
      // clamp, which takes fewer of its registers.
      const uint64_t tap = w[0];
      SlotState *s = slots + (Prefetch ? std::min(tap, lastSlot) : lastSlot);
      if (Prefetch || LLVM_LIKELY(tap < lastSlot)) {
        if (!Prefetch)
          s = slots + tap;
        // The common records: one value word of a signal of up to 64 bits.
        if ((!Checked || runWordsEnd - w >= 2) &&
            LLVM_LIKELY(into.setNarrowValue(*s, w[1], index, bytes))) {
          w += 2;
          if (w >= roundEnd)
            break;
          continue;
        }
      }
      // Off the fast path; null leaves the loop at a malformed record.
      const uint64_t *next = appendOtherRecord(*s, w, stop);
      ok = next != nullptr;
      if (ok)
        w = next;
      break;
    }
    if (!ok)
      break;
  }
  if (Evict)
    eviction.lines() = lines;
  added += bytes;
  posRef = uint64_t(w - words);
  return ok;
}

template <bool Evict>
LLVM_ATTRIBUTE_ALWAYS_INLINE bool
FSTTraceRecords::appendRunEvictingIf(const uint64_t *words, uint64_t &pos,
                                     uint64_t runEnd, uint64_t size,
                                     uint64_t &added) {
  // Records that start before `unchecked` end inside the words.
  uint64_t unchecked = size >= maxRecordWords ? size - maxRecordWords + 1 : 0;
  bool ok = true;
  // The look-ahead reads the word of a record some records on, also past
  // the run, as long as it lies inside the words.
  if (numSignals > PrefetchSignals && size > uint64_t(PrefetchWords))
    ok = appendRunWith<false, true, Evict>(
        words, pos, std::min({runEnd, unchecked, size - PrefetchWords}), size,
        added);
  if (ok)
    ok = appendRunWith<false, false, Evict>(
        words, pos, std::min(runEnd, unchecked), size, added);
  if (ok)
    ok = appendRunWith<true, false, Evict>(words, pos, runEnd, size, added);
  return ok;
}

inline bool FSTTraceRecords::appendRun(const uint64_t *words, uint64_t &pos,
                                       uint64_t runEnd, uint64_t size) {
  uint64_t added = 0;
  // Only the words of the buffer begun are evicted: not, for one, the
  // values that a window opens with.
  bool ok = eviction.evicts(words)
                ? appendRunEvictingIf<true>(words, pos, runEnd, size, added)
                : appendRunEvictingIf<false>(words, pos, runEnd, size, added);
  writer.addValueBytes(added);
  return ok;
}

/// The FST loop as a format of walkTraceBuffer (trace/TraceRecords.h) and
/// of a trace window (trace/TraceWindow.h): the records of each run into
/// \p records, each time that opens to \p onTime, a block written where
/// one is due.
template <class OnTime> struct FSTTraceRuns {
  FSTWriter &writer;
  FSTTraceRecords &records;
  OnTime &onTime;

  void openTime(uint64_t time) { onTime(time); }
  bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    return records.appendRun(words, pos, runEnd, size);
  }
  /// Before the window: the records go into \p kept.
  bool keepRun(TraceValueShadow &kept, const uint64_t *words, uint64_t &pos,
               uint64_t runEnd, uint64_t size) {
    return records.keepRun(kept, words, pos, runEnd, size);
  }
  void afterRecords() {
    // A failed flush fails the writer, which drops the values from then
    // on: the file has reported it.
    if (LLVM_UNLIKELY(writer.blockFull()))
      (void)writer.flushBlock();
  }
  /// The window opens at \p time: the values kept until then go in as
  /// records of that time, the first values of their signals.
  void openWindow(uint64_t time, const TraceValueShadow &kept) {
    onTime(time);
    std::vector<uint64_t> words;
    for (uint64_t tap = 0; tap < kept.numTaps(); ++tap) {
      if (!kept.holds(tap))
        continue;
      words.push_back(tap);
      llvm::ArrayRef<uint64_t> value = kept.value(tap);
      words.insert(words.end(), value.begin(), value.end());
    }
    uint64_t pos = 0;
    [[maybe_unused]] bool wellFormed =
        records.appendRun(words.data(), pos, words.size(), words.size());
    assert(wellFormed && "kept values are records of the taps");
  }
};

/// Gives the records of \p buffer to \p records (and so to \p writer) and
/// reports each time that opens to \p onTime, as readTraceBuffer does with
/// \p workerStep. Writes a block whenever the writer asks for one, before
/// each time reported after a record, at a malformed record and at the
/// end. False at a malformed record, after everything before it.
template <class OnTime>
bool appendTraceBuffer(FSTWriter &writer, FSTTraceRecords &records,
                       const TraceBuffer &buffer, int64_t &workerStep,
                       OnTime &&onTime) {
  FSTTraceRuns<OnTime> runs{writer, records, onTime};
  return walkTraceBuffer(buffer, workerStep, runs).wellFormed;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTTRACERECORDS_H
