//===- FSTBlockChains.cpp - The chains of one closed FST block ------------===//

#include "fst/FSTBlockChains.h"

namespace drovn::ozra::runtime::impl {

bool FSTClosedBlock::takeChains(FSTChainStore &store) {
  const uint32_t signalCount = store.numSignals();
  chainBytes.clear();
  chainBytes.reserveExtra(size_t(store.bytes()));
  chainEnds.resize(signalCount);
  for (uint32_t i = 0; i < signalCount; ++i) {
    FSTChainStore::Signal &s = store.signalOfHandle(i + 1);
    store.storePending(s);
    if (store.writerFailed())
      return false;
    chainBytes.append(store.chainOf(s), store.chainSize(s));
    chainEnds[i] = chainBytes.size();
  }
  storedBytes = store.bytes();
  return true;
}

} // namespace drovn::ozra::runtime::impl
