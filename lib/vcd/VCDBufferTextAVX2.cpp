//===- VCDBufferTextAVX2.cpp - The text loop, compiled with AVX2 ----------===//
//
// The loop's functions and the entry point below are compiled for AVX2,
// and run only where the processor has it (see VCDBufferTextLoop.h).
//
//===----------------------------------------------------------------------===//

#define OZRA_TEXT_LOOP_AVX2
#include "VCDBufferTextLoop.h"

namespace drovn::ozra::runtime::impl::detail {

OZRA_LOOP_TARGET char *writeBufferTextAVX2(char *out, const TraceBuffer &buffer,
                                           const VCDRecordFormatTable &formats,
                                           int64_t &workerStep, bool &malformed,
                                           bool evictAsRead,
                                           const VCDTextWindow *window,
                                           VCDTextLimit *limit) {
  return writeBufferTextEvictingIf(evictAsRead, out, buffer, formats,
                                   workerStep, malformed, window, limit);
}

} // namespace drovn::ozra::runtime::impl::detail
