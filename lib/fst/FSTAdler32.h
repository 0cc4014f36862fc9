//===- FSTAdler32.h - The check value of zlib streams -----------*- C++ -*-===//
//
// The Adler-32 sum that ends every zlib stream, computed sixteen bytes at a
// time with SSE2 where the target has it: the chain encoder's streams are
// short, and the scalar sum of a few kilobytes costs a tenth of its time.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTADLER32_H
#define DROVN_OZRA_FST_FSTADLER32_H

#include <cstddef>
#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// The Adler-32 sum \p adler (1 for none) continued over \p n bytes at
/// \p data, as zlib's adler32() computes it.
uint32_t computeAdler32(uint32_t adler, const uint8_t *data, size_t n);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTADLER32_H
