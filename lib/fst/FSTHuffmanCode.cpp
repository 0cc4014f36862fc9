//===- FSTHuffmanCode.cpp - Length-limited Huffman codes ------------------===//

#include "fst/FSTHuffmanCode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace drovn::ozra::runtime::impl {

namespace {
/// Every byte with its bits in reverse order.
struct ReversedBytes {
  uint8_t of[256];
  constexpr ReversedBytes() : of() {
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned i = 0; i < 8; ++i)
        of[b] |= uint8_t(((b >> i) & 1) << (7 - i));
  }
};
constexpr ReversedBytes Reversed;

} // namespace

unsigned reverseBits(unsigned code, unsigned length) {
  unsigned r = unsigned(Reversed.of[code & 0xff]) << 8 | Reversed.of[code >> 8];
  return r >> (16 - length);
}

void buildHuffmanCode(const uint32_t *freq, unsigned n, unsigned maxBits,
                      uint8_t *lengths, uint16_t *codes) {
  // The symbols by weight, lightest first, in symbol order among equal
  // weights: two stable counting passes over the weight's bytes (a block's
  // weights are below 2^16), cheaper than a comparison sort of a few
  // hundred symbols.
  std::array<uint32_t, MaxHuffmanSymbols> first, second;
  uint32_t *scratch = first.data(), *order = second.data();
  unsigned used = 0;
  for (unsigned s = 0; s < n; ++s) {
    scratch[used] = s; // kept when used: no branch to mispredict
    used += freq[s] != 0;
  }
  for (unsigned s = 0; used < 2; ++s)
    if (!freq[s])
      scratch[used++] = s;
  auto weight = [&](uint32_t s) { return std::min<uint32_t>(freq[s], 0xffff); };
  uint32_t heaviest = 0;
  for (unsigned i = 0; i < used; ++i)
    heaviest = std::max(heaviest, weight(scratch[i]));
  for (unsigned shift = 0; shift < 16 && heaviest >> shift; shift += 8) {
    unsigned start[257] = {};
    for (unsigned i = 0; i < used; ++i)
      ++start[((weight(scratch[i]) >> shift) & 0xff) + 1];
    for (unsigned b = 1; b < 257; ++b)
      start[b] += start[b - 1];
    for (unsigned i = 0; i < used; ++i)
      order[start[(weight(scratch[i]) >> shift) & 0xff]++] = scratch[i];
    std::swap(order, scratch);
  }
  const uint32_t *sorted = scratch;

  // Optimal lengths in place (Moffat and Katajainen), on the weights in
  // ascending order: A[i] ends as the length of the i-th lightest symbol.
  std::array<uint32_t, MaxHuffmanSymbols> a;
  for (unsigned i = 0; i < used; ++i)
    a[i] = freq[sorted[i]];
  int m = int(used);
  a[0] += a[1];
  int root = 0, leaf = 2;
  for (int next = 1; next < m - 1; ++next) {
    if (leaf >= m || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = uint32_t(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= m || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = uint32_t(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  a[m - 2] = 0;
  for (int next = m - 3; next >= 0; --next)
    a[next] = a[a[next]] + 1;
  int avail = 1, usedNodes = 0, depth = 0;
  root = m - 2;
  int next = m - 1;
  while (avail > 0) {
    while (root >= 0 && int(a[root]) == depth) {
      ++usedNodes;
      --root;
    }
    while (avail > usedNodes) {
      a[next--] = uint32_t(depth);
      --avail;
    }
    avail = 2 * usedNodes;
    ++depth;
    usedNodes = 0;
  }

  // Lengths over the limit are cut to it, and the code made complete
  // again by lengthening the longest codes under it.
  std::array<unsigned, 33> count{};
  for (int i = 0; i < m; ++i)
    ++count[std::min<uint32_t>(a[i], 32)];
  for (unsigned l = maxBits + 1; l <= 32; ++l) {
    count[maxBits] += count[l];
    count[l] = 0;
  }
  uint32_t kraft = 0;
  for (unsigned l = 1; l <= maxBits; ++l)
    kraft += count[l] << (maxBits - l);
  while (kraft > (1u << maxBits)) {
    --count[maxBits];
    for (unsigned l = maxBits - 1; l > 0; --l)
      if (count[l]) {
        --count[l];
        count[l + 1] += 2;
        break;
      }
    --kraft;
  }

  // The lightest symbols take the longest codes.
  std::memset(lengths, 0, n);
  unsigned i = 0;
  for (unsigned l = maxBits; l > 0; --l)
    for (unsigned k = 0; k < count[l]; ++k)
      lengths[sorted[i++]] = uint8_t(l);

  // Canonical codes, in symbol order within each length.
  uint16_t nextCode[17] = {};
  unsigned code = 0;
  for (unsigned l = 1; l <= maxBits; ++l) {
    code = (code + count[l - 1]) << 1;
    nextCode[l] = uint16_t(code);
  }
  for (unsigned s = 0; s < n; ++s)
    if (unsigned l = lengths[s])
      codes[s] = uint16_t(reverseBits(nextCode[l]++, l));
}

} // namespace drovn::ozra::runtime::impl
