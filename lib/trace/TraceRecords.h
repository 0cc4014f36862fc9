//===- TraceRecords.h - Reading the records of a trace buffer ---*- C++ -*-===//
//
// What the words of a handed-over buffer mean, for every trace format. A
// buffer holds trace records packed from word 0: the tap index, then the
// tap's value in ceil(width / 64) little-endian words (none for width 0).
// Nothing marks where a record ends; its tap's width alone decides. The
// buffer's step markers say where steps completed: a marker counts only
// where a record ends, and once a record ends past the pending marker,
// neither that marker nor any later one of the buffer is used. A record
// that names no tap or runs past the buffer's words is malformed and ends
// the reading of the buffer.
//
// These rules are coded once, in walkTraceBuffer. A format plugs its own
// record loop into the walk as a "run" function, which reads the records
// between two markers in one go with its own state in registers; the walk
// does the markers, the times and the step count around it. A format
// supplies an object with three members:
//
//   void openTime(uint64_t time);
//     A time opens: the buffer's first step when it is not the step the
//     worker is at, and each marker reached.
//   bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
//                  uint64_t size);
//     Takes the records that start in words[pos, runEnd), each of which may
//     reach up to `size` words, and moves `pos` past the last of them (to
//     `runEnd` or beyond: a record may straddle a marker, which then does
//     not count). False at a malformed record, with `pos` on it. Called
//     with pos < runEnd <= size.
//   void afterRecords();
//     A stretch of records ends: before the time of each marker reached, at
//     a malformed record and at the end of the buffer. A format that
//     gathers its output in blocks writes one here when it is due.
//
// The FST encoder's loop, for one, plugs in as
//
//   openTime(time)        the writer moves to `time`;
//   recordRun(...)        writer.appendRecords(words, pos, runEnd, size);
//   afterRecords()        if (writer.blockFull()) writer.flushBlock();
//
// which writes a block, when one is due, before each time that opens after
// records, at a malformed record and at the end of the buffer. A run never
// reaches past the buffer's words: a marker beyond them ends no run.
//
// The walk is always inlined, so that a fused loop costs no call per run.
// A format whose loop is compiled for another processor target (the AVX2
// build of the VCD text loop) must not mark its members always_inline, as
// the walk itself is compiled for every processor: it instead flattens the
// function that calls the walk, which inlines its members there.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACERECORDS_H
#define DROVN_OZRA_TRACE_TRACERECORDS_H

#include "trace/TraceBuffer.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/Compiler.h"
#include "llvm/Support/MathExtras.h"

#include <algorithm>
#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// Words of a trace record after the tap index, for a tap of \p width bits:
/// ceil(width / 64).
inline uint64_t traceValueWords(uint64_t width) {
  return llvm::divideCeil(width, 64);
}

/// Where a walk over a trace buffer stopped.
struct TraceWalkEnd {
  /// The buffer's size, or the first word of the malformed record.
  uint64_t pos;
  /// False when a malformed record ended the walk.
  bool wellFormed;
};

/// Walks the records and step markers of \p buffer in order, giving the
/// records to \p format a run between two markers at a time (see the top of
/// this file for what \p format provides). \p workerStep is the step count
/// of the last time opened, and ends as that of the last time this buffer
/// opens. Stops at a malformed record, after everything before it.
template <class Format>
[[nodiscard]] LLVM_ATTRIBUTE_ALWAYS_INLINE TraceWalkEnd walkTraceBuffer(
    const TraceBuffer &buffer, int64_t &workerStep, Format &format) {
  int64_t step = workerStep;
  if (buffer.firstStep != step) {
    step = buffer.firstStep;
    format.openTime(buffer.firstStepTime);
  }
  const uint64_t *words = buffer.words.get();
  const uint64_t size = buffer.size;
  const TraceStepMarker *marker = buffer.stepMarkers.data();
  const TraceStepMarker *const markersEnd = marker + buffer.stepMarkers.size();
  // No record ends at this offset, so it stands for "no marker pending".
  constexpr uint64_t NoMarker = ~uint64_t(0);
  uint64_t markerOffset = marker != markersEnd ? marker->wordOffset : NoMarker;
  uint64_t pos = 0;
  bool wellFormed = true;
  while (pos < size) {
    // Positions only grow: once a record has ended past the pending
    // marker, neither it nor any later marker of the buffer is used.
    if (markerOffset <= pos)
      markerOffset = NoMarker;
    if (!format.recordRun(words, pos, std::min(markerOffset, size), size)) {
      wellFormed = false;
      break;
    }
    if (pos == markerOffset) {
      format.afterRecords();
      step += marker->numSteps;
      format.openTime(marker->time);
      ++marker;
      markerOffset = marker != markersEnd ? marker->wordOffset : NoMarker;
    }
  }
  format.afterRecords();
  workerStep = step;
  return TraceWalkEnd{pos, wellFormed};
}

/// Reads \p buffer in order and reports what it holds: \p onTime(time) where
/// the simulation time moves on, and \p onRecord(tap, value) for every
/// record, `value` pointing at its value words. The buffer opens with the
/// time of its first step when that step differs from \p workerStep; each
/// marker reached reports its time. \p workerStep ends as the step count of
/// the last step reported. \p tapWidths holds the width of every tap. False
/// at a malformed record, after everything before it was reported.
///
/// The plain reader: one record at a time, with every check spelled out.
/// The formats' fused loops are held against it in the tests.
template <class OnTime, class OnRecord>
[[nodiscard]] bool
readTraceBuffer(const TraceBuffer &buffer, llvm::ArrayRef<uint32_t> tapWidths,
                int64_t &workerStep, OnTime &&onTime, OnRecord &&onRecord) {
  struct PlainRecords {
    llvm::ArrayRef<uint32_t> tapWidths;
    OnTime &onTime;
    OnRecord &onRecord;

    void openTime(uint64_t time) { onTime(time); }
    bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                   uint64_t size) {
      while (pos < runEnd) {
        uint64_t tap = words[pos];
        if (tap >= tapWidths.size())
          return false;
        uint64_t recordWords = 1 + traceValueWords(tapWidths[tap]);
        if (recordWords > size - pos)
          return false;
        onRecord(tap, words + pos + 1);
        pos += recordWords;
      }
      return true;
    }
    void afterRecords() {}
  };
  PlainRecords records{tapWidths, onTime, onRecord};
  return walkTraceBuffer(buffer, workerStep, records).wellFormed;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACERECORDS_H
