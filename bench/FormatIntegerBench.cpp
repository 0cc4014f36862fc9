//===- FormatIntegerBench.cpp - Cost of formatting one integer ------------===//
//
// drovn::formatInteger against snprintf with the same field width for the
// widths that print statements mostly use, and against llvm::APInt::toString
// alone (digits only, no padding) for wide decimal values. Every iteration
// formats one value into a buffer that is emptied first, cycling through a
// set of random values so that the digit count varies.
//
//===----------------------------------------------------------------------===//

#include "format/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <random>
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
      drovn::detail::defaultFieldWidth(bitWidth, radix, false));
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

} // namespace
