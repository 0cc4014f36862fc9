//===- FSTTraceRecords.h - Trace buffers into an FST writer -----*- C++ -*-===//
//
// The FST encoder's worker loop: the records of a handed-over buffer go into
// the writer a run between two step markers at a time, through the writer's
// own loop (FSTWriter::appendRecords), and the markers move the time. What
// it gives the writer is exactly what readTraceBuffer reports; the tests
// hold the two against each other.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTTRACERECORDS_H
#define DROVN_OZRA_FST_FSTTRACERECORDS_H

#include "fst/FSTWriter.h"
#include "trace/TraceBuffer.h"

#include "llvm/Support/Compiler.h"

namespace drovn::ozra::runtime::impl {

/// Gives the records of \p buffer to \p writer, whose tap table describes
/// the buffer's taps, and reports each time that opens to \p onTime, as
/// readTraceBuffer does with \p workerStep. Writes a block whenever the
/// writer asks for one, before each time reported after a record, at a
/// malformed record and at the end. False at a malformed record, after
/// everything before it.
template <class OnTime>
bool appendTraceBuffer(FSTWriter &writer, const TraceBuffer &buffer,
                       int64_t &workerStep, OnTime &&onTime) {
  if (buffer.firstStep != workerStep) {
    workerStep = buffer.firstStep;
    onTime(buffer.firstStepTime);
  }
  const uint64_t *words = buffer.words.get();
  const uint64_t size = buffer.size;
  const TraceStepMarker *marker = buffer.stepMarkers.data();
  const TraceStepMarker *const markersEnd = marker + buffer.stepMarkers.size();
  uint64_t pos = 0;
  while (pos < size) {
    if (marker != markersEnd && marker->wordOffset <= pos)
      marker = markersEnd;
    uint64_t runEnd = marker != markersEnd ? marker->wordOffset : size;
    bool wellFormed = writer.appendRecords(words, pos, runEnd, size);
    bool atMarker = marker != markersEnd && marker->wordOffset == pos;
    // A run that ends inside a record, past its marker, goes on to the
    // end: the block is written where a time opens or the buffer ends.
    if ((atMarker || !wellFormed) && LLVM_UNLIKELY(writer.blockFull()))
      writer.flushBlock();
    if (!wellFormed)
      return false;
    if (atMarker) {
      workerStep += marker->numSteps;
      onTime(marker->time);
      ++marker;
    }
  }
  if (LLVM_UNLIKELY(writer.blockFull()))
    writer.flushBlock();
  return true;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTTRACERECORDS_H
