//===- FormatIntegerBench.cpp - Cost of formatting one integer ------------===//
//
// drovn::formatInteger against snprintf with the same field width for the
// widths that print statements mostly use, and against llvm::APInt::toString
// alone (digits only, no padding) for wide decimal values. Every iteration
// formats one value into a buffer that is emptied first, cycling through a
// set of random values so that the digit count varies. A whole print call,
// as the sample model makes it, is measured through the C entry point.
//
//===----------------------------------------------------------------------===//

#include "drovn/OzraRuntime.h"
#include "format/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t NumValues = 1024;

/// Random values of \p bitWidth bits, with a spread of magnitudes: the top
/// bits are cleared by a random amount.
std::vector<llvm::APInt> randomValues(unsigned bitWidth) {
  std::mt19937_64 rng(bitWidth);
  std::vector<llvm::APInt> values;
  values.reserve(NumValues);
  unsigned numWords = (bitWidth + 63) / 64;
  std::vector<uint64_t> words(numWords);
  for (size_t i = 0; i < NumValues; ++i) {
    for (uint64_t &w : words)
      w = rng();
    llvm::APInt value(bitWidth, words);
    values.push_back(value.lshr(rng() % (bitWidth / 2 + 1)));
  }
  return values;
}

/// formatInteger with the default width of the type.
void formatIntegerSmall(benchmark::State &state, unsigned radix) {
  unsigned bitWidth = static_cast<unsigned>(state.range(0));
  std::vector<llvm::APInt> values = randomValues(bitWidth);
  llvm::SmallString<256> buffer;
  llvm::raw_svector_ostream os(buffer);
  size_t i = 0;
  for (auto _ : state) {
    buffer.clear();
    drovn::formatInteger(os, values[i++ % NumValues], radix, false, false, ' ',
                         std::nullopt, false);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

/// snprintf with the field width that formatInteger uses by default.
void snprintfSmall(benchmark::State &state, const char *format,
                   unsigned radix) {
  unsigned bitWidth = static_cast<unsigned>(state.range(0));
  std::vector<llvm::APInt> apValues = randomValues(bitWidth);
  std::vector<unsigned long long> values;
  for (const llvm::APInt &v : apValues)
    values.push_back(v.getZExtValue());
  int width = static_cast<int>(
      drovn::ozra::runtime::impl::defaultFieldWidth(bitWidth, radix, false));
  char buffer[256];
  size_t i = 0;
  for (auto _ : state) {
    int n = std::snprintf(buffer, sizeof(buffer), format, width,
                          values[i++ % NumValues]);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FormatIntegerDecimal(benchmark::State &state) {
  formatIntegerSmall(state, 10);
}
void BM_SnprintfDecimal(benchmark::State &state) {
  snprintfSmall(state, "%*llu", 10);
}
void BM_FormatIntegerHex(benchmark::State &state) {
  formatIntegerSmall(state, 16);
}
void BM_SnprintfHex(benchmark::State &state) {
  snprintfSmall(state, "%*llx", 16);
}

BENCHMARK(BM_FormatIntegerDecimal)->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(BM_SnprintfDecimal)->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(BM_FormatIntegerHex)->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(BM_SnprintfHex)->Arg(8)->Arg(32)->Arg(64);

/// Wide values: the whole of formatInteger, default width included.
void BM_FormatIntegerWideDecimal(benchmark::State &state) {
  unsigned bitWidth = static_cast<unsigned>(state.range(0));
  std::vector<llvm::APInt> values = randomValues(bitWidth);
  llvm::SmallString<8192> buffer;
  llvm::raw_svector_ostream os(buffer);
  size_t i = 0;
  for (auto _ : state) {
    buffer.clear();
    drovn::formatInteger(os, values[i++ % NumValues], 10, false, false, ' ',
                         std::nullopt, false);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

/// Wide values: only the digits, as llvm::APInt::toString makes them.
void BM_APIntToStringWideDecimal(benchmark::State &state) {
  unsigned bitWidth = static_cast<unsigned>(state.range(0));
  std::vector<llvm::APInt> values = randomValues(bitWidth);
  llvm::SmallString<8192> buffer;
  size_t i = 0;
  for (auto _ : state) {
    buffer.clear();
    values[i++ % NumValues].toString(buffer, 10, false, false);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FormatIntegerWideDecimal)->Arg(1000)->Arg(4096);
BENCHMARK(BM_APIntToStringWideDecimal)->Arg(1000)->Arg(4096);

/// One print statement of the sample model, "cycle %0d: count = %d\n" with
/// a 64-bit and an 8-bit operand, through ozraRuntimeIR_format. Standard
/// output goes to /dev/null while the loop runs (the benchmark's own report
/// goes to standard output too), so the cost is that of the call and of
/// llvm::outs() writing into the null device when its buffer is full.
void BM_PrintCall(benchmark::State &state) {
  OzraFormatDescriptor fmt[6] = {};
  fmt[0].kind = OzraFormatInlineString;
  std::strcpy(fmt[0].payload.text, "cycle ");
  fmt[1].kind = OzraFormatInteger;
  fmt[1].payload.integer = {64, 0, 10, ' ', false, false, false, {}};
  fmt[2].kind = OzraFormatInlineString;
  std::strcpy(fmt[2].payload.text, ": count = ");
  fmt[3].kind = OzraFormatInteger;
  fmt[3].payload.integer = {8, -1, 10, ' ', false, false, false, {}};
  fmt[4].kind = OzraFormatChar;
  fmt[5].kind = OzraFormatEnd;

  std::fflush(stdout);
  int savedOut = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  if (savedOut < 0 || null < 0) {
    state.SkipWithError("cannot redirect standard output");
    return;
  }
  dup2(null, STDOUT_FILENO);
  close(null);
  uint64_t cycle = 1000;
  for (auto _ : state) {
    uint64_t count = cycle & 0xff;
    ozraRuntimeIR_format(fmt, &cycle, &count, '\n');
    cycle += 100;
  }
  llvm::outs().flush();
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PrintCall);

} // namespace
