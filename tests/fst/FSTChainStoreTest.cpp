//===- FSTChainStoreTest.cpp - The chains' storage follows the block ------===//
//
// The chain store takes storage for what the chains of a block hold, not a
// share per signal: entries that fit in a signal's state take none, a block
// takes about what its chains hold, and all of it comes back when the block
// has been written. The bytes of the chains themselves are checked by the
// writer's and the worker loop's tests, through whole files.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTChainStore.h"
#include "fst/FSTBlockChains.h"

#include <gtest/gtest.h>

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
