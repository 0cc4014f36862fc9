//===- FSTDeflaterBench.cpp - The FST chain deflater on chains of the shapes
//===//
//
// The zlib streams that FST blocks get for their chains when LZ4 is not
// used: FSTDeflater::compress, one coder kept from chain to chain as a
// thread of the compression pool keeps it, on the chains of one block of
// each standard shape (BenchCommon.h). The chains are built as the FST
// encoder lays them out: a byte, the starting value at time index 0, then
// one entry per change, the time index step shifted left (by 2 for one
// bit, with the bit above it; by 1 otherwise) as a varint and then the
// value in whole bytes, most significant first. Every recorded tap adds
// `ValueIncrement` to the first word of its value, as the load generator
// does, and the taps start from `fillStartingValues`. The numbers of
// entries per chain are those of the shapes' blocks in a benchmark run:
// a block of the sparse shape holds some 1 000 changes of each of its
// 10 000 taps, every 100 steps (3.3 KB chains); the 64-bit shape's
// blocks are about 140 changes per tap (1.3 KB, all but incompressible).
//
// Rows per shape: chain bytes per second (bytes_per_second), chains per
// second, and the compressed bytes over the raw ones (ratio); BM_ZlibChains
// gives the same for zlib's own deflate at level 1, for comparison.
//
//===----------------------------------------------------------------------===//

#include "BenchCommon.h"
#include "fst/FSTDeflater.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

using namespace drovn::ozra::runtime::impl;
using namespace ozra_bench;

namespace {

using Bytes = std::vector<uint8_t>;

/// Entries per chain, and chains per iteration (the taps of a block, up to
/// about 2 MB of chains).
struct ChainShape {
  unsigned entries;
  unsigned timeStep;
};
constexpr ChainShape ChainShapes[NumShapes] = {
    {13000, 1}, {7000, 1}, {140, 1}, {890, 1}, {1100, 100}};
constexpr size_t BytesPerIteration = 2 << 20;

void putVarint(Bytes &out, uint64_t v) {
  for (; v >= 0x80; v >>= 7)
    out.push_back(uint8_t(v | 0x80));
  out.push_back(uint8_t(v));
}

/// The value of \p words, \p bits wide, most significant byte first.
void putValue(Bytes &out, const uint64_t *words, unsigned bits) {
  for (unsigned byte = (bits + 7) / 8; byte-- > 0;)
    out.push_back(uint8_t(words[byte / 8] >> (8 * (byte % 8))));
}

std::vector<Bytes> makeChains(unsigned shapeIndex) {
  const TraceShape shape = StandardShapes[shapeIndex];
  const ChainShape chain = ChainShapes[shapeIndex];
  const unsigned words = (shape.bits + 63) / 64;
  std::vector<uint64_t> values(uint64_t(shape.numTaps) * words);
  fillStartingValues(values.data(), values.size());
  std::vector<Bytes> chains;
  size_t total = 0;
  for (unsigned tap = 0; tap < shape.numTaps && total < BytesPerIteration;
       ++tap) {
    uint64_t *value = &values[uint64_t(tap) * words];
    if (shape.bits < 64)
      value[0] &= (uint64_t(1) << shape.bits) - 1;
    Bytes bytes{0};
    for (unsigned e = 0; e <= chain.entries; ++e) {
      uint64_t step = e ? chain.timeStep : 0;
      if (e)
        value[0] += ValueIncrement;
      if (shape.bits == 1) {
        putVarint(bytes, step << 2 | (value[0] & 1) << 1);
        continue;
      }
      putVarint(bytes, step << 1);
      putValue(bytes, value, shape.bits);
    }
    total += bytes.size();
    chains.push_back(std::move(bytes));
  }
  return chains;
}

template <typename Compress>
void timeChains(benchmark::State &state, Compress compress) {
  std::vector<Bytes> chains = makeChains(unsigned(state.range(0)));
  size_t in = 0, out = 0, most = 0;
  for (const Bytes &c : chains) {
    in += c.size();
    most = std::max(most, c.size());
  }
  Bytes stream(compressBound(uLong(most)) + 1024);
  for (auto _ : state) {
    out = 0;
    for (const Bytes &c : chains)
      out += compress(c, stream);
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in));
  state.counters["chains_per_second"] = benchmark::Counter(
      double(state.iterations() * chains.size()), benchmark::Counter::kIsRate);
  state.counters["ratio"] = double(out) / double(in);
  state.counters["stream_bytes"] = double(out);
}

void BM_FSTDeflaterChains(benchmark::State &state) {
  FSTDeflater deflater;
  timeChains(state, [&](const Bytes &c, Bytes &stream) {
    return deflater.compress(c.data(), c.size(), stream.data(), stream.size());
  });
}
BENCHMARK(BM_FSTDeflaterChains)->DenseRange(0, NumShapes - 1);

void BM_ZlibChains(benchmark::State &state) {
  timeChains(state, [&](const Bytes &c, Bytes &stream) {
    uLongf n = uLongf(stream.size());
    compress2(stream.data(), &n, c.data(), uLong(c.size()), 1);
    return size_t(n);
  });
}
BENCHMARK(BM_ZlibChains)->DenseRange(0, NumShapes - 1);

} // namespace
