//===- BenchTable.cpp - All benchmarks, one table -------------------------===//
//
// ozra-bench [DIR] [--repetitions=N] [--file-mib=N] [--vcd2fst-mib=N]
//
// Runs the two benchmark programs next to it (ozra-bench-runtime for the
// write floor, the end-to-end runs of VCD, FST and SAIF, vcd2fst and the
// model thread; ozra-bench-internal for the encoders alone and integer
// formatting), N repetitions each (default 5), and prints one table of the
// medians. Files are written into DIR (default /dev/shm). Every ratio is
// between numbers of this one run. When vcd2fst is on PATH, it converts the
// VCD file of one run of every shape (of --vcd2fst-mib MiB, by default the
// size of the end-to-end runs, --file-mib), once.
//
//===----------------------------------------------------------------------===//

#include "llvm/Support/JSON.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/// The median of one benchmark: its times in nanoseconds and its counters.
struct Result {
  double realNs = 0;
  double cpuNs = 0;
  // Holds each numeric field of the benchmark's JSON object that collect does not list in
  // NotCounters, under its JSON name.
  std::map<std::string, double> counters;
  double counter(const std::string &name) const {
    // Looks up without inserting. A missing counter reads as 0, the same as a measured zero;
    // figureText and ratioText print both as "-", while a plain printf of the value shows 0.00.
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second;
  }
};

/// Results by run name ("BM_EndToEnd/2/manual_time").
std::map<std::string, Result> results;

/// Runs \p argv and returns its standard output; ends the program if it
/// cannot be run or fails.
std::string runProgram(const std::vector<std::string> &argv) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  // The child either becomes the benchmark or leaves through _exit, so it never returns into the
  // caller's code and never flushes a copy of the parent's stdio buffers.
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output goes into the pipe. Standard error stays inherited, so the benchmark's
    // own messages reach the terminal and do not mix with the JSON.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char *> args;
    // The pointers alias the strings of argv, which stay alive until execv replaces the process
    // image. execv does not modify the strings, which is what allows the const_cast.
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path to the executable. It returns only
    // on failure; the exit code 127 below then reaches the parent through waitpid.
    execv(args[0], args.data());
    std::perror(args[0]);
    _exit(127);
  }
  // The parent has to give up its copy of the write end: while any writer is open, read never
  // reports the end of the output and the loop below would wait forever.
  close(fds[1]);
  std::string out;
  char chunk[65536];
  // The output is drained to its end before waitpid. In the opposite order a child that writes
  // more than the pipe holds would block in write while the parent waits for it to exit.
  for (;;) {
    ssize_t n = read(fds[0], chunk, sizeof(chunk));
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    out.append(chunk, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED is false for a child killed by a signal, so a crash ends the program just as a
  // non-zero exit code does. No table is printed from partial output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ozra-bench: %s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return out;
}

// Converts a time by the time_unit that Google Benchmark writes beside it: 2.5 with "us" becomes
// 2500. "ns" has no case of its own and falls through unchanged, as does a missing unit, which
// stringField turns into "".
double toNs(double value, llvm::StringRef unit) {
  if (unit == "us")
    return value * 1e3;
  if (unit == "ms")
    return value * 1e6;
  if (unit == "s")
    return value * 1e9;
  return value;
}

/// The string \p key of \p object, or "" (LLVM 14 returns llvm::Optional,
/// later releases std::optional).
llvm::StringRef stringField(const llvm::json::Object &object,
                            llvm::StringRef key) {
  // The returned StringRef points into the JSON object and is valid only as long as that object
  // lives; a caller that keeps the text has to copy it, as collect does with str() for the run
  // name.
  if (auto value = object.getString(key))
    return *value;
  return "";
}

/// The number \p key of \p object, or 0.
double numberField(const llvm::json::Object &object, llvm::StringRef key) {
  // getNumber accepts integers as well as floating-point values, so a counter that happens to be
  // written without a fraction is read too.
  if (auto value = object.getNumber(key))
    return *value;
  return 0;
}

/// Takes the medians out of Google Benchmark's JSON output, or the single
/// runs when there was one repetition.
void collect(const std::string &json, const std::string &program) {
  // The parsed document has to outlive the loop below, because the StringRefs taken from its
  // objects point into it.
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(json);
  if (!parsed) {
    std::fprintf(stderr, "ozra-bench: output of %s is not JSON: %s\n",
                 program.c_str(), llvm::toString(parsed.takeError()).c_str());
    std::exit(1);
  }
  // Output without a "benchmarks" array adds nothing to the results. The tables then leave out the
  // rows that depend on them.
  const llvm::json::Array *list =
      parsed->getAsObject() ? parsed->getAsObject()->getArray("benchmarks")
                            : nullptr;
  if (!list)
    return;
  // The numeric fields that Google Benchmark itself writes for a run. Any other number in the
  // object is taken for a counter set by the benchmark, so a new built-in numeric field would show
  // up as a counter until it is added here.
  static const std::set<std::string> NotCounters = {
      "iterations",       "real_time",
      "cpu_time",         "repetitions",
      "repetition_index", "threads",
      "family_index",     "per_family_instance_index"};
  for (const llvm::json::Value &v : *list) {
    const llvm::json::Object *b = v.getAsObject();
    if (!b)
      continue;
    // run_name is the same for the single runs and the aggregates of a benchmark, whereas the
    // "name" field carries a suffix such as "_median". That lets both kinds share one key.
    std::string runName = stringField(*b, "run_name").str();
    llvm::StringRef runType = stringField(*b, "run_type");
    llvm::StringRef aggregate = stringField(*b, "aggregate_name");
    // With two or more repetitions there are also mean and deviation aggregates under the same run
    // name; taking them would overwrite the median.
    bool isMedian = runType == "aggregate" && aggregate == "median";
    bool isSingle = runType == "iteration";
    // A single run counts only while its name has no result yet, so the first one is kept. A
    // median is always accepted and replaces a single run stored earlier.
    if (!isMedian && !(isSingle && !results.count(runName)))
      continue;
    // The optional has to be tested before its value: a field that is absent means no error. A
    // failed benchmark is reported and stores nothing, so its row is missing from the tables while
    // the rest is still printed.
    auto failed = b->getBoolean("error_occurred");
    if (failed && *failed) {
      std::fprintf(stderr, "ozra-bench: %s failed: %s\n", runName.c_str(),
                   stringField(*b, "error_message").str().c_str());
      continue;
    }
    Result r;
    llvm::StringRef unit = stringField(*b, "time_unit");
    r.realNs = toNs(numberField(*b, "real_time"), unit);
    r.cpuNs = toNs(numberField(*b, "cpu_time"), unit);
    // Walks all fields rather than a list of known counters, so a benchmark can add a counter and
    // a table can read it without a change here.
    for (const auto &field : *b)
      if (auto n = field.second.getAsNumber())
        if (!NotCounters.count(field.first.str()))
          r.counters[field.first.str()] = *n;
    results[runName] = r;
  }
}

/// The result whose run name is \p base or \p base followed by "/...".
const Result *find(const std::string &base) {
  // The character after the prefix must be '/' or the end. So "BM_EndToEnd/2/0" finds
  // "BM_EndToEnd/2/0/manual_time", but "BM_EndToEnd" does not find "BM_EndToEndCapacity/0/0". If
  // several names fit, the first in the map's order wins, so callers spell out every argument that
  // matters. The pointer refers into results, which is no longer changed once both programs are
  // collected.
  for (const auto &[name, r] : results)
    if (name.compare(0, base.size(), base) == 0 &&
        (name.size() == base.size() || name[base.size()] == '/'))
      return &r;
  return nullptr;
}

// Comparisons with NaN are false, so a caller that tests a ratio of 0/0 against a limit gets
// "MISSED".
const char *verdict(bool holds) { return holds ? "holds" : "MISSED"; }

// This program does not include BenchCommon.h, so the number of shapes is repeated here and has to
// agree with the one there.
constexpr int NumShapes = 5;
// Indexed by the first argument of the benchmarks, so the order has to be that of StandardShapes:
// index 3, for example, is {100, 1000}, 100 taps of 1000 bits. Reordering one list alone would put
// the figures under wrong labels.
const char *ShapeNames[NumShapes] = {
    "1000 taps x 1 bit", "1000 taps x 8 bits", "1000 taps x 64 bits",
    "100 taps x 1000 bits", "10000 x 8 bits, 1%"};

/// True when an executable named \p name is in a directory of PATH.
bool onPath(const char *name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t begin = 0;
  // The bound is inclusive so that an empty last entry is still looked at: for "/bin:" the second
  // round starts at 5, the length of the string, and yields an empty entry. The round that reaches
  // the end sets begin to the length plus one, which ends the loop.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    // An empty entry of PATH stands for the current directory. An unset PATH is handled as one
    // such entry.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // Directories pass the X_OK test when they can be searched, so the check for a regular file is
    // needed as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    begin = end + 1;
  }
  return false;
}

/// "x.xx" for a ratio that could be taken, "-" otherwise.
std::string ratioText(double numerator, double denominator) {
  // Written as negated comparisons so that NaN is turned away along with zero and negative values.
  // A counter that was not reported reads as 0 and thus ends up as "-" instead of a division by
  // zero.
  if (!(numerator > 0) || !(denominator > 0))
    return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", numerator / denominator);
  return text;
}

/// "x.xx" for a figure that was measured, "-" otherwise.
std::string figureText(double value) {
  if (!(value > 0))
    return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

/// The SAIF rows: its encoder alone beside FST's (from the caches, and
/// evicting after encode as the worker does: the worker's time per record
/// is to be no more than FST's), and end to end beside VCD (the model
/// thread is to pay no more than for VCD).
void printSaifTables(const std::string &dir, const std::string &fileMib) {
  // The third part of a BM_EndToEnd name is the format: 0 for VCD, 1 for FST, 2 for SAIF. Either
  // kind of result is enough to print the section; rows without data are skipped further down.
  if (!find("BM_SAIFEncoderOnly") && !find("BM_EndToEnd/0/2"))
    return;
  std::printf("\nEncoder alone, SAIF beside FST (the same full buffers; SAIF "
              "counting the activity, no file;\nwords from the caches, and "
              "as the worker does: evicting after encode)\n");
  std::printf("  %-22s %9s %9s %9s   %-10s %9s %9s %9s   %-10s\n", "", "caches",
              "ns/rec", "SAIF/", "", "worker", "ns/rec", "SAIF/", "target");
  std::printf("  %-22s %9s %9s %9s   %-10s %9s %9s %9s   %-10s\n", "shape",
              "SAIF", "FST", "FST", "", "SAIF", "FST", "FST", "<= 1.0");
  for (int s = 0; s < NumShapes; ++s) {
    // The evict argument is the last part of the benchmark's name: 0 reads the words from the
    // caches, 1 evicts after encode. A benchmark without a result gives 0, which is printed as
    // "-".
    auto perRecord = [&](const char *format, int evict) {
      const Result *r = find(std::string("BM_") + format + "EncoderOnly/" +
                             std::to_string(s) + "/" + std::to_string(evict));
      return r ? r->counter("ns_per_record") : 0.0;
    };
    double a = perRecord("SAIF", 0), f = perRecord("FST", 0);
    double ae = perRecord("SAIF", 1), fe = perRecord("FST", 1);
    // One of the two SAIF figures is enough for a row. FST may be missing altogether; its columns
    // and ratios then show "-".
    if (!(a > 0) && !(ae > 0))
      continue;
    std::printf("  %-22s %9s %9s %9s   %-10s %9s %9s %9s   %-10s\n",
                ShapeNames[s], figureText(a).c_str(), figureText(f).c_str(),
                ratioText(a, f).c_str(), "", figureText(ae).c_str(),
                figureText(fe).c_str(), ratioText(ae, fe).c_str(),
                fe > 0 ? verdict(ae <= fe) : "-");
  }

  std::printf("\nEnd to end, SAIF beside VCD (the same runs: steps of %s MiB "
              "of VCD; files in %s;\nthe SAIF file written once, at the "
              "deletion)\n",
              fileMib.c_str(), dir.c_str());
  std::printf("  %-22s %9s %9s %6s   %9s %9s %6s  %-10s %12s\n", "", "wall ns/",
              "change", "SAIF/", "model CPU", "ns/chg", "SAIF/", "target",
              "SAIF file");
  std::printf("  %-22s %9s %9s %6s   %9s %9s %6s  %-10s %12s\n", "shape", "VCD",
              "SAIF", "VCD", "VCD", "SAIF", "VCD", "<= 1.05", "bytes");
  for (int s = 0; s < NumShapes; ++s) {
    const Result *v = find("BM_EndToEnd/" + std::to_string(s) + "/0");
    const Result *a = find("BM_EndToEnd/" + std::to_string(s) + "/2");
    // Both runs are required, because the ratios below are divided directly instead of going
    // through ratioText.
    if (!v || !a)
      continue;
    double vWall = v->counter("wall_ns_per_change");
    double aWall = a->counter("wall_ns_per_change");
    double vCpu = v->counter("model_cpu_ns_per_change");
    double aCpu = a->counter("model_cpu_ns_per_change");
    // The verdict concerns the model thread's CPU only; the wall ratio is printed for information.
    // With 2.00 ns for VCD, 2.08 ns for SAIF gives 1.04 and holds, while 2.12 ns gives 1.06 and is
    // missed.
    std::printf("  %-22s %9.2f %9.2f %6.2f   %9.2f %9.2f %6.2f  %-10s %12.0f\n",
                ShapeNames[s], vWall, aWall, aWall / vWall, vCpu, aCpu,
                aCpu / vCpu, verdict(aCpu <= 1.05 * vCpu),
                a->counter("file_bytes"));
  }
}

/// The FST rows: the encoders alone, end to end beside VCD, and the files
/// beside those of vcd2fst.
void printFstTables(const std::string &dir, bool haveVcd2Fst,
                    const std::string &vcd2fstMib, const std::string &fileMib) {
  if (!find("BM_FSTEncoderOnly") && !find("BM_EndToEnd/0/1")) {
    std::printf("\nFST: not built (DROVN_LIBFST_ENABLED=OFF)\n");
    return;
  }
  std::printf(
      "\nEncoder alone, VCD and FST (full 65536-word buffers, no file: VCD "
      "text into memory, FST's\nencode with its blocks going to /dev/null; "
      "words from the caches, and as the worker does:\nVCD evicting while "
      "reading, FST evicting after encode)\n");
  std::printf("  %-22s %12s %9s %12s %9s %9s   %12s %9s %9s\n", "shape",
              "VCD Mrec/s", "ns/rec", "FST Mrec/s", "ns/rec", "FST/VCD",
              "FST worker", "ns/rec", "FST/VCD");
  for (int s = 0; s < NumShapes; ++s) {
    const Result *v = find("BM_EncoderOnly/" + std::to_string(s) + "/0");
    const Result *f = find("BM_FSTEncoderOnly/" + std::to_string(s) + "/0");
    const Result *ve = find("BM_EncoderOnly/" + std::to_string(s) + "/1");
    const Result *fe = find("BM_FSTEncoderOnly/" + std::to_string(s) + "/1");
    // Only the cache figures are required for a row. The evicting pair is optional and is tested
    // on its own after the first columns are printed.
    if (!v || !f)
      continue;
    double vNs = v->counter("ns_per_record"), fNs = f->counter("ns_per_record");
    std::printf("  %-22s %12.1f %9.2f %12.1f %9.2f %9s", ShapeNames[s],
                v->counter("records_per_s") / 1e6, vNs,
                f->counter("records_per_s") / 1e6, fNs,
                ratioText(fNs, vNs).c_str());
    // The line has no newline yet, so the worker columns can be appended to it; the newline after
    // this block ends the row in both cases.
    if (ve && fe) {
      double veNs = ve->counter("ns_per_record");
      double feNs = fe->counter("ns_per_record");
      std::printf("   %12.1f %9.2f %9s", fe->counter("records_per_s") / 1e6,
                  feNs, ratioText(feNs, veNs).c_str());
    }
    std::printf("\n");
  }

  std::printf("\nEnd to end, FST beside VCD (the same runs: steps of %s MiB "
              "of VCD; files in %s)\n",
              fileMib.c_str(), dir.c_str());
  std::printf("  %-22s %9s %9s %6s  %-16s %9s %9s %6s  %-14s %9s %9s\n", "",
              "wall ns/", "change", "FST/", "target", "model CPU", "ns/chg",
              "FST/", "target", "file bytes", "per chg");
  std::printf("  %-22s %9s %9s %6s  %-16s %9s %9s %6s  %-14s %9s %9s\n",
              "shape", "VCD", "FST", "VCD", "", "VCD", "FST", "VCD", "<= 1.05",
              "VCD", "FST");
  for (int s = 0; s < NumShapes; ++s) {
    const Result *v = find("BM_EndToEnd/" + std::to_string(s) + "/0");
    const Result *f = find("BM_EndToEnd/" + std::to_string(s) + "/1");
    if (!v || !f)
      continue;
    double vWall = v->counter("wall_ns_per_change");
    double fWall = f->counter("wall_ns_per_change");
    double vCpu = v->counter("model_cpu_ns_per_change");
    double fCpu = f->counter("model_cpu_ns_per_change");
    double wallRatio = fWall / vWall, cpuRatio = fCpu / vCpu;
    // FST at most as slow as VCD everywhere, and at most half at the wide
    // shapes.
    double wallTarget = s == 2 || s == 3 ? 0.5 : 1.0;
    // The wall target differs from row to row, so it is printed in the row together with its
    // verdict rather than in the heading. For shape 2, 0.45 ns against 1.00 ns for VCD gives "<=
    // 0.5: holds".
    char wallVerdict[32];
    std::snprintf(wallVerdict, sizeof(wallVerdict), "<= %.1f: %s", wallTarget,
                  verdict(wallRatio <= wallTarget));
    std::printf("  %-22s %9.2f %9.2f %6.2f  %-16s %9.2f %9.2f %6.2f  %-14s "
                "%9.3f %9.4f\n",
                ShapeNames[s], vWall, fWall, wallRatio, wallVerdict, vCpu, fCpu,
                cpuRatio, verdict(cpuRatio <= 1.05),
                v->counter("bytes_per_change"), f->counter("bytes_per_change"));
  }

  // This returns from the whole function, so the vcd2fst table has to stay its last part: a table
  // added below would vanish whenever vcd2fst is not used.
  if (!haveVcd2Fst) {
    std::printf("\nvcd2fst: not on PATH (or --vcd2fst-mib=0), its columns "
                "are left out\n");
    return;
  }
  std::printf("\nvcd2fst (its defaults) on the VCD file of one run of %s MiB "
              "of VCD per shape%s, once;\nour FST file of the same run "
              "beside it\n",
              vcd2fstMib.c_str(),
              vcd2fstMib == fileMib ? " (the end-to-end runs)"
                                    : " (smaller than the end-to-end runs)");
  std::printf("  %-22s %12s %12s %13s %12s %10s %8s   %s\n", "shape", "changes",
              "VCD bytes", "vcd2fst ns/chg", "vcd2fst B", "our FST B",
              "ours/it", "target <= 1.02");
  for (int s = 0; s < NumShapes; ++s) {
    const Result *c = find("BM_Vcd2Fst/" + std::to_string(s));
    if (!c)
      continue;
    double theirs = c->counter("vcd2fst_bytes");
    double ours = c->counter("our_fst_bytes");
    // The size target allows 2% more than vcd2fst: beside a file of 1000000 bytes ours may have up
    // to 1020000. The test for theirs > 0 keeps a missing size from passing as 0 <= 0.
    std::printf("  %-22s %12.0f %12.0f %13.2f %12.0f %10.0f %8s   %s\n",
                ShapeNames[s], c->counter("changes"), c->counter("vcd_bytes"),
                c->counter("vcd2fst_ns_per_change"), theirs, ours,
                ratioText(ours, theirs).c_str(),
                verdict(theirs > 0 && ours <= 1.02 * theirs));
  }
}

/// The end-to-end rows of 1000 one-bit taps per trace buffer capacity,
/// with the model thread's CPU per change beside that at 65536 words.
void printCapacityTable(const std::string &dir) {
  constexpr int NumCapacities = 4;
  // The position in this list is the first argument of BM_EndToEndCapacity, so the order has to
  // match the capacities that benchmark registers. The two lists are tied only by index.
  const char *Capacities[NumCapacities] = {"256", "1024", "4096", "65536"};
  // Model thread CPU at most this many times that at 65536 words.
  const double Targets[NumCapacities] = {3.0, 1.5, 0, 0};
  // The smallest capacity in VCD stands for the whole group: without it no row is printed, even if
  // others have results.
  if (!find("BM_EndToEndCapacity/0/0"))
    return;
  std::printf("\nEnd to end by trace buffer capacity (1000 taps x 1 bit; "
              "files in %s; model CPU also as x that at 65536 words)\n",
              dir.c_str());
  std::printf("  %-9s %8s   %-7s %9s %9s %7s %-13s\n", "capacity", "records",
              "format", "wall ns/", "model CPU", "x 65536", "target");
  for (int format = 0; format < 2; ++format) {
    // Index 3 is the entry of 65536 words in Capacities, the base of the "x 65536" column. It has
    // to follow if that list is changed.
    const Result *largest =
        find("BM_EndToEndCapacity/3/" + std::to_string(format));
    // Without the base run this stays 0, which prints the ratio as "-" and leaves the target
    // column empty; the measured figures of the other capacities are still shown.
    double largestCpu =
        largest ? largest->counter("model_cpu_ns_per_change") : 0;
    for (int c = 0; c < NumCapacities; ++c) {
      const Result *r = find("BM_EndToEndCapacity/" + std::to_string(c) + "/" +
                             std::to_string(format));
      if (!r)
        continue;
      double cpu = r->counter("model_cpu_ns_per_change");
      std::string target = "";
      // A target of 0 means that this capacity has none. With 1.20 ns at 65536 words, the limit at
      // 256 words is 3.0 x 1.20 = 3.60 ns.
      if (Targets[c] > 0 && largestCpu > 0) {
        char text[32];
        std::snprintf(text, sizeof(text), "<= %.1fx: %s", Targets[c],
                      verdict(cpu <= Targets[c] * largestCpu));
        target = text;
      }
      std::printf("  %-9s %8.0f   %-7s %9.2f %9.2f %7s %s\n", Capacities[c],
                  r->counter("records_per_buffer"), format ? "FST" : "VCD",
                  r->counter("wall_ns_per_change"), cpu,
                  ratioText(cpu, largestCpu).c_str(), target.c_str());
    }
  }
}

/// The rows of records left out: for each format and shape of up to 64
/// bits, the worker's steady ns per record of everything and of the 10% of
/// the taps that traceScope selects, with the cost of a record left out
/// derived from them by the fraction written; the window's records before
/// it, all left out, timed on their own; the first round of a new trace's
/// selection, which touches its storage; the floors of reading the tap
/// words with the format's eviction, from the caches or memory, and as
/// written by a model thread on another core. Then a buffer after the
/// window.
void printChoiceTable() {
  std::printf("\nRecords left out: the worker's encode into /dev/null, steady "
              "rounds of 20 full buffers (1000 taps; 10%% selected by\n"
              "traceScope=g*0, or a window opening at 90%% of a round); ns "
              "per record left out = (ns/rec - f x all) / (1 - f), f the\n"
              "fraction written; window: its buffers wholly before it; first: "
              "a new trace's first round of the selection; floor: reading\n"
              "the tap words with the format's eviction (VCD as it reads, FST "
              "after), alone and as written by a thread on another core\n");
  std::printf("  %-6s %-20s %7s %8s %8s %-6s %8s %-6s %7s %6s %6s\n", "format",
              "shape", "all", "10% taps", "left out", "<= 1", "window", "<= 1",
              "first", "floor", "model");
  for (const char *format : {"VCD", "FST"}) {
    bool vcd = std::string(format) == "VCD";
    // Stops after the shapes of 1, 8 and 64 bits, the first three of ShapeNames.
    for (int s = 0; s < 3; ++s) {
      std::string base =
          std::string("BM_") + format + "Choice/" + std::to_string(s) + "/";
      const Result *all = find(base + "0");
      const Result *tenth = find(base + "1");
      const Result *window = find(base + "2");
      // The second argument of the floor benchmarks picks how the words are evicted: 1 for VCD,
      // which evicts as it reads, 0 for FST, which does so afterwards.
      std::string floorArgs = std::to_string(s) + (vcd ? "/1" : "/0");
      const Result *floor = find("BM_ReadFloor/" + floorArgs);
      const Result *modelFloor = find("BM_ModelReadFloor/" + floorArgs);
      // The floors are not required: a missing one prints as 0.00, while the three encoder runs
      // are all needed for the row.
      if (!all || !tenth || !window)
        continue;
      double allNs = all->counter("ns_per_record");
      double f = tenth->counter("written_fraction");
      // The measured time is a mix, ns/rec = f x all + (1 - f) x left out, solved here for the
      // last term. With all = 5.00, f = 0.1 and 1.22 measured, a record left out costs (1.22 -
      // 0.50) / 0.9 = 0.80 ns, which holds. The formula needs f below 1, that is, a run that does
      // leave records out.
      double tenthOut = (tenth->counter("ns_per_record") - f * allNs) / (1 - f);
      // Measured directly on buffers that lie wholly before the window, so unlike tenthOut it
      // needs no subtraction.
      double before = window->counter("left_out_ns_per_record");
      std::printf("  %-6s %-20s %7.2f %8.2f %8.2f %-6s %8.2f %-6s %7.2f %6.2f "
                  "%6.2f\n",
                  format, ShapeNames[s], allNs, tenth->counter("ns_per_record"),
                  tenthOut, verdict(tenthOut <= 1.0), before,
                  verdict(before <= 1.0),
                  tenth->counter("first_round_ns_per_record"),
                  floor ? floor->counter("ns_per_record") : 0.0,
                  modelFloor ? modelFloor->counter("ns_per_record") : 0.0);
    }
  }
  for (const char *format : {"VCD", "FST"})
    if (const Result *after = find(std::string("BM_") + format + "AfterWindow"))
      std::printf("  %s after the window: %.3f us per buffer\n", format,
                  after->realNs * 1e-3);
}

/// The end-to-end rows of the choices: wall and model thread CPU per change
/// of the 10% of the taps and of the late window beside tracing all, in
/// the same runs.
void printChoiceEndToEndTable(const std::string &dir) {
  if (!find("BM_EndToEndChoice/0/0/0"))
    return;
  std::printf("\nEnd to end with a choice (files in %s): wall and model "
              "thread CPU ns per change, tracing all, 10%% of the taps\n"
              "(traceScope=g*0) or a window from 90%% of the run; the model "
              "CPU also as x that of all\n",
              dir.c_str());
  std::printf("  %-6s %-20s %8s %8s %8s   %8s %8s %8s   %7s %7s\n", "format",
              "shape", "wall all", "10%", "window", "CPU all", "10%", "window",
              "x all", "x all");
  for (int format = 0; format < 2; ++format) {
    // Only the narrowest and the widest of the shapes of 1000 taps, 1 bit and 64 bits, are listed.
    for (int s : {0, 2}) {
      std::string base = "BM_EndToEndChoice/" + std::to_string(s) + "/" +
                         std::to_string(format) + "/";
      // The last argument is the choice: 0 traces all, 1 a tenth of the taps, 2 the late window.
      // Index 0 is therefore the base of both ratios, and a row needs all three.
      const Result *r[3] = {find(base + "0"), find(base + "1"),
                            find(base + "2")};
      if (!r[0] || !r[1] || !r[2])
        continue;
      double wall[3], cpu[3];
      for (int c = 0; c < 3; ++c) {
        wall[c] = r[c]->counter("wall_ns_per_change");
        cpu[c] = r[c]->counter("model_cpu_ns_per_change");
      }
      std::printf("  %-6s %-20s %8.2f %8.2f %8.2f   %8.2f %8.2f %8.2f   %7s "
                  "%7s\n",
                  format ? "FST" : "VCD", ShapeNames[s], wall[0], wall[1],
                  wall[2], cpu[0], cpu[1], cpu[2],
                  ratioText(cpu[1], cpu[0]).c_str(),
                  ratioText(cpu[2], cpu[0]).c_str());
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = "/dev/shm";
  int repetitions = 5;
  std::string fileMib = "256";
  std::string vcd2fstMib;
  // rfind with position 0 can only match at the start, so it serves as a prefix test. The numbers
  // 14 and 11 are the lengths of the option names including "=", and have to change with them. A
  // word without a leading '-' is the directory, and the last one given wins.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--repetitions=", 0) == 0)
      repetitions = std::max(1, std::atoi(arg.c_str() + 14));
    else if (arg.rfind("--file-mib=", 0) == 0)
      fileMib = arg.substr(11);
    else if (arg.rfind("--vcd2fst-mib=", 0) == 0)
      vcd2fstMib = arg.substr(14);
    else if (!arg.empty() && arg[0] != '-')
      dir = arg;
    else {
      std::fprintf(stderr, "usage: ozra-bench [DIR] [--repetitions=N] "
                           "[--file-mib=N] [--vcd2fst-mib=N]\n");
      return 2;
    }
  }

  char self[PATH_MAX];
  // readlink does not terminate the string, so one byte of the buffer is kept back for the zero
  // written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    std::perror("/proc/self/exe");
    return 1;
  }
  self[n] = 0;
  // The link gives the absolute path of the running executable, so the two benchmark programs are
  // found next to it whatever the current directory is: "/opt/b/ozra-bench" becomes "/opt/b".
  std::string binDir = self;
  binDir.erase(binDir.rfind('/'));

  // Passed to both programs. collect depends on the JSON format. With several repetitions only the
  // aggregates are reported; with one there are none, and collect falls back to the single run.
  std::vector<std::string> common = {
      "--benchmark_format=json",
      "--benchmark_repetitions=" + std::to_string(repetitions),
      "--benchmark_report_aggregates_only=true",
      // The machine's speed drifts; spreading the repetitions of every
      // benchmark over the whole run keeps the ratios fair.
      "--benchmark_enable_random_interleaving=true"};
  std::fprintf(stderr, "ozra-bench: runtime benchmarks (files in %s)...\n",
               dir.c_str());
  // Resolved only after all arguments are read, since --file-mib may come after --vcd2fst-mib or
  // without it.
  if (vcd2fstMib.empty())
    vcd2fstMib = fileMib;
  // atoi gives 0 for text that is not a number, which turns the conversion off like an explicit 0.
  // The same flag decides the size passed to the runtime program and whether printFstTables prints
  // the vcd2fst table.
  bool haveVcd2Fst = onPath("vcd2fst") && std::atoi(vcd2fstMib.c_str()) > 0;
  std::vector<std::string> runtimeArgs = {
      binDir + "/ozra-bench-runtime", "--ozra_dir=" + dir,
      "--ozra_file_mib=" + fileMib,
      "--ozra_vcd2fst_mib=" + (haveVcd2Fst ? vcd2fstMib : std::string("0"))};
  runtimeArgs.insert(runtimeArgs.end(), common.begin(), common.end());
  // runProgram returns only when the program has ended, so the two benchmark programs never run at
  // the same time and do not compete for the machine. Their results go into the same map.
  collect(runProgram(runtimeArgs), runtimeArgs[0]);
  std::fprintf(stderr, "ozra-bench: encoder and formatting benchmarks...\n");
  std::vector<std::string> internalArgs = {binDir + "/ozra-bench-internal"};
  internalArgs.insert(internalArgs.end(), common.begin(), common.end());
  collect(runProgram(internalArgs), internalArgs[0]);

  const Result *floorResult = find("BM_WriteFloor");
  // A floor of 0 means that it was not measured; the ratios below are then set to 0 instead of
  // being divided by it.
  double floor = floorResult ? floorResult->counter("GBps") : 0;

  std::printf("Medians of %d repetitions; files in %s\n\n", repetitions,
              dir.c_str());
  std::printf("Write floor: write(2) of 1 MiB chunks into a new file: "
              "%.2f GB/s\n\n",
              floor);

  std::printf("Encoder only (text of full 65536-word trace buffers, "
              "discarded; words read from the caches, and read from memory\n"
              "while evicted as the worker does)\n");
  std::printf("  %-22s %10s %12s %10s   %-14s %12s %10s\n", "shape",
              "text GB/s", "ns/record", "x floor", "target >= 1.5x",
              "evicting GB/s", "x floor");
  for (int s = 0; s < NumShapes; ++s) {
    const Result *r = find("BM_EncoderOnly/" + std::to_string(s) + "/0");
    if (!r)
      continue;
    double gbps = r->counter("GBps");
    // With 6.0 GB/s of text and a floor of 3.5 GB/s the ratio is 1.71, which meets the target of
    // 1.5.
    double ratio = floor > 0 ? gbps / floor : 0;
    // The target is set for the shapes that record every tap.
    std::printf("  %-22s %10.2f %12.2f %9.2fx   %-14s", ShapeNames[s], gbps,
                r->counter("ns_per_record"), ratio,
                s < 4 ? verdict(ratio >= 1.5) : "-");
    // The evicting run is optional and carries no target; its columns are appended to the row that
    // is still open.
    if (const Result *e = find("BM_EncoderOnly/" + std::to_string(s) + "/1")) {
      double evicting = e->counter("GBps");
      std::printf(" %12.2f %9.2fx", evicting, floor > 0 ? evicting / floor : 0);
    }
    std::printf("\n");
  }

  std::printf("\nEnd to end (load generator, VCD file written into %s)\n",
              dir.c_str());
  std::printf("  %-22s %12s %16s %10s %9s   %s\n", "shape", "wall ns/chg",
              "model CPU ns/chg", "text GB/s", "of floor", "target");
  // Fractions of the write floor for the first four shapes. The sparse shape has no entry, so the
  // test s < 4 below also keeps the index within the array.
  const double Targets[4] = {0.5, 0.7, 0.8, 0.8};
  for (int s = 0; s < NumShapes; ++s) {
    const Result *r = find("BM_EndToEnd/" + std::to_string(s) + "/0");
    if (!r)
      continue;
    double gbps = r->counter("GBps");
    // For shape 1 with 1.50 GB/s and a floor of 2.00 GB/s this is 0.75, printed as 75% and above
    // the 70% asked for.
    double ratio = floor > 0 ? gbps / floor : 0;
    std::printf("  %-22s %12.2f %16.2f %10.2f %9.0f%%", ShapeNames[s],
                r->counter("wall_ns_per_change"),
                r->counter("model_cpu_ns_per_change"), gbps, ratio * 100);
    if (s < 4)
      std::printf("   >= %.0f%%: %s", Targets[s] * 100,
                  verdict(ratio >= Targets[s]));
    std::printf("\n");
  }

  printFstTables(dir, haveVcd2Fst, vcd2fstMib, fileMib);
  printSaifTables(dir, fileMib);
  printCapacityTable(dir);
  printChoiceTable();
  printChoiceEndToEndTable(dir);

  std::printf("\nModel thread, worker running (ns, model thread CPU)\n");
  // Looked up ahead because it serves as a baseline: its cost is subtracted from that of onEval to
  // show what the function itself takes beyond a library call.
  const Result *emptyCall = find("BM_EmptyCall");
  // Judged twice, with and without the cost of the call. At 3.1 ns for onEval and 1.4 ns for the
  // empty function, the first target is missed and the second, on 1.7 ns, holds.
  if (const Result *r = find("BM_OnEvalNoRecords")) {
    std::printf("  %-52s %8.2f   <= 2 ns: %s\n",
                "ozraRuntimeIR_onEval per step, no records between", r->cpuNs,
                verdict(r->cpuNs <= 2.0));
    if (emptyCall) {
      std::printf("  %-52s %8.2f\n",
                  "  an empty function of a library, called alike",
                  emptyCall->cpuNs);
      std::printf("  %-52s %8.2f   <= 2 ns: %s\n", "  onEval beyond that call",
                  r->cpuNs - emptyCall->cpuNs,
                  verdict(r->cpuNs - emptyCall->cpuNs <= 2.0));
    }
  }
  // The two benchmarks differ in the onEval call, so their difference is its cost when there is a
  // record to mark. Both are needed, and noise can make a small difference negative.
  const Result *both = find("BM_RecordAndOnEval");
  const Result *recordOnly = find("BM_RecordOnly");
  if (both && recordOnly) {
    std::printf("  %-52s %8.2f\n", "one 1-bit record + onEval per step",
                both->cpuNs);
    std::printf("  %-52s %8.2f\n", "one 1-bit record per step, no onEval",
                recordOnly->cpuNs);
    double diff = both->cpuNs - recordOnly->cpuNs;
    std::printf("  %-52s %8.2f   <= 2 ns: %s\n",
                "  difference: onEval that appends a step marker", diff,
                verdict(diff <= 2.0));
  }
  if (const Result *r = find("BM_TraceEncoderStep"))
    std::printf("  %-52s %8.2f\n",
                "  of which TraceEncoder::step alone (same steps)", r->cpuNs);
  // Single hand-overs: the mean and the median of their wall times. The
  // target is judged on the median, which a shared machine's stalls of
  // either thread disturb less than the mean.
  if (const Result *r = find("BM_SwapWorkerAwake"))
    std::printf("  %-52s %8.0f   (wall; median %.0f < 300 ns: %s)\n",
                "ozraRuntimeIR_swapTraceBuffer, worker awake", r->realNs,
                r->counter("median_ns"),
                verdict(r->counter("median_ns") < 300));
  // median_ns is a counter of the benchmark, the median over its single hand-overs. It is separate
  // from the median over repetitions that collect selects. No target applies when the worker is
  // parked.
  if (const Result *r = find("BM_SwapWithFreeBuffer"))
    std::printf("  %-52s %8.0f   (wall; median %.0f)\n",
                "ozraRuntimeIR_swapTraceBuffer, worker parked", r->realNs,
                r->counter("median_ns"));

  std::printf("\ndrovn::formatInteger (ns per value)\n");
  std::printf("  %-30s %13s %12s %9s   %s\n", "value", "formatInteger",
              "reference", "speed-up", "target");
  for (const char *radix : {"Decimal", "Hex"}) {
    for (int bits : {8, 32, 64}) {
      // The loop values are spliced into the benchmark names, giving for instance
      // "BM_FormatIntegerHex/32" beside "BM_SnprintfHex/32". The spelling of the radix has to
      // match the registered names.
      const Result *f = find(std::string("BM_FormatInteger") + radix + "/" +
                             std::to_string(bits));
      const Result *p =
          find(std::string("BM_Snprintf") + radix + "/" + std::to_string(bits));
      if (!f || !p)
        continue;
      std::string label = std::to_string(bits) + "-bit " +
                          (radix[0] == 'D' ? "decimal" : "hex") +
                          " vs snprintf";
      // Reference time over our time, so above 1 means that formatInteger is faster: 60 ns against
      // 20 ns gives 3.00x. Only the 64-bit rows carry a target.
      double ratio = p->realNs / f->realNs;
      std::string target =
          bits == 64 ? std::string(">= 1x: ") + verdict(ratio >= 1.0) : "";
      std::printf("  %-30s %13.1f %12.1f %8.2fx   %s\n", label.c_str(),
                  f->realNs, p->realNs, ratio, target.c_str());
    }
  }
  // Wide values are compared with APInt's toString instead of snprintf, which has no conversion
  // for such widths. Only 4096 bits carries a target.
  for (int bits : {1000, 4096}) {
    const Result *f =
        find("BM_FormatIntegerWideDecimal/" + std::to_string(bits));
    const Result *a =
        find("BM_APIntToStringWideDecimal/" + std::to_string(bits));
    if (!f || !a)
      continue;
    std::string label = std::to_string(bits) + "-bit decimal vs toString";
    double ratio = a->realNs / f->realNs;
    std::string target =
        bits == 4096 ? std::string(">= 10x: ") + verdict(ratio >= 10.0) : "";
    std::printf("  %-26s %10.1f %14.1f %8.2fx   %s\n", label.c_str(), f->realNs,
                a->realNs, ratio, target.c_str());
  }
  // The doubled percent signs and the escaped backslash are there so that printf shows the format
  // string literally, as "cycle %0d: count = %d\n".
  if (const Result *r = find("BM_PrintCall"))
    std::printf("\nPrint statement \"cycle %%0d: count = %%d\\n\" through "
                "ozraRuntimeIR_format, one thread: %.1f ns per call\n",
                r->realNs);
  // A missed target changes only the text of the table. The exit status reports whether the
  // benchmarks could be run and read, so a script has to look for "MISSED" itself.
  return 0;
}
