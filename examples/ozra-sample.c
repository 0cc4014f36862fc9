/*===- ozra-sample.c - Runs the Counter sample model ----------------------===*\
|*                                                                            *|
|* Usage: ozra-sample CYCLES [RUNTIME-ARGUMENTS]                              *|
|*        ozra-sample --help                                                 *|
|*                                                                            *|
|* Runs the Counter model for CYCLES clock cycles, two evaluation steps per   *|
|* cycle, with the runtime argument string given (for example               *|
|* "vcd;traceFile=counter.vcd" or "vcd;debug").                              *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/

#include "CounterModel.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

/// The most cycles a run may have: two steps per cycle must fit the counter.
#define MAX_CYCLES (ULLONG_MAX / 2)

static void printUsage(FILE *out, const char *program) {
  fprintf(out,
          "usage: %s CYCLES [RUNTIME-ARGUMENTS]\n"
          "       %s --help\n"
          "\n"
          "Runs the Counter sample model for CYCLES clock cycles, two\n"
          "evaluation steps per cycle, and deletes the instance at the end.\n"
          "\n"
          "  CYCLES             a whole number of clock cycles in decimal\n"
          "                     digits, such as 1000 or 10000000 (no sign,\n"
          "                     exponent or separators), at most %llu\n"
          "  RUNTIME-ARGUMENTS  the runtime argument string of the instance,\n"
          "                     such as \"vcd;traceFile=counter.vcd\" or\n"
          "                     \"debug;fst\" (none when left out)\n",
          program, program, MAX_CYCLES);
}

/// Reads a number of cycles made of decimal digits only; false for anything
/// else, or for a number above MAX_CYCLES.
static bool parseCycles(const char *text, unsigned long long *cycles) {
  if (!*text)
    return false;
  unsigned long long value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    unsigned digit = (unsigned)(*p - '0');
    if (value > (MAX_CYCLES - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *cycles = value;
  return true;
}

int main(int argc, char **argv) {
  const char *program = argv[0];
  if (argc == 2 &&
      (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printUsage(stdout, program);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    printUsage(stderr, program);
    return 2;
  }
  unsigned long long cycles;
  if (!parseCycles(argv[1], &cycles)) {
    fprintf(stderr,
            "%s: not a number of cycles: %s (CYCLES takes decimal digits "
            "only, such as 10000000, at most %llu; see --help)\n",
            program, argv[1], MAX_CYCLES);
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
