/*===- EmptyCall.c - The cost of calling into a shared library ------------===*
 *
 * A function that does nothing, in a shared library of its own, called by
 * the benchmarks exactly as generated code calls ozraRuntimeIR_onEval:
 * through the procedure linkage table, with the model storage as argument.
 * Its time is the floor under every per-step entry point.
 *
 *===----------------------------------------------------------------------===*/

#include <stdint.h>

__attribute__((visibility("default"))) void ozraBenchEmptyStep(uint8_t *p) {
  (void)p;
}
