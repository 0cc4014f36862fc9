//===- TracePassOver.h - Passing over records left out ----------*- C++ -*-===//
//
// The records of taps that a trace does not write still lie in the buffers,
// and the worker has to step over them. For a tap of one value word (1 to
// 64 bits) a record is two words long whatever the tap, so the loop here
// knows where the next record starts without waiting for a table: the only
// look-up per record decides whether it is passed over, and four records
// are decided together, with one test of their tap indices, so that little
// more than the reading of the records' words is left.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEPASSOVER_H
#define DROVN_OZRA_TRACE_TRACEPASSOVER_H

#include "llvm/Support/Compiler.h"

#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// What a loop does after each round of four records: nothing.
struct NoActionPerRound {
  void operator()() const {}
};

/// Steps over the records from \p w on while they start before \p stop and
/// \p passedOver(tap) holds for their tap, and returns the first record
/// that does not. \p passedOver is asked only about tap indices below
/// \p paddedSize, a power of two, and must hold only for taps of one value
/// word. Every record of one value word that starts before \p stop must end
/// inside the buffer. \p afterFour() follows each round of four records,
/// a cache line's worth of words, that is passed over together.
template <class PassedOver, class AfterFour = NoActionPerRound>
LLVM_ATTRIBUTE_ALWAYS_INLINE const uint64_t *
passOverWordRecords(const uint64_t *w, const uint64_t *stop,
                    uint64_t paddedSize, PassedOver &&passedOver,
                    AfterFour &&afterFour = AfterFour()) {
  // The size is a power of two, so the or of four indices is below it
  // exactly when each of them is.
  while (stop - w > 6) {
    uint64_t t0 = w[0], t1 = w[2], t2 = w[4], t3 = w[6];
    if ((t0 | t1 | t2 | t3) >= paddedSize || !passedOver(t0) ||
        !passedOver(t1) || !passedOver(t2) || !passedOver(t3))
      break;
    w += 8;
    afterFour();
  }
  while (w < stop && w[0] < paddedSize && passedOver(w[0]))
    w += 2;
  return w;
}

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEPASSOVER_H
