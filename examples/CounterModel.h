/*===- CounterModel.h - A hand-written sample model ----------------*- C
-*-===*\
|*                                                                            *|
|* A small counter design written the way the model compiler would emit it:  *|
|* a constant model description with trace taps, and functions that set up   *|
|* and evaluate the model storage of one instance.                           *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/

#ifndef OZRA_EXAMPLES_COUNTERMODEL_H
#define OZRA_EXAMPLES_COUNTERMODEL_H

#include "drovn/OzraRuntime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The description of the Counter model, with five trace taps. */
extern const OzraRuntimeModelInfo CounterModelInfo;

/* Half a clock period in femtoseconds (the trace's time unit). */
#define COUNTER_HALF_PERIOD 5000u
/* The design's print statement fires every this many clock cycles. */
#define COUNTER_PRINT_INTERVAL 100u

/* Sets up the initial state in the storage of a new instance, before
 * ozraRuntimeIR_onInitialized. */
void counterInit(uint8_t *storage);

/* Evaluates the design at the time that the time word holds, records every
 * traced signal that changes and advances the time word by half a clock
 * period. The caller reports the step with ozraRuntimeIR_onEval. */
void counterEval(uint8_t *storage);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OZRA_EXAMPLES_COUNTERMODEL_H */
