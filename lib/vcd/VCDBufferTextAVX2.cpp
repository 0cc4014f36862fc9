//===- VCDBufferTextAVX2.cpp - The text loop, compiled with AVX2 ----------===//
//
// Compiled with -mavx2 and run only where the processor has AVX2 (see
// VCDBufferTextLoop.h). Only the entry point below has external linkage.
//
//===----------------------------------------------------------------------===//

#include "VCDBufferTextLoop.h"

namespace drovn::ozra::runtime::impl::detail {

char *writeBufferTextAVX2(char *out, const TraceBuffer &buffer,
                          const VCDRecordFormatTable &formats,
                          int64_t &workerStep, bool &malformed,
                          bool evictAsRead) {
  if (evictAsRead)
    return writeBufferTextWith<true>(out, buffer, formats, workerStep,
                                     malformed);
  return writeBufferTextWith<false>(out, buffer, formats, workerStep,
                                    malformed);
}

} // namespace drovn::ozra::runtime::impl::detail
