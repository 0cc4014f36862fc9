//===- TraceTapValue.h - A tap's value in the model storage -----*- C++ -*-===//
//
// Trace files open with the value of every tap as the storage holds it when
// the model has set up its initial state. A tap is expected to lie inside
// the storage; should one not, only the bytes inside are read, and the rest
// of its value counts as zero.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACETAPVALUE_H
#define DROVN_OZRA_TRACE_TRACETAPVALUE_H

#include "drovn/OzraRuntime.h"

#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// Copies the value of \p tap from the \p storageSize bytes of model storage
/// at \p storage into \p words, ceil(width / 64) words laid out as in a trace
/// record: the bytes inside the storage as they are, every other byte zero.
void readTapValue(const uint8_t *storage, uint64_t storageSize,
                  const OzraTraceTap &tap, uint64_t *words);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACETAPVALUE_H
