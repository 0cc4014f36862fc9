//===- FSTChainStoreTest.cpp - The chains' storage follows the block ------===//
//
// The chain store takes storage for what the chains of a block hold, not a
// share per signal: entries that fit in a signal's state take none, a block
// takes about what its chains hold, and all of it comes back when the block
// has been written. The bytes of the chains are checked here against entries
// encoded one at a time, wherever the gathering of entries in words puts
// them, and by the writer's and the worker loop's tests, through whole files.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTChainStore.h"
#include "fst/FSTBlockChains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

/// Gives signal \p handle of \p store the value \p value at time index
/// \p index, as the writer does.
void setValue(FSTChainStore &store, uint32_t handle, uint64_t value,
              uint32_t index) {
  FSTChainStore::Signal &s = store.signalOfHandle(handle);
  uint64_t bytes = 0;
  if (store.appendNarrowValue(s, value, index, bytes))
    store.addBytes(bytes);
  else
    store.setValueSlow(s, &value, index);
}

/// The chain entry of a change of a signal of \p width bits (up to 64) to
/// \p value after \p delta time indices, encoded on its own: the varint of
/// the delta (with the bit folded in for one bit), then the bits, most
/// significant first.
std::vector<uint8_t> entryOf(uint32_t width, uint64_t delta, uint64_t value) {
  std::vector<uint8_t> bytes;
  uint64_t code = width == 1 ? (delta << 2) | ((value & 1) << 1) : delta << 1;
  do {
    bytes.push_back(uint8_t((code & 0x7f) | (code > 0x7f ? 0x80 : 0)));
    code >>= 7;
  } while (code);
  if (width == 1)
    return bytes;
  uint64_t aligned = value << (64 - width);
  for (uint32_t i = 0; i < (width + 7) / 8; ++i)
    bytes.push_back(uint8_t(aligned >> (56 - 8 * i)));
  return bytes;
}

/// Entries of one to nine bytes come into a signal's gathering at every
/// offset of its words and of a store's worth, with index deltas of one,
/// two and three varint bytes, values that stay (no entry) among them, and
/// a block's end after any number of them: the chain holds them all, in
/// order, as encoded one at a time.
TEST(ChainEntries, GatheredInWordsAsEncodedOneAtATime) {
  struct DeltaCase {
    const char *name;
    std::vector<uint32_t> deltas;
  };
  const DeltaCase deltaCases[] = {
      {"every index", {1}},
      {"one- and two-byte deltas", {1, 31, 32, 1, 63, 64, 2, 100}},
      {"long deltas among short ones", {1, 1, 4095, 4096, 1, 70000, 3}},
  };
  for (uint32_t width :
       {1u, 2u, 7u, 8u, 9u, 16u, 24u, 48u, 55u, 56u, 57u, 64u}) {
    for (const DeltaCase &dc : deltaCases) {
      for (uint32_t changes : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 70u, 200u}) {
        SCOPED_TRACE(std::to_string(width) + " bits, " + dc.name + ", " +
                     std::to_string(changes) + " values");
        bool failed = false;
        FSTChainStore store(failed);
        store.start({width}, uint64_t(32) << 20, 0);
        std::vector<uint8_t> expected;
        uint64_t mask = ~uint64_t(0) >> (64 - width);
        uint64_t last = 0;
        uint32_t index = 0, lastIndex = 0;
        for (uint32_t i = 0; i < changes; ++i) {
          index += dc.deltas[i % dc.deltas.size()];
          // Every fifth value repeats the one before; the others change,
          // with bits above the width that the store ignores.
          uint64_t value = i % 5 == 4 && i ? last : i * 0x9e3779b97f4a7c15u;
          if (i == 0 || (value & mask) != (last & mask)) {
            std::vector<uint8_t> entry =
                entryOf(width, index - lastIndex, value & mask);
            expected.insert(expected.end(), entry.begin(), entry.end());
            lastIndex = index;
          }
          last = value;
          setValue(store, 1, value, index);
        }
        EXPECT_EQ(store.bytes(), expected.size());
        FSTChainStore::Signal &s = store.signalOfHandle(1);
        store.storePending(s);
        std::vector<uint8_t> chain(store.chainOf(s),
                                   store.chainOf(s) + store.chainSize(s));
        EXPECT_EQ(chain, expected);
        EXPECT_FALSE(failed);
        if (HasFailure())
          return;
      }
    }
  }
}

/// Many one-bit signals of which every tenth changes at every step.
class SparseChanges : public ::testing::Test {
protected:
  static constexpr uint32_t Signals = 20000;
  static constexpr uint32_t Active = Signals / 10;
  static constexpr uint32_t Steps = 40;

  SparseChanges() {
    store.start(std::vector<uint32_t>(Signals, 1), uint64_t(32) << 20, 0);
  }

  void setValue(uint32_t handle, uint64_t value, uint32_t index) {
    ::setValue(store, handle, value, index);
  }
  /// Every active signal toggles at time indices 1 to `Steps`.
  void toggleActive() {
    for (uint32_t index = 1; index <= Steps; ++index)
      for (uint32_t h = 1; h <= Signals; h += Signals / Active)
        setValue(h, index & 1, index);
  }
  /// What the end of a block does: every chain's gathered entries stored.
  void storeAll() {
    for (uint32_t h = 1; h <= Signals; ++h)
      store.storePending(store.signalOfHandle(h));
  }

  bool failed = false;
  FSTChainStore store{failed};
};

TEST_F(SparseChanges, StorageFollowsWhatTheChainsHold) {
  // A first value is one byte, which every state gathers: no storage.
  for (uint32_t h = 1; h <= Signals; ++h)
    setValue(h, 0, 0);
  EXPECT_EQ(store.bytes(), Signals);
  EXPECT_EQ(store.storageUsed(), 0u);

  // The active chains take storage as they grow, the others none.
  toggleActive();
  EXPECT_EQ(store.bytes(), Signals + uint64_t(Active) * Steps);
  EXPECT_GT(store.storageUsed(), 0u);
  EXPECT_LE(store.storageUsed(), 2 * store.bytes());
  storeAll();
  EXPECT_LE(store.storageUsed(), 2 * store.bytes());
  for (uint32_t h = 1; h <= Signals; ++h)
    ASSERT_EQ(store.chainSize(store.signalOfHandle(h)),
              (h - 1) % (Signals / Active) ? 1u : 1u + Steps)
        << "handle " << h;

  // The block written, everything comes back.
  store.reset();
  EXPECT_EQ(store.bytes(), 0u);
  EXPECT_EQ(store.storageUsed(), 0u);

  // A block like the one before gives each chain what it held then and a
  // little more: nothing for the signals that do not change.
  toggleActive();
  storeAll();
  EXPECT_EQ(store.bytes(), uint64_t(Active) * Steps);
  EXPECT_GT(store.storageUsed(), store.bytes());
  EXPECT_LE(store.storageUsed(), store.bytes() + store.bytes() / 4);
  EXPECT_FALSE(failed);
}

/// A chain keeps, from block to block, what it held in the block before:
/// one that held something and holds more now doubles its storage from
/// there, one that first changes in a late block, or again after a block
/// without a change, starts small, and a block without a change takes no
/// storage at all.
TEST(ChainStorage, EachBlockStartsFromWhatTheChainHeldInTheBlockBefore) {
  bool failed = false;
  FSTChainStore store(failed);
  // Few signals in large blocks: a share of a block that a chain without
  // a measure grows to at once is far more than any chain here holds.
  constexpr uint32_t Signals = 4;
  store.start(std::vector<uint32_t>(Signals, 1), uint64_t(32) << 20, 0);
  // A block in which signal h toggles toggles[h - 1] times, one byte each;
  // returns the storage it took once its chains were complete.
  auto block = [&](std::vector<uint32_t> toggles) {
    for (uint32_t index = 1; index <= 1000; ++index)
      for (uint32_t h = 1; h <= Signals; ++h)
        if (index <= toggles[h - 1])
          setValue(store, h, index & 1, index);
    for (uint32_t h = 1; h <= Signals; ++h) {
      FSTChainStore::Signal &s = store.signalOfHandle(h);
      store.storePending(s);
      EXPECT_EQ(store.chainSize(s), toggles[h - 1]) << "handle " << h;
    }
    size_t used = store.storageUsed();
    store.reset();
    return used;
  };
  for (uint32_t h = 1; h <= Signals; ++h)
    setValue(store, h, 0, 0);
  for (uint32_t h = 1; h <= Signals; ++h)
    store.storePending(store.signalOfHandle(h));
  store.reset();

  // Signal 1 holds 200 bytes, then 900: from its measure it doubles
  // (226, 452, 904 bytes), where one without a measure would take a share
  // of the block.
  size_t first = block({200, 0, 0, 0});
  EXPECT_GE(first, 200u);
  EXPECT_LT(first, 1024u);
  size_t grown = block({900, 0, 0, 0});
  EXPECT_GE(grown, 900u);
  EXPECT_LT(grown, 4096u);
  // No change at all: no storage.
  EXPECT_EQ(block({0, 0, 0, 0}), 0u);
  // Signal 1 without a measure now, signals 2 to 4 changing for the first
  // time: each starts with at most two gathered stores.
  size_t late = block({40, 40, 50, 64});
  EXPECT_GE(late, 40u + 40 + 50 + 64);
  EXPECT_LE(late, 4 * 2 * size_t(FSTChainStore::GatherBytes));
  EXPECT_FALSE(failed);
}

/// A closed block takes the storage of its chains with it: they keep their
/// bytes while the store fills the next block, block after block, and the
/// memory given back once a block is written is used again.
TEST_F(SparseChanges, ClosedBlockKeepsItsChainsWhileTheNextFills) {
  for (uint32_t h = 1; h <= Signals; ++h)
    setValue(h, 0, 0);
  FSTClosedBlock closed;
  for (int block = 0; block < 4; ++block) {
    SCOPED_TRACE(block);
    toggleActive();
    ASSERT_TRUE(closed.takeChains(store));
    std::vector<std::vector<uint8_t>> taken;
    std::vector<uint32_t> widths(Signals, 1);
    FSTBlockChains chains(closed, widths);
    for (uint32_t i = 0; i < Signals; ++i)
      taken.emplace_back(chains.chain(i).begin(), chains.chain(i).end());
    EXPECT_EQ(closed.storedBytes, store.bytes());
    store.reset();
    // The next block's values, other than those taken.
    for (uint32_t index = 1; index <= 2 * Steps; ++index)
      for (uint32_t h = 1; h <= Signals; h += 3)
        setValue(h, (index + h) & 1, index);
    storeAll();
    for (uint32_t i = 0; i < Signals; ++i)
      ASSERT_TRUE(chains.chain(i) == llvm::ArrayRef<uint8_t>(taken[i]))
          << "signal index " << i;
    closed.releaseChains();
    store.reset();
  }
  EXPECT_FALSE(failed);
}

} // namespace
