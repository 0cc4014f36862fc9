//===- LoadGenMain.cpp - The load generator on its own --------------------===//
//
// ozra-loadgen TAPS BITS STEPS FILE
//
// Runs one traced model of TAPS taps of BITS bits for STEPS steps, writing
// its VCD file to FILE (left in place), and prints what the run measured.
// Meant for profiling a single shape, e.g. under perf.
//
//===----------------------------------------------------------------------===//

#include "LoadGenerator.h"

#include <cstdio>
#include <cstdlib>

using namespace ozra_bench;

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ozra-loadgen TAPS BITS STEPS FILE\n");
    return 2;
  }
  TraceShape shape{unsigned(std::strtoul(argv[1], nullptr, 10)),
                   unsigned(std::strtoul(argv[2], nullptr, 10))};
  uint64_t steps = std::strtoull(argv[3], nullptr, 10);
  LoadModel model(shape);
  LoadResult r = runLoad(model, argv[4], steps);
  double changes = double(r.valueChanges);
  std::printf("value changes %llu, buffers handed over %llu, text %llu bytes\n"
              "wall %.2f ns per change, model thread CPU %.2f ns per change, "
              "text %.2f GB/s\n",
              (unsigned long long)r.valueChanges, (unsigned long long)r.swaps,
              (unsigned long long)r.textBytes, r.wallNs / changes,
              r.modelCpuNs / changes, double(r.textBytes) / r.wallNs);
  return 0;
}
