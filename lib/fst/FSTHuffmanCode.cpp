//===- FSTHuffmanCode.cpp - Length-limited Huffman codes ------------------===//

#include "fst/FSTHuffmanCode.h"

#include <algorithm>
#include <cassert>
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

/// A used symbol as a key: its weight above its number, so that keys in
/// ascending order are the symbols by weight, in symbol order among equal
/// weights.
constexpr unsigned SymbolBits = 9;
constexpr uint32_t SymbolMask = (1u << SymbolBits) - 1;
static_assert(MaxHuffmanSymbols <= 1u << SymbolBits);
static_assert(uint64_t(MaxHuffmanWeight) << SymbolBits <= UINT32_MAX);
/// Weights from this on are heavy: a block of n symbols has at most n/256
/// of them.
constexpr uint32_t HeavyWeight = 256;
/// Up to this many heavy keys are sorted by insertion.
constexpr unsigned MaxInsertionSort = 24;

/// Sorts the \p used keys at \p keys, in symbol order, into \p sorted.
void sortKeys(const uint32_t *keys, unsigned used, uint32_t *sorted) {
  // The light keys by one stable counting pass over the weights that
  // occur; the heavy ones, which are all heavier, go after them.
  uint16_t start[HeavyWeight] = {};
  uint32_t heavy[MaxHuffmanSymbols];
  unsigned numHeavy = 0;
  uint32_t heaviestLight = 0;
  for (unsigned i = 0; i < used; ++i) {
    uint32_t weight = keys[i] >> SymbolBits;
    if (weight >= HeavyWeight) {
      heavy[numHeavy++] = keys[i];
      continue;
    }
    ++start[weight];
    heaviestLight = std::max(heaviestLight, weight);
  }
  unsigned sum = 0;
  for (uint32_t w = 0; w <= heaviestLight; ++w) {
    unsigned c = start[w];
    start[w] = uint16_t(sum);
    sum += c;
  }
  if (numHeavy < used)
    for (unsigned i = 0; i < used; ++i) {
      uint32_t weight = keys[i] >> SymbolBits;
      if (weight < HeavyWeight)
        sorted[start[weight]++] = keys[i];
    }
  uint32_t *last = sorted + sum;
  if (numHeavy > MaxInsertionSort) {
    std::copy(heavy, heavy + numHeavy, last);
    std::sort(last, last + numHeavy);
    return;
  }
  for (unsigned k = 0; k < numHeavy; ++k) {
    uint32_t key = heavy[k];
    unsigned j = k;
    for (; j > 0 && last[j - 1] > key; --j)
      last[j] = last[j - 1];
    last[j] = key;
  }
}

/// The number of codes of each length up to \p maxBits for the \p m >= 3
/// weights of \p sorted in ascending order: optimal lengths by the two
/// queues of leaves and of internal nodes (which are made in ascending
/// order of weight), each pick without a branch, ties to the leaf; those
/// over the limit are cut to it.
void countLengths(const uint32_t *sorted, int m, unsigned maxBits,
                  unsigned *count) {
  constexpr uint32_t None = UINT32_MAX;
  uint32_t leaves[MaxHuffmanSymbols + 2];
  for (int i = 0; i < m; ++i)
    leaves[i] = sorted[i] >> SymbolBits;
  leaves[m] = leaves[m + 1] = None;
  // The weight of each internal node, then the node it is a child of
  // (written when it is the queue's head, last when it is taken).
  uint32_t nodes[MaxHuffmanSymbols];
  uint16_t parent[MaxHuffmanSymbols];
  int leaf = 0, node = 0;
  for (int next = 0; next < m - 1; ++next) {
    nodes[next] = None;
    uint32_t sum = 0;
    for (int pick = 0; pick < 2; ++pick) {
      uint32_t fromLeaf = leaves[leaf], fromNode = nodes[node];
      bool takeNode = fromNode < fromLeaf;
      parent[node] = uint16_t(next);
      sum += takeNode ? fromNode : fromLeaf;
      node += takeNode;
      leaf += !takeNode;
    }
    nodes[next] = sum;
  }
  // The depths of the internal nodes, which grow from the root, the last
  // made, to the first; the nodes free at a depth that no internal node
  // takes are leaves. The nodes of a depth are counted in a register: a
  // count in memory would make each node wait for the last one's.
  uint8_t depth[MaxHuffmanSymbols];
  depth[m - 2] = 0;
  unsigned avail = 1, atDepth = 1, d = 0;
  for (int next = m - 3; next >= 0; --next) {
    unsigned nodeDepth = depth[parent[next]] + 1u;
    depth[next] = uint8_t(nodeDepth);
    if (nodeDepth != d) {
      count[std::min(d, maxBits)] += avail - atDepth;
      avail = 2 * atDepth;
      atDepth = 0;
      d = nodeDepth;
    }
    ++atDepth;
  }
  for (; avail; ++d) {
    count[std::min(d, maxBits)] += avail - atDepth;
    avail = 2 * atDepth;
    atDepth = 0;
  }
  // The code is made complete again by lengthening the longest codes
  // under the limit.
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
}
} // namespace

unsigned reverseBits(unsigned code, unsigned length) {
  unsigned r = unsigned(Reversed.of[code & 0xff]) << 8 | Reversed.of[code >> 8];
  return r >> (16 - length);
}

uint32_t buildHuffmanCode(const uint32_t *freq, unsigned n, unsigned maxBits,
                          uint8_t *lengths, uint16_t *codes) {
  assert(n >= 2 && n <= MaxHuffmanSymbols && maxBits <= 15);
  uint32_t keys[MaxHuffmanSymbols];
  unsigned used = 0;
  for (unsigned s = 0; s < n; ++s) {
    assert(freq[s] < MaxHuffmanWeight);
    keys[used] = freq[s] << SymbolBits | s; // kept when used: no branch
    used += freq[s] != 0;
  }
  std::memset(lengths, 0, n);
  if (used <= 2) {
    // Two symbols of one bit each, the lowest unused ones added.
    unsigned pair[2];
    for (unsigned i = 0; i < used; ++i)
      pair[i] = keys[i] & SymbolMask;
    for (unsigned s = 0; used < 2; ++s)
      if (!freq[s])
        pair[used++] = s;
    if (pair[0] > pair[1])
      std::swap(pair[0], pair[1]);
    for (unsigned i = 0; i < 2; ++i) {
      lengths[pair[i]] = 1;
      codes[pair[i]] = uint16_t(i);
    }
    return freq[pair[0]] + freq[pair[1]];
  }

  uint32_t sorted[MaxHuffmanSymbols];
  sortKeys(keys, used, sorted);
  unsigned count[16] = {};
  countLengths(sorted, int(used), maxBits, count);

  // The lightest symbols take the longest codes.
  uint32_t bits = 0;
  const uint32_t *key = sorted;
  for (unsigned l = maxBits; l > 0; --l)
    for (const uint32_t *end = key + count[l]; key < end; ++key) {
      lengths[*key & SymbolMask] = uint8_t(l);
      bits += (*key >> SymbolBits) * l;
    }

  // Canonical codes, in symbol order within each length.
  unsigned nextCode[16];
  unsigned code = 0;
  nextCode[0] = 0;
  for (unsigned l = 1; l <= maxBits; ++l) {
    code = (code + count[l - 1]) << 1;
    nextCode[l] = code;
  }
  for (unsigned i = 0; i < used; ++i) {
    unsigned s = keys[i] & SymbolMask;
    unsigned l = lengths[s];
    codes[s] = uint16_t(reverseBits(nextCode[l]++, l));
  }
  return bits;
}

} // namespace drovn::ozra::runtime::impl
