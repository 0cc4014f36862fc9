//===- FSTAliasBench.cpp - Finding the dynamic aliases of a block ---------===//
//
// The lookup of every chain of a closed block in FSTDynamicAliases, in
// batches as the block writer asks, on one thread: the part of writing a
// block that comes before its chains are compressed. A block of many
// signals holds its chains in storage far larger than the caches, in the
// order in which they first needed it, not in handle order; the chains
// here lie shuffled in one buffer so. Arguments: the signals, the bytes of
// a chain and the number of different chains (the others repeat them, in
// no order: one-bit signals that change together have a few chains
// between them; 0: every chain is different).
//
//===----------------------------------------------------------------------===//

#include "fst/FSTBlockChains.h"
#include "fst/FSTDynamicAliases.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace drovn::ozra::runtime::impl;

void BM_FSTAliasLookup(benchmark::State &state) {
  const uint32_t signals = uint32_t(state.range(0));
  const uint32_t chainBytes = uint32_t(state.range(1));
  const uint32_t patterns = uint32_t(state.range(2));
  std::mt19937_64 random(1);
  // Every chain in a place of its own, the places shuffled.
  std::vector<uint8_t> storage(size_t(signals) * chainBytes);
  std::vector<uint32_t> places(signals);
  std::iota(places.begin(), places.end(), 0);
  std::shuffle(places.begin(), places.end(), random);
  FSTClosedBlock block;
  std::vector<uint32_t> widths(signals, 1);
  for (uint32_t i = 0; i < signals; ++i) {
    uint8_t *chain = storage.data() + size_t(places[i]) * chainBytes;
    uint64_t pattern = patterns ? random() % patterns : i;
    uint64_t x = pattern * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t k = 0; k < chainBytes; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      chain[k] = uint8_t(x);
    }
    block.chainStarts.push_back(chain);
    block.chainSizes.push_back(chainBytes);
  }
  FSTBlockChains chains(block, widths);
  FSTDynamicAliases aliases;
  aliases.start(signals);
  FSTDynamicAliases::Batch batch;
  uint64_t found = 0;
  for (auto _ : state) {
    aliases.startBlock();
    for (uint32_t first = 0; first < signals; first = batch.end) {
      batch.begin = first;
      batch.end = std::min(signals, first + FSTDynamicAliases::Batch::MaxBatch);
      for (uint32_t i = first; i < batch.end; ++i)
        batch.bytes[i - first] = chains.chain(i);
      aliases.findSameChains(chains, batch);
      for (uint32_t k = 0; k < batch.end - first; ++k)
        found += batch.same[k] != 0;
    }
    aliases.releaseMemory();
  }
  benchmark::DoNotOptimize(found);
  state.counters["ns_per_chain"] = benchmark::Counter(
      double(signals) * double(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FSTAliasLookup)
    ->Args({1000000, 12, 4})
    ->Args({1000000, 33, 4})
    ->Args({1000000, 33, 0})
    ->Args({10000, 3000, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace
