//===- FSTBlockChains.cpp - The chains of one closed FST block ------------===//

#include "fst/FSTBlockChains.h"

#include <cstring>
#include <emmintrin.h>

namespace drovn::ozra::runtime::impl {

namespace {
/// Chains shorter than this are copied as usual.
constexpr size_t StreamedCopyLength = 512;

/// Copies the \p n bytes at \p from to \p to with stores that bypass the
/// caches where it is long: the closed block is read next by another
/// thread, and a block is far larger than the caches, so ordinary stores
/// would first read every line they write and evict the worker's own.
/// Call `_mm_sfence` before another thread reads the copy.
void copyStreaming(uint8_t *to, const uint8_t *from, size_t n) {
  if (n < StreamedCopyLength) {
    std::memcpy(to, from, n);
    return;
  }
  size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
  std::memcpy(to, from, head);
  size_t at = head;
  for (; at + 64 <= n; at += 64) {
    const auto *in = reinterpret_cast<const __m128i *>(from + at);
    auto *out = reinterpret_cast<__m128i *>(to + at);
    __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1),
            c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  std::memcpy(to + at, from + at, n - at);
}
} // namespace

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
    // A chain without a change in the block may have no storage at all.
    if (size_t n = store.chainSize(s)) {
      chainBytes.reserveExtra(n);
      copyStreaming(chainBytes.end(), store.chainOf(s), n);
      chainBytes.commit(n);
    }
    chainEnds[i] = chainBytes.size();
  }
  _mm_sfence();
  storedBytes = store.bytes();
  return true;
}

} // namespace drovn::ozra::runtime::impl
