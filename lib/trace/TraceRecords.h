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
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACERECORDS_H
#define DROVN_OZRA_TRACE_TRACERECORDS_H

#include "trace/TraceBuffer.h"

#include "llvm/ADT/ArrayRef.h"

#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// Words of a trace record after the tap index, for a tap of \p width bits:
/// ceil(width / 64).
constexpr uint64_t traceValueWords(uint64_t width) { return (width + 63) / 64; }

/// Reads \p buffer in order and reports what it holds: \p onTime(time) where
/// the simulation time moves on, and \p onRecord(tap, value) for every
/// record, `value` pointing at its value words. The buffer opens with the
/// time of its first step when that step differs from \p workerStep; each
/// marker reached reports its time. \p workerStep ends as the step count of
/// the last step reported. \p tapWidths holds the width of every tap. False
/// at a malformed record, after everything before it was reported.
template <class OnTime, class OnRecord>
bool readTraceBuffer(const TraceBuffer &buffer,
                     llvm::ArrayRef<uint32_t> tapWidths, int64_t &workerStep,
                     OnTime &&onTime, OnRecord &&onRecord) {
  if (buffer.firstStep != workerStep) {
    workerStep = buffer.firstStep;
    onTime(buffer.firstStepTime);
  }
  const uint64_t *words = buffer.words.get();
  const uint64_t size = buffer.size;
  const TraceStepMarker *marker = buffer.stepMarkers.data();
  const TraceStepMarker *markersEnd = marker + buffer.stepMarkers.size();
  const uint64_t numTaps = tapWidths.size();
  uint64_t pos = 0;
  while (pos < size) {
    if (marker != markersEnd && marker->wordOffset <= pos)
      marker = markersEnd;
    uint64_t tap = words[pos];
    if (tap >= numTaps)
      return false;
    uint64_t recordWords = 1 + traceValueWords(tapWidths[tap]);
    if (recordWords > size - pos)
      return false;
    onRecord(tap, words + pos + 1);
    pos += recordWords;
    if (marker != markersEnd && marker->wordOffset == pos) {
      workerStep += marker->numSteps;
      onTime(marker->time);
      ++marker;
    }
  }
  return true;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACERECORDS_H
