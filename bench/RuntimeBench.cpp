//===- RuntimeBench.cpp - The library through its C interface -------------===//
//
// Benchmarks that use the shared library as a simulation does:
//  - WriteFloor: write(2) of 1 MiB chunks into a new file, the rate that
//    the file system allows and against which the trace rates are judged;
//  - EndToEnd: the load generator writing a real VCD, FST or SAIF file,
//    per shape;
//  - EndToEndCapacity: the same for 1000 one-bit taps at trace buffer
//    capacities from 256 to 65536 words;
//  - EndToEndChoice: the same for 1000 taps of 1 and of 64 bits tracing
//    everything, 10% of the taps or a window over the last 10% of the run;
//  - Vcd2Fst: GTKWave's vcd2fst converting the VCD file of a run, beside
//    our FST file of the same run, when --ozra_vcd2fst_mib is not 0;
//  - OnEval and Swap: the model thread's own cost per step and per buffer
//    hand-over while a worker runs, awake or parked.
// The files go to the directory given by --ozra_dir (default /dev/shm) and
// are removed after every iteration. Each end-to-end iteration and each
// write floor iteration runs as many steps as make about --ozra_file_mib
// MiB (default 256) of VCD; FST and SAIF runs take the same steps. The
// conversion runs take the steps of --ozra_vcd2fst_mib MiB of VCD.
//
//===----------------------------------------------------------------------===//

#include "LoadGenerator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace ozra_bench;

extern "C" void ozraBenchEmptyStep(uint8_t *modelState);

#ifndef OZRA_BENCH_FST
#define OZRA_BENCH_FST 0
#endif

namespace {

std::string outputDir = "/dev/shm";
uint64_t fileBytes = uint64_t(256) << 20;
uint64_t vcd2fstBytes = 0;

/// A file name in the output directory that no other running benchmark
/// uses.
std::string scratchPath(const char *what) {
  return outputDir + "/ozra-bench-" + what + "-" + std::to_string(getpid());
}

//===----------------------------------------------------------------------===//
// The write floor
//===----------------------------------------------------------------------===//

void BM_WriteFloor(benchmark::State &state) {
  constexpr size_t ChunkSize = size_t(1) << 20;
  // VCD-like text; its pages are touched before the first write.
  std::unique_ptr<char[]> chunk(new char[ChunkSize]);
  for (size_t i = 0; i < ChunkSize; ++i)
    chunk[i] = i % 12 == 11 ? '\n' : char('0' + (i * 7 >> 3) % 2);
  size_t numChunks = std::max<uint64_t>(1, fileBytes / ChunkSize);
  std::string path = scratchPath("floor");
  double totalNs = 0, totalBytes = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      state.SkipWithError(("cannot create " + path).c_str());
      break;
    }
    double start = clockNs(CLOCK_MONOTONIC);
    for (size_t i = 0; i < numChunks; ++i) {
      size_t done = 0;
      while (done < ChunkSize) {
        ssize_t n = ::write(fd, chunk.get() + done, ChunkSize - done);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          state.SkipWithError("write failed");
          break;
        }
        done += size_t(n);
      }
    }
    ::close(fd);
    double ns = clockNs(CLOCK_MONOTONIC) - start;
    ::unlink(path.c_str());
    state.SetIterationTime(ns * 1e-9);
    totalNs += ns;
    totalBytes += double(numChunks * ChunkSize);
  }
  state.counters["GBps"] = totalBytes / totalNs;
}
BENCHMARK(BM_WriteFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

//===----------------------------------------------------------------------===//
// End to end
//===----------------------------------------------------------------------===//

/// Steps of \p model whose VCD text makes about \p bytes.
uint64_t stepsForBytes(const LoadModel &model, uint64_t bytes) {
  return std::max<uint64_t>(1,
                            uint64_t(double(bytes) / model.stepTextLength()));
}

const char *fileSuffix(TraceFormat format) {
  return format == TraceFormat::VCD   ? ".vcd"
         : format == TraceFormat::FST ? ".fst"
                                      : ".saif";
}

/// Runs \p model into a file of \p format for the iterations of \p state,
/// each of \p steps steps, with \p extraArgs added to the runtime
/// arguments, and sets the counters every end-to-end row has.
void runEndToEnd(benchmark::State &state, const LoadModel &model,
                 uint64_t steps, TraceFormat format, const char *what,
                 const std::string &extraArgs = "") {
  std::string path = scratchPath(what) + fileSuffix(format);
  LoadResult total;
  for (auto _ : state) {
    LoadResult r = runLoad(model, path, steps, format, extraArgs);
    ::unlink(path.c_str());
    state.SetIterationTime(r.wallNs * 1e-9);
    total.valueChanges += r.valueChanges;
    total.textBytes += r.textBytes;
    total.fileBytes += r.fileBytes;
    total.wallNs += r.wallNs;
    total.modelCpuNs += r.modelCpuNs;
    total.swaps += r.swaps;
  }
  double changes = double(total.valueChanges);
  state.counters["wall_ns_per_change"] = total.wallNs / changes;
  state.counters["model_cpu_ns_per_change"] = total.modelCpuNs / changes;
  state.counters["GBps"] = double(total.textBytes) / total.wallNs;
  state.counters["bytes_per_change"] = double(total.fileBytes) / changes;
  state.counters["file_bytes"] =
      double(total.fileBytes) / double(state.iterations());
  state.counters["changes_per_run"] =
      double(steps * model.shape().recordsPerStep());
}

/// Arguments: the shape, the format (0 VCD, 1 FST, 2 SAIF).
void BM_EndToEnd(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  const TraceFormat Formats[] = {TraceFormat::VCD, TraceFormat::FST,
                                 TraceFormat::SAIF};
  TraceFormat format = Formats[state.range(1)];
  LoadModel model(shape);
  // The same steps for both formats: the size of the VCD file decides.
  runEndToEnd(state, model, stepsForBytes(model, fileBytes), format, "trace");
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits) + " " + formatKey(format));
}
#if OZRA_BENCH_FST
BENCHMARK(BM_EndToEnd)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2}})
#else
BENCHMARK(BM_EndToEnd)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 2}})
#endif
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// The capacities, in words, of the end-to-end runs per capacity.
constexpr uint64_t Capacities[] = {256, 1024, 4096, 65536};

/// Arguments: the index of the capacity in Capacities, the format (0 VCD,
/// 1 FST). 1000 taps of 1 bit, recorded at every step.
void BM_EndToEndCapacity(benchmark::State &state) {
  uint64_t capacity = Capacities[state.range(0)];
  TraceFormat format = state.range(1) ? TraceFormat::FST : TraceFormat::VCD;
  LoadModel model(StandardShapes[0], capacity);
  runEndToEnd(state, model, stepsForBytes(model, fileBytes), format,
              "capacity");
  state.counters["records_per_buffer"] = double(capacity / 2);
  state.SetLabel(std::to_string(capacity) + " words " + formatKey(format));
}
#if OZRA_BENCH_FST
BENCHMARK(BM_EndToEndCapacity)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
#else
BENCHMARK(BM_EndToEndCapacity)
    ->ArgsProduct({{0, 1, 2, 3}, {0}})
#endif
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// Arguments: the shape, the format (0 VCD, 1 FST), the choice: 0 all, 1
/// the 10% of the taps that traceScope=g*0 selects (every tenth group of
/// ten), 2 a window that opens at 90% of the run. The model thread does the
/// same in all three; the worker leaves out 90% of the records in the last
/// two.
void BM_EndToEndChoice(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  TraceFormat format = state.range(1) ? TraceFormat::FST : TraceFormat::VCD;
  LoadModel model(shape);
  uint64_t steps = stepsForBytes(model, fileBytes);
  // The load generator's step s (from 0) has the time (s + 1) * 1000 fs.
  const std::string choices[] = {"", "traceScope=g*0",
                                 "traceStart=" +
                                     std::to_string(steps * 9 / 10 * 1000)};
  runEndToEnd(state, model, steps, format, "choice", choices[state.range(2)]);
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits) + " " + formatKey(format) + " " +
                 (state.range(2) ? choices[state.range(2)] : "all"));
}
#if OZRA_BENCH_FST
BENCHMARK(BM_EndToEndChoice)
    ->ArgsProduct({{0, 2}, {0, 1}, {0, 1, 2}})
#else
BENCHMARK(BM_EndToEndChoice)
    ->ArgsProduct({{0, 2}, {0}, {0, 1, 2}})
#endif
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

uint64_t fileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

/// Runs vcd2fst from PATH on \p vcd into \p fst with its default settings;
/// its standard output and error are discarded. False when it could not be
/// run or failed.
bool runVcd2Fst(const std::string &vcd, const std::string &fst) {
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execlp("vcd2fst", "vcd2fst", vcd.c_str(), fst.c_str(), (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// vcd2fst on the VCD file of one run, and our FST file of the same run:
/// the conversion's wall time and the sizes of both FST files. Once per
/// shape; the runs that make the files are not timed.
void BM_Vcd2Fst(benchmark::State &state) {
  TraceShape shape = StandardShapes[state.range(0)];
  LoadModel model(shape);
  uint64_t steps = stepsForBytes(model, vcd2fstBytes);
  std::string vcd = scratchPath("convert") + ".vcd";
  std::string converted = scratchPath("converted") + ".fst";
  std::string ours = scratchPath("ours") + ".fst";
  double changes = 0, convertNs = 0;
  uint64_t vcdBytes = 0, convertedBytes = 0, ourBytes = 0;
  for (auto _ : state) {
    LoadResult v = runLoad(model, vcd, steps, TraceFormat::VCD);
    LoadResult f = runLoad(model, ours, steps, TraceFormat::FST);
    double start = clockNs(CLOCK_MONOTONIC);
    bool convertedOk = runVcd2Fst(vcd, converted);
    double ns = clockNs(CLOCK_MONOTONIC) - start;
    uint64_t size = fileSize(converted);
    ::unlink(vcd.c_str());
    ::unlink(ours.c_str());
    ::unlink(converted.c_str());
    ::unlink((converted + ".hier").c_str());
    if (!convertedOk || size == 0) {
      state.SkipWithError("vcd2fst failed");
      break;
    }
    state.SetIterationTime(ns * 1e-9);
    changes += double(v.valueChanges);
    convertNs += ns;
    vcdBytes += v.fileBytes;
    ourBytes += f.fileBytes;
    convertedBytes += size;
  }
  state.counters["vcd2fst_ns_per_change"] = convertNs / changes;
  state.counters["vcd_bytes"] = double(vcdBytes);
  state.counters["vcd2fst_bytes"] = double(convertedBytes);
  state.counters["our_fst_bytes"] = double(ourBytes);
  state.counters["changes"] = changes;
  state.SetLabel(std::to_string(shape.numTaps) + "x" +
                 std::to_string(shape.bits));
}

//===----------------------------------------------------------------------===//
// The model thread alone
//===----------------------------------------------------------------------===//

/// An instance of a one-tap, one-bit model with a running worker.
class SmallTracedInstance {
public:
  explicit SmallTracedInstance(const char *what)
      : model(TraceShape{1, 1}), path(scratchPath(what) + ".vcd") {
    std::string args = "vcd;traceFile=" + path;
    modelState = ozraRuntimeIR_allocInstance(model.info(), args.c_str());
    ozraRuntimeIR_onInitialized(modelState);
    state = reinterpret_cast<OzraState *>(modelState -
                                          OZRA_RUNTIME_STATE_HEADER_SIZE);
  }
  ~SmallTracedInstance() {
    ozraRuntimeIR_deleteInstance(modelState);
    ::unlink(path.c_str());
  }
  /// Appends one record of the tap, handing the buffer over when full.
  void record(uint64_t value) {
    if (state->traceBufferSize + 2 > StandardCapacity)
      swap();
    uint64_t *words = state->traceBuffer + state->traceBufferSize;
    words[0] = 0;
    words[1] = value;
    state->traceBufferSize += 2;
  }
  void swap() {
    state->traceBuffer = ozraRuntimeIR_swapTraceBuffer(modelState);
    state->traceBufferSize = 0;
  }
  void setTime(uint64_t time) { std::memcpy(modelState, &time, 8); }

  LoadModel model;
  std::string path;
  uint8_t *modelState;
  OzraState *state;
};

/// An empty function of another shared library, called as onEval is: what
/// any per-step entry point costs at the least.
void BM_EmptyCall(benchmark::State &state) {
  SmallTracedInstance instance("empty-call");
  uint64_t time = 0;
  for (auto _ : state) {
    instance.setTime(++time);
    ozraBenchEmptyStep(instance.modelState);
  }
}
BENCHMARK(BM_EmptyCall);

/// onEval while nothing is recorded between steps: every step after the
/// first merges into the buffer's last step marker.
void BM_OnEvalNoRecords(benchmark::State &state) {
  SmallTracedInstance instance("oneval");
  instance.record(1);
  uint64_t time = 0;
  for (auto _ : state) {
    instance.setTime(++time);
    ozraRuntimeIR_onEval(instance.modelState);
  }
}
BENCHMARK(BM_OnEvalNoRecords);

/// One 1-bit record and onEval per step: every step appends a marker.
void BM_RecordAndOnEval(benchmark::State &state) {
  SmallTracedInstance instance("record-oneval");
  uint64_t time = 0;
  for (auto _ : state) {
    instance.setTime(++time);
    instance.record(time);
    ozraRuntimeIR_onEval(instance.modelState);
  }
}
BENCHMARK(BM_RecordAndOnEval);

/// The same records without onEval, to tell the record's share apart.
void BM_RecordOnly(benchmark::State &state) {
  SmallTracedInstance instance("record");
  uint64_t time = 0;
  for (auto _ : state) {
    instance.setTime(++time);
    instance.record(time);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecordOnly);

/// The times of single hand-overs: each one the iteration's time, and
/// their median (less disturbed by the other work of a shared machine than
/// the mean) as the counter "median_ns", its tenth percentile as
/// "p10_ns", and the median less what the clock readings take by
/// themselves as "net_median_ns".
class SwapTimes {
public:
  explicit SwapTimes(benchmark::State &state) : state(state) {
    times.reserve(size_t(state.max_iterations));
  }
  ~SwapTimes() {
    if (times.empty())
      return;
    double median = percentile(times, 50);
    // What the two clock readings around a hand-over take by themselves:
    // the median of as many empty intervals, measured here, after the
    // hand-overs, on the same thread.
    std::vector<double> empty;
    empty.reserve(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      double start = clockNs(CLOCK_MONOTONIC);
      empty.push_back(clockNs(CLOCK_MONOTONIC) - start);
    }
    double clock = percentile(empty, 50);
    state.counters["median_ns"] = median;
    state.counters["p10_ns"] = percentile(times, 10);
    state.counters["clock_ns"] = clock;
    state.counters["net_median_ns"] = median - clock;
  }
  void add(double ns) {
    state.SetIterationTime(ns * 1e-9);
    times.push_back(ns);
  }

private:
  /// The \p p-th percentile of \p values, which it reorders.
  static double percentile(std::vector<double> &values, unsigned p) {
    auto at = values.begin() + ptrdiff_t(values.size() * p / 100);
    std::nth_element(values.begin(), at, values.end());
    return *at;
  }

  benchmark::State &state;
  std::vector<double> times;
};

/// One hand-over of a buffer holding one record while free buffers wait
/// in the pool: between two swaps the model pauses long enough for the
/// worker to encode the buffer, return it and park.
void BM_SwapWithFreeBuffer(benchmark::State &state) {
  SmallTracedInstance instance("swap");
  const timespec pause{0, 200000};
  SwapTimes times(state);
  for (auto _ : state) {
    instance.record(1);
    double start = clockNs(CLOCK_MONOTONIC);
    instance.swap();
    times.add(clockNs(CLOCK_MONOTONIC) - start);
    nanosleep(&pause, nullptr);
  }
}
BENCHMARK(BM_SwapWithFreeBuffer)->UseManualTime()->Iterations(2000);

/// The same hand-over to a worker that is awake: the model pauses (without
/// sleeping, which would take longer) only as long as the worker needs to
/// encode the buffer and return it, far shorter than the worker spins.
void BM_SwapWorkerAwake(benchmark::State &state) {
  SmallTracedInstance instance("swap-awake");
  constexpr double PauseNs = 10000;
  SwapTimes times(state);
  for (auto _ : state) {
    instance.record(1);
    double start = clockNs(CLOCK_MONOTONIC);
    instance.swap();
    double end = clockNs(CLOCK_MONOTONIC);
    times.add(end - start);
    while (clockNs(CLOCK_MONOTONIC) - end < PauseNs)
      benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SwapWorkerAwake)->UseManualTime()->Iterations(20000);

/// Takes "--ozra_dir=", "--ozra_file_mib=" and "--ozra_vcd2fst_mib=" out
/// of the arguments.
void parseOwnFlags(int &argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--ozra_dir=", 0) == 0)
      outputDir = arg.substr(11);
    else if (arg.rfind("--ozra_file_mib=", 0) == 0)
      fileBytes = std::strtoull(arg.c_str() + 16, nullptr, 10) << 20;
    else if (arg.rfind("--ozra_vcd2fst_mib=", 0) == 0)
      vcd2fstBytes = std::strtoull(arg.c_str() + 19, nullptr, 10) << 20;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
}

} // namespace

int main(int argc, char **argv) {
  parseOwnFlags(argc, argv);
  benchmark::AddCustomContext("ozra_dir", outputDir);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  // The conversions are slow and their results do not vary: one run of
  // each, only when asked for.
  if (OZRA_BENCH_FST && vcd2fstBytes)
    benchmark::RegisterBenchmark("BM_Vcd2Fst", BM_Vcd2Fst)
        ->DenseRange(0, int(NumShapes) - 1)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
