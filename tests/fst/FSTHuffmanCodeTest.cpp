//===- FSTHuffmanCodeTest.cpp - Length-limited Huffman codes --------------===//
//
// The codes of the chain encoder's blocks, for weights that take each path
// of the construction: no symbol, one, two, every one of the 286, only
// light weights, a few and many heavy ones, and weights whose optimal code
// is deeper than the limit. Every code must be complete and canonical, as
// deflate requires, its lengths within the limit, the bits it reports the
// weights' own, and, when the limit does not bind, as short as a Huffman
// code built on a heap.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTHuffmanCode.h"

#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <random>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

using Weights = std::vector<uint32_t>;

struct Case {
  const char *name;
  std::function<Weights()> make;
  unsigned maxBits = 15;
};

Weights randomWeights(unsigned n, uint32_t seed, uint32_t most,
                      unsigned unusedEvery = 0) {
  std::mt19937 rng(seed);
  Weights w(n);
  for (unsigned s = 0; s < n; ++s)
    w[s] = unusedEvery && s % unusedEvery == 0 ? 0 : 1 + rng() % most;
  return w;
}

std::vector<Case> cases() {
  return {
      {"no symbol used", [] { return Weights(30, 0); }},
      {"only symbol 0 used",
       [] {
         Weights w(30, 0);
         w[0] = 9;
         return w;
       }},
      {"only the last symbol used",
       [] {
         Weights w(286, 0);
         w[285] = 1;
         return w;
       }},
      {"two symbols used",
       [] {
         Weights w(19, 0);
         w[3] = 100, w[17] = 1;
         return w;
       }},
      {"three symbols used",
       [] {
         Weights w(19, 0);
         w[2] = 5, w[7] = 5, w[11] = 5;
         return w;
       }},
      {"all 286 used, light", [] { return randomWeights(286, 1, 255); }},
      {"all 286 used, equal", [] { return Weights(286, 57); }},
      {"light with some unused", [] { return randomWeights(286, 2, 40, 3); }},
      {"two heavy among many light",
       [] {
         Weights w = randomWeights(286, 3, 3);
         w[0xc8] = 257, w[1] = 256;
         return w;
       }},
      {"heavy ones of far apart weights before the light ones",
       [] {
         // Heavy symbols first, so that symbol order is not weight order,
         // and weights far enough apart to need codes of different lengths.
         Weights w(286, 0);
         for (unsigned s = 0; s < 20; ++s)
           w[s] = 256u << (s * 7 % 6);
         for (unsigned s = 20; s < 286; ++s)
           w[s] = 128 + s % 128;
         return w;
       }},
      {"many heavy ones, up to a block's most",
       [] {
         Weights w(286, 0);
         for (unsigned s = 0; s < 286; ++s)
           w[s] = 256 + (s * 7919 % 286) * 56;
         return w;
       }},
      {"weights of Fibonacci numbers, past the limit",
       [] {
         Weights w(286, 0);
         uint32_t a = 1, b = 1;
         for (unsigned s = 0; s < 23; ++s) {
           w[s * 11] = a;
           uint32_t c = a + b;
           a = b;
           b = c;
         }
         return w;
       }},
      {"a code-length code past its 7 bits",
       [] {
         Weights w(19, 0);
         uint32_t a = 1, b = 1;
         for (unsigned s = 0; s < 19; ++s) {
           w[s] = a;
           uint32_t c = a + b;
           a = b;
           b = c;
         }
         return w;
       },
       7},
  };
}

/// An optimal code without a limit on its lengths, built on a heap.
struct Optimal {
  /// The sum of the weights of the nodes merged; a single symbol takes
  /// a bit.
  uint64_t bits = 0;
  /// The depth of its deepest leaf.
  unsigned depth = 0;
};

Optimal optimal(const Weights &w) {
  using Node = std::pair<uint64_t, unsigned>; // weight, depth below
  std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
  for (uint32_t x : w)
    if (x)
      heap.push({x, 0});
  if (heap.size() == 1)
    return {heap.top().first, 1};
  Optimal o;
  while (heap.size() > 1) {
    Node a = heap.top();
    heap.pop();
    Node b = heap.top();
    heap.pop();
    o.bits += a.first + b.first;
    heap.push({a.first + b.first, std::max(a.second, b.second) + 1});
  }
  o.depth = heap.empty() ? 0 : heap.top().second;
  return o;
}

TEST(FSTHuffmanCodeTest, CodesAreCompleteCanonicalAndShort) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Weights w = c.make();
    unsigned n = unsigned(w.size());
    std::vector<uint8_t> lengths(n, 0xee);
    std::vector<uint16_t> codes(n);
    uint32_t bits =
        buildHuffmanCode(w.data(), n, c.maxBits, lengths.data(), codes.data());

    uint64_t kraft = 0, weighted = 0;
    unsigned withCode = 0;
    for (unsigned s = 0; s < n; ++s) {
      ASSERT_LE(lengths[s], c.maxBits) << "symbol " << s;
      if (w[s]) {
        ASSERT_GT(lengths[s], 0u) << "used symbol " << s << " has no code";
      }
      if (!lengths[s])
        continue;
      ++withCode;
      kraft += uint64_t(1) << (c.maxBits - lengths[s]);
      weighted += uint64_t(w[s]) * lengths[s];
    }
    EXPECT_GE(withCode, 2u);
    EXPECT_EQ(kraft, uint64_t(1) << c.maxBits) << "the code is not complete";
    EXPECT_EQ(bits, weighted);
    // Within the limit, the optimum is the one without it.
    Optimal best = optimal(w);
    if (best.depth <= c.maxBits) {
      EXPECT_EQ(weighted, best.bits);
    } else {
      EXPECT_GT(weighted, best.bits);
    }

    // Canonical: in order of length, then symbol, each code is the last
    // one plus 1, shifted left by the growth in length; sent bit-reversed.
    unsigned code = 0, lastLength = 0;
    bool first = true;
    for (unsigned l = 1; l <= c.maxBits; ++l)
      for (unsigned s = 0; s < n; ++s) {
        if (lengths[s] != l)
          continue;
        code = first ? 0 : (code + 1) << (l - lastLength);
        first = false;
        lastLength = l;
        unsigned reversed = 0;
        for (unsigned b = 0; b < l; ++b)
          reversed |= ((code >> b) & 1) << (l - 1 - b);
        ASSERT_EQ(codes[s], reversed) << "symbol " << s << ", length " << l;
      }
  }
}

} // namespace
