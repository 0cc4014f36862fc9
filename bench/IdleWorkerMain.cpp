//===- IdleWorkerMain.cpp - What a trace worker costs a slow model --------===//
//
// ozra-idle-worker [SECONDS] [INTERVAL_MS] [DIR]
//
// Runs a traced one-tap model that hands over one buffer every INTERVAL_MS
// milliseconds (default 1000) for SECONDS seconds (default 10), with its
// VCD file in DIR (default /dev/shm), and prints the CPU time that the
// trace worker thread used meanwhile, read from the kernel's accounting of
// that thread (/proc/self/task/TID/schedstat, nanoseconds), as a share of
// the wall time. A worker that parks when idle stays far below 1%.
//
//===----------------------------------------------------------------------===//

#include "LoadGenerator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/types.h>
#include <unistd.h>

using namespace ozra_bench;

namespace {

/// The IDs of the threads of this process.
std::set<long> threadIDs() {
  std::set<long> ids;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.')
        ids.insert(std::strtol(entry->d_name, nullptr, 10));
    closedir(dir);
  }
  return ids;
}

/// Nanoseconds that thread \p tid has run, or -1.
double threadCpuNs(long tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  FILE *file = std::fopen(path.c_str(), "r");
  if (!file)
    return -1;
  unsigned long long ns = 0;
  int read = std::fscanf(file, "%llu", &ns);
  std::fclose(file);
  return read == 1 ? double(ns) : -1;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  double intervalMs = argc > 2 ? std::atof(argv[2]) : 1000;
  std::string dir = argc > 3 ? argv[3] : "/dev/shm";
  if (seconds <= 0 || intervalMs <= 0) {
    std::fprintf(stderr, "usage: ozra-idle-worker [SECONDS] [INTERVAL_MS] "
                         "[DIR]\n");
    return 2;
  }
  LoadModel model(TraceShape{1, 1});
  std::string path =
      dir + "/ozra-idle-worker-" + std::to_string(getpid()) + ".vcd";
  std::string args = "vcd;traceFile=" + path;
  uint8_t *modelState = ozraRuntimeIR_allocInstance(model.info(), args.c_str());
  std::set<long> before = threadIDs();
  ozraRuntimeIR_onInitialized(modelState);
  std::set<long> after = threadIDs();
  long worker = -1;
  for (long id : after)
    if (!before.count(id))
      worker = id;
  if (worker < 0) {
    std::fprintf(stderr, "ozra-idle-worker: no worker thread was started\n");
    return 1;
  }
  auto *state = reinterpret_cast<OzraState *>(modelState -
                                              OZRA_RUNTIME_STATE_HEADER_SIZE);
  double cpuStart = threadCpuNs(worker);
  double wallStart = clockNs(CLOCK_MONOTONIC);
  uint64_t handOvers = 0, time = 0;
  while (clockNs(CLOCK_MONOTONIC) - wallStart < seconds * 1e9) {
    // One step of one record, then the hand-over of that buffer.
    time += 1000;
    std::memcpy(modelState, &time, sizeof(time));
    state->traceBuffer[0] = 0;
    state->traceBuffer[1] = time & 1;
    state->traceBufferSize = 2;
    ozraRuntimeIR_onEval(modelState);
    state->traceBuffer = ozraRuntimeIR_swapTraceBuffer(modelState);
    state->traceBufferSize = 0;
    ++handOvers;
    timespec pause{time_t(intervalMs / 1000),
                   long(std::fmod(intervalMs, 1000.0) * 1e6)};
    nanosleep(&pause, nullptr);
  }
  double wall = clockNs(CLOCK_MONOTONIC) - wallStart;
  double cpu = threadCpuNs(worker) - cpuStart;
  ozraRuntimeIR_deleteInstance(modelState);
  ::unlink(path.c_str());
  std::printf("%llu hand-overs, one every %.0f ms, in %.2f s: the worker "
              "thread ran %.3f ms, %.4f%% of the wall time\n",
              (unsigned long long)handOvers, intervalMs, wall * 1e-9,
              cpu * 1e-6, 100 * cpu / wall);
  return 0;
}
