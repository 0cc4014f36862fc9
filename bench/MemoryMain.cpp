//===- MemoryMain.cpp - Peak memory per signal of VCD and FST -------------===//
//
// ozra-memory [DIR] [STEPS] [SIGNALS...]
//
// Runs a model of SIGNALS one-bit taps (default 10 000, 100 000 and
// 1 000 000), every tap recorded at every step, for STEPS steps (default 50)
// in a child process of its own, four times: untraced, traced to VCD,
// traced to FST and traced to FST in blocks of 1 MiB, with the trace file in
// DIR (default /dev/shm, removed after each run). Each child builds the model's
// description first, gives the memory of its temporaries back and resets the
// kernel's peak of its resident memory (VmHWM); the peak at the end, less the
// resident memory then, is what the run took: the instance, the trace buffers,
// the worker's tables and the pages that the allocator keeps, and the pages
// of the code and of the libraries' files that the run read for the first
// time (those of zlib and LZ4 for FST), which are the same whatever the
// signals. The table gives that for each run and, per format, the bytes per
// signal that tracing took beyond the untraced run, and the file pages
// (code) within it. An FST trace also holds the chains of the block
// being gathered and the block being written, of the order of `fstBlockSize`
// whatever the signals: the run with small blocks shows what it needs
// beside them.
//
// A trace file in DIR is written with write(), so that even on tmpfs its
// pages are not part of any process's resident memory. A library built
// without FST gives the VCD columns only.
//
//===----------------------------------------------------------------------===//

#include "LoadGenerator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ozra_bench;

#ifndef OZRA_BENCH_FST
#define OZRA_BENCH_FST 0
#endif

namespace {

/// Whether the library writes FST.
constexpr bool HasFST = OZRA_BENCH_FST != 0;

/// How one child runs the model.
enum class Run {
  Untraced,
  VCD,
  FST,
  /// FST with blocks of `SmallBlockBytes`: what it needs beside a block.
  FSTSmallBlocks,
};

/// The block size of the FST runs that show the memory beside the block.
constexpr uint64_t SmallBlockBytes = uint64_t(1) << 20;

/// The value in bytes of the line of /proc/self/status that starts with
/// \p key ("VmRSS:"), or 0.
uint64_t statusBytes(const char *key) {
  FILE *file = std::fopen("/proc/self/status", "r");
  if (!file)
    return 0;
  char line[256];
  uint64_t kib = 0;
  size_t keyLength = std::strlen(key);
  while (std::fgets(line, sizeof line, file))
    if (std::strncmp(line, key, keyLength) == 0)
      kib = std::strtoull(line + keyLength, nullptr, 10);
  std::fclose(file);
  return kib * 1024;
}

/// What a run took at its peak: all of it, and of it the pages of files
/// (code), which stay resident once read.
struct Peak {
  uint64_t bytes = 0;
  uint64_t fileBytes = 0;
};

/// Builds the model of \p numTaps one-bit taps, runs it as \p run says and
/// returns the memory that the run took at its peak.
Peak runChild(Run run, unsigned numTaps, uint64_t steps,
              const std::string &path) {
  LoadModel model(TraceShape{numTaps, 1});
  // The model's description stays; what building it took besides goes
  // back, and the peak starts again from here.
  malloc_trim(0);
  if (FILE *clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
  uint64_t before = statusBytes("VmRSS:");
  uint64_t filesBefore = statusBytes("RssFile:");
  if (run == Run::Untraced) {
    // The instance without a trace: what the traced runs have in any case.
    uint8_t *state = ozraRuntimeIR_allocInstance(model.info(), "");
    ozraRuntimeIR_onInitialized(state);
    ozraRuntimeIR_deleteInstance(state);
  } else {
    bool fst = run == Run::FST || run == Run::FSTSmallBlocks;
    runLoad(model, path, steps, fst ? TraceFormat::FST : TraceFormat::VCD,
            run == Run::FSTSmallBlocks
                ? "fstBlockSize=" + std::to_string(SmallBlockBytes)
                : "");
  }
  uint64_t peak = statusBytes("VmHWM:");
  uint64_t files = statusBytes("RssFile:");
  return Peak{peak > before ? peak - before : 0,
              files > filesBefore ? files - filesBefore : 0};
}

/// The memory that a child doing \p run took at its peak; ends the
/// program when the child fails.
Peak peakOf(Run run, unsigned numTaps, uint64_t steps,
            const std::string &path) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    Peak peak = runChild(run, numTaps, steps, path);
    bool sent = write(fds[1], &peak, sizeof peak) == sizeof peak;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Peak peak;
  bool received = read(fds[0], &peak, sizeof peak) == sizeof peak;
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !received) {
    std::fprintf(stderr, "ozra-memory: the run of %u taps failed\n", numTaps);
    std::exit(1);
  }
  ::unlink(path.c_str());
  return peak;
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  uint64_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  std::vector<unsigned> counts;
  for (int i = 3; i < argc; ++i)
    counts.push_back(unsigned(std::strtoul(argv[i], nullptr, 10)));
  if (counts.empty())
    counts = {10000, 100000, 1000000};
  if (steps == 0 ||
      std::find(counts.begin(), counts.end(), 0u) != counts.end()) {
    std::fprintf(stderr, "usage: ozra-memory [DIR] [STEPS] [SIGNALS...]\n");
    return 2;
  }
  std::string path = dir + "/ozra-memory-" + std::to_string(getpid());

  std::printf(
      "Resident memory that a run of a model of one-bit taps took "
      "at its peak, every tap recorded at every step, %llu steps; "
      "per signal: a traced run's less the untraced one's, divided "
      "by the signals; code: the file pages (code, the same whatever the "
      "signals) within that, per signal\n\n",
      (unsigned long long)steps);
  std::printf("| signals | untraced MB | VCD MB | FST MB | FST 1 MiB "
              "blocks MB | VCD B/signal (code) | FST B/signal (code) | FST / "
              "VCD | FST 1 MiB blocks B/signal (code) | FST 1 MiB blocks / "
              "VCD |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (unsigned n : counts) {
    Peak untraced = peakOf(Run::Untraced, n, steps, path);
    Peak vcd = peakOf(Run::VCD, n, steps, path + ".vcd");
    auto perSignal = [&](const Peak &traced) {
      return traced.bytes > untraced.bytes
                 ? double(traced.bytes - untraced.bytes) / n
                 : 0.0;
    };
    auto codePerSignal = [&](const Peak &traced) {
      return traced.fileBytes > untraced.fileBytes
                 ? double(traced.fileBytes - untraced.fileBytes) / n
                 : 0.0;
    };
    if (!HasFST) {
      std::printf(
          "| %u | %.1f | %.1f | - | - | %.0f (%.0f) | - | - | - | - |\n", n,
          untraced.bytes / 1e6, vcd.bytes / 1e6, perSignal(vcd),
          codePerSignal(vcd));
      continue;
    }
    Peak fst = peakOf(Run::FST, n, steps, path + ".fst");
    Peak small = peakOf(Run::FSTSmallBlocks, n, steps, path + ".fst");
    std::printf("| %u | %.1f | %.1f | %.1f | %.1f | %.0f (%.0f) | %.0f (%.0f) "
                "| %.2f | %.0f (%.0f) | %.2f |\n",
                n, untraced.bytes / 1e6, vcd.bytes / 1e6, fst.bytes / 1e6,
                small.bytes / 1e6, perSignal(vcd), codePerSignal(vcd),
                perSignal(fst), codePerSignal(fst),
                perSignal(fst) / perSignal(vcd), perSignal(small),
                codePerSignal(small), perSignal(small) / perSignal(vcd));
  }
  return 0;
}
