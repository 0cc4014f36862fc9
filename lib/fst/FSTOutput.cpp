//===- FSTOutput.cpp - FST output over a trace file -----------------------===//

#include "fst/FSTOutput.h"

namespace drovn::ozra::runtime::impl {

// Forwards appends and patches to the trace file, whose write calls give no result used here, so
// success is read from its failure state after each call.
bool FSTFileOutput::append(const void *data, size_t n) {
  traceFile.write(data, n);
  return !traceFile.failed();
}

// Overrides the joining default so that no joined copy of the pieces is built here.
bool FSTFileOutput::appendPieces(const iovec *pieces, size_t count) {
  traceFile.writeGathered(pieces, count);
  return !traceFile.failed();
}

bool FSTFileOutput::patch(uint64_t offset, const void *data, size_t n) {
  traceFile.writeAt(offset, data, n);
  return !traceFile.failed();
}

} // namespace drovn::ozra::runtime::impl
