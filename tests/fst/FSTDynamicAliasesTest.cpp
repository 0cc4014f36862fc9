//===- FSTDynamicAliasesTest.cpp - Chains equal to an earlier one ---------===//
//
// The table of the chains of a block: a chain names the first earlier chain
// of its block with the same bytes and width, whatever the number of
// signals (and so the table's size and the wrap of its probes), with the
// slots of few signals and those of many, and never a chain of a block
// before, whether the table was emptied in place or its memory given back,
// and the same whether the chains are looked up one at a time or in
// batches.
// Whole files with aliases are checked by the writer's tests.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTDynamicAliases.h"
#include "fst/FSTBlockChains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

/// The chains of one block, as the compression thread reads them.
struct Block {
  FSTClosedBlock closed;
  std::vector<uint32_t> widths;
  /// The chains' bytes, where the closed block points: each in storage of
  /// its exact size, so that a read past its end is a fault under ASan.
  std::deque<std::unique_ptr<uint8_t[]>> bytes;

  Block() = default;
  Block(const Block &) = delete;

  void add(const std::string &chain, uint32_t width) {
    const uint8_t *start = nullptr;
    if (!chain.empty()) {
      bytes.emplace_back(new uint8_t[chain.size()]);
      std::memcpy(bytes.back().get(), chain.data(), chain.size());
      start = bytes.back().get();
    }
    closed.chainStarts.push_back(start);
    closed.chainSizes.push_back(uint32_t(chain.size()));
    widths.push_back(width);
  }
  FSTBlockChains chains() const { return FSTBlockChains(closed, widths); }
};

/// What the assembly of a block asks the table, in batches of
/// \p batchSize chains: for each chain in order, the signal it is an alias
/// of + 1, or 0.
std::vector<uint32_t> aliasesOf(FSTDynamicAliases &aliases, const Block &b,
                                uint32_t batchSize = 1) {
  FSTBlockChains chains = b.chains();
  aliases.startBlock();
  std::vector<uint32_t> found;
  FSTDynamicAliases::Batch batch;
  for (uint32_t first = 0; first < chains.numSignals(); first = batch.end) {
    batch.begin = first;
    batch.end = std::min(chains.numSignals(), first + batchSize);
    for (uint32_t i = first; i < batch.end; ++i)
      batch.bytes[i - first] = chains.chain(i);
    aliases.findSameChains(chains, batch);
    found.insert(found.end(), batch.same, batch.same + (batch.end - first));
  }
  return found;
}

/// A chain of \p n bytes that differs from every other of a seed.
std::string chainOf(uint32_t seed, size_t n) {
  std::string chain;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t k = 0; k < n; ++k) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    chain.push_back(char(x));
  }
  return chain;
}

class FSTDynamicAliasesTest : public ::testing::TestWithParam<bool> {};

TEST_P(FSTDynamicAliasesTest, ChainsNameTheFirstEqualChainOfTheirBlock) {
  const bool wideSlots = GetParam();
  // Numbers of signals around the table's smallest size and far beyond it;
  // a few patterns repeated, of lengths on both sides of the key's sample
  // of long chains, and of two widths whose chains never name each other.
  for (uint32_t signals : {1u, 3u, 10u, 11u, 17u, 1000u, 40000u}) {
    SCOPED_TRACE(signals);
    Block b;
    std::map<std::pair<std::string, uint32_t>, uint32_t> first;
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < signals; ++i) {
      // Signals without a chain in the block among them: never named.
      if (i % 13 == 5) {
        b.add("", 1);
        expected.push_back(0);
        continue;
      }
      uint32_t pattern = (i * 7919u) % (signals / 3 + 1);
      std::string chain = chainOf(pattern, pattern % 5 ? 1 + pattern % 60
                                                       : 100 + pattern % 400);
      uint32_t width = 1 + (pattern % 7 == 3) * 63 + (i % 11 == 0);
      b.add(chain, width);
      auto inserted = first.emplace(std::make_pair(chain, width), i + 1);
      expected.push_back(inserted.second ? 0 : inserted.first->second);
    }
    // One chain at a time, and in batches whose ends fall anywhere: the
    // chains of one batch are keyed before any of them is entered.
    for (uint32_t batchSize : {1u, 7u, FSTDynamicAliases::Batch::MaxBatch}) {
      SCOPED_TRACE(batchSize);
      FSTDynamicAliases aliases;
      aliases.start(signals, wideSlots);
      EXPECT_EQ(aliasesOf(aliases, b, batchSize), expected);
      // The same chains in the next block: the same answers, nothing of
      // the block before.
      EXPECT_EQ(aliasesOf(aliases, b, batchSize), expected);
      // And so after the table's memory was given back between blocks.
      aliases.releaseMemory();
      EXPECT_EQ(aliasesOf(aliases, b, batchSize), expected);
    }
  }
}

TEST_P(FSTDynamicAliasesTest, ManyEqualShortChainsNameTheFirst) {
  // One-bit signals that change together: a few chains between many
  // signals, here of every length that is keyed whole, and chains that
  // differ from one of them in a single byte, at every place.
  Block b;
  std::map<std::string, uint32_t> first;
  std::vector<uint32_t> expected;
  const uint32_t signals = 60000;
  for (uint32_t i = 0; i < signals; ++i) {
    size_t length = 1 + (i * 40503u >> 7) % 64;
    std::string chain = chainOf(i % 3, length);
    if (i % 17 == 0)
      chain[(i / 17) % length] ^= 0x10;
    b.add(chain, 1);
    auto inserted = first.emplace(chain, i + 1);
    expected.push_back(inserted.second ? 0 : inserted.first->second);
  }
  FSTDynamicAliases aliases;
  aliases.start(signals, GetParam());
  EXPECT_EQ(aliasesOf(aliases, b, FSTDynamicAliases::Batch::MaxBatch),
            expected);
}

TEST_P(FSTDynamicAliasesTest, NoChainOfTheBlockBeforeIsNamed) {
  FSTDynamicAliases aliases;
  aliases.start(4, GetParam());
  // Giving back a table that no block has made yet leaves nothing amiss.
  aliases.releaseMemory();
  Block before;
  for (const char *chain : {"abc", "def", "ghi", "jkl"})
    before.add(chain, 1);
  EXPECT_EQ(aliasesOf(aliases, before), (std::vector<uint32_t>{0, 0, 0, 0}));
  // Each chain of the next block equals one of the block before at
  // another index, and the last equals the first of its own block.
  Block next;
  for (const char *chain : {"jkl", "abc", "def", "jkl"})
    next.add(chain, 1);
  EXPECT_EQ(aliasesOf(aliases, next), (std::vector<uint32_t>{0, 0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Slots, FSTDynamicAliasesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Wide" : "Narrow";
                         });

} // namespace
