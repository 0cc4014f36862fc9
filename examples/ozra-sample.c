/*===- ozra-sample.c - Runs the Counter sample model ----------------------===*\
|*                                                                            *|
|* Usage: ozra-sample CYCLES [RUNTIME-ARGUMENTS]                              *|
|*                                                                            *|
|* Runs the Counter model for CYCLES clock cycles, two evaluation steps per   *|
|* cycle, with the runtime argument string given (for example               *|
|* "vcd;traceFile=counter.vcd" or "vcd;debug").                              *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/

#include "CounterModel.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s CYCLES [RUNTIME-ARGUMENTS]\n", argv[0]);
    return 2;
  }
  char *end;
  errno = 0;
  unsigned long long cycles = strtoull(argv[1], &end, 10);
  if (errno || end == argv[1] || *end || argv[1][0] == '-') {
    fprintf(stderr, "%s: not a number of cycles: %s\n", argv[0], argv[1]);
    return 2;
  }

  uint8_t *storage =
      ozraRuntimeIR_allocInstance(&CounterModelInfo, argc > 2 ? argv[2] : NULL);
  counterInit(storage);
  ozraRuntimeIR_onInitialized(storage);
  for (unsigned long long step = 0; step < 2 * cycles; ++step) {
    counterEval(storage);
    ozraRuntimeIR_onEval(storage);
  }
  ozraRuntimeIR_deleteInstance(storage);
  return 0;
}
