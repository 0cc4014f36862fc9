//===- FSTBlockChains.cpp - The chains of one closed FST block ------------===//

#include "fst/FSTBlockChains.h"

namespace drovn::ozra::runtime::impl {

bool FSTClosedBlock::takeChains(FSTChainStore &store) {
  const uint32_t signalCount = store.numSignals();
  chainStarts.resize(signalCount);
  chainSizes.resize(signalCount);
  for (uint32_t i = 0; i < signalCount; ++i) {
    FSTChainStore::Signal &s = store.signalOfHandle(i + 1);
    store.storePending(s);
    if (store.writerFailed())
      return false;
    chainStarts[i] = store.chainOf(s);
    chainSizes[i] = uint32_t(store.chainSize(s));
  }
  storedBytes = store.bytes();
  // The chains stay where they are, in storage that is this block's now.
  store.exchangeArena(storage);
  return true;
}

} // namespace drovn::ozra::runtime::impl
