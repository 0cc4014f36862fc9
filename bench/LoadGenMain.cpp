//===- LoadGenMain.cpp - The load generator on its own --------------------===//
//
// ozra-loadgen TAPS BITS STEPS FILE [vcd|fst|saif] [PER_STEP] [ARGS]
//
// Runs one traced model of TAPS taps of BITS bits for STEPS steps, writing
// its trace to FILE (left in place) in VCD (the default), FST or SAIF, and
// prints
// what the run measured. With PER_STEP (0: all), every step records that
// many taps of the sparse walk instead of all of them. ARGS are more
// runtime arguments ("fstBlockSize=134217728", say). Meant for profiling a
// single shape, e.g. under perf.
//
//===----------------------------------------------------------------------===//

#include "LoadGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace ozra_bench;

int main(int argc, char **argv) {
  if (argc < 5 || argc > 8 ||
      (argc >= 6 && std::strcmp(argv[5], "vcd") != 0 &&
       std::strcmp(argv[5], "fst") != 0 && std::strcmp(argv[5], "saif") != 0)) {
    std::fprintf(stderr, "usage: ozra-loadgen TAPS BITS STEPS FILE "
                         "[vcd|fst|saif] [PER_STEP] [ARGS]\n");
    return 2;
  }
  TraceShape shape{unsigned(std::strtoul(argv[1], nullptr, 10)),
                   unsigned(std::strtoul(argv[2], nullptr, 10))};
  if (argc >= 7)
    shape.perStep = unsigned(std::strtoul(argv[6], nullptr, 10));
  TraceFormat format = TraceFormat::VCD;
  if (argc >= 6 && std::strcmp(argv[5], "fst") == 0)
    format = TraceFormat::FST;
  if (argc >= 6 && std::strcmp(argv[5], "saif") == 0)
    format = TraceFormat::SAIF;
  uint64_t steps = std::strtoull(argv[3], nullptr, 10);
  LoadModel model(shape);
  LoadResult r =
      runLoad(model, argv[4], steps, format, argc == 8 ? argv[7] : "");
  double changes = double(r.valueChanges);
  std::printf("value changes %llu, buffers handed over %llu, file %llu bytes "
              "(%.3f per change)\n"
              "wall %.2f ns per change, model thread CPU %.2f ns per change, "
              "file grew %.2f GB/s\n",
              (unsigned long long)r.valueChanges, (unsigned long long)r.swaps,
              (unsigned long long)r.fileBytes, double(r.fileBytes) / changes,
              r.wallNs / changes, r.modelCpuNs / changes,
              double(r.textBytes) / r.wallNs);
  return 0;
}
