//===- FSTDeflaterTest.cpp - zlib streams of FST chains -------------------===//
//
// The chain encoder's streams are read back by zlib's inflate, byte for
// byte, for the inputs that take its rarer paths: nothing, a byte, runs
// that only the longest matches and the farthest distance cover, several
// blocks, weights skewed enough to pass the longest code, every symbol of
// the literal and length code in one block, random bytes that do not
// compress, and repeats after random stretches long enough for the match
// finder to step over bytes, and a check sum over several of its
// reductions of the largest bytes; no stream is longer than zlib's fastest
// level makes it, by more than a percent. The stream of an input does not
// depend on what the encoder compressed before, and one that does not fit gives
// 0.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTDeflater.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <random>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
  const char *name;
  std::function<Bytes()> make;
  /// The most bytes its stream may take, when it must shrink; 0: any.
  size_t mostStreamBytes = 0;
};

Bytes randomBytes(size_t n, uint32_t seed, unsigned alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes bytes(n);
  for (uint8_t &b : bytes)
    b = uint8_t(rng() % alphabet);
  return bytes;
}

std::vector<Input> inputs() {
  return {
      {"empty", [] { return Bytes(); }},
      {"one byte", [] { return Bytes{42}; }},
      {"three bytes",
       [] {
         return Bytes{1, 2, 3};
       }},
      {"one value repeated", [] { return Bytes(100000, 7); }, 1000},
      {"a chain of times and values",
       [] {
         Bytes chain;
         for (unsigned k = 0; k < 1111; ++k)
           chain.insert(chain.end(), {0xc8, 0x01, uint8_t(k * 21)});
         return chain;
       },
       1000},
      {"a random block repeated at the farthest distance",
       [] {
         Bytes block = randomBytes(32768, 1);
         Bytes twice = block;
         twice.insert(twice.end(), block.begin(), block.end());
         twice.insert(twice.end(), block.begin(), block.begin() + 1000);
         return twice;
       },
       // The block once, its repetition in matches.
       34000},
      {"a random block repeated just out of the window",
       [] {
         Bytes bytes = randomBytes(32769, 2);
         bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + 500);
         return bytes;
       }},
      {"many blocks of few symbols", [] { return randomBytes(200000, 3, 3); }},
      {"weights past the longest code",
       [] {
         // Weights of Fibonacci numbers make the optimal code deeper than
         // deflate allows.
         Bytes bytes;
         uint32_t a = 1, b = 1;
         for (unsigned s = 0; s < 24; ++s) {
           bytes.insert(bytes.end(), a, uint8_t(s * 10));
           uint32_t c = a + b;
           a = b;
           b = c;
         }
         // Shuffled, so that the symbols are literals, not long matches.
         std::mt19937 rng(4);
         std::shuffle(bytes.begin(), bytes.end(), rng);
         return bytes;
       }},
      {"random bytes", [] { return randomBytes(70000, 5); }},
      {"random bytes, then short repeats of them",
       [] {
         // Repeats of 3 to 300 bytes at varied distances, after misses
         // of varied lengths: matches extended back over bytes stepped
         // over, and cut to the longest length.
         Bytes bytes = randomBytes(3000, 8);
         std::mt19937 rng(9);
         while (bytes.size() < 60000) {
           Bytes gap = randomBytes(rng() % 700, rng());
           bytes.insert(bytes.end(), gap.begin(), gap.end());
           size_t length = 3 + rng() % 298;
           size_t from = bytes.size() - 3000 + rng() % 2000;
           for (size_t k = 0; k < length; ++k)
             bytes.push_back(bytes[from + k]);
         }
         return bytes;
       }},
      {"every byte value and every match length",
       [] {
         // All 286 literal and length symbols in one block.
         Bytes bytes(256);
         for (unsigned b = 0; b < 256; ++b)
           bytes[b] = uint8_t(b * 167);
         for (unsigned length = 3; length <= 258; ++length) {
           Bytes unique = randomBytes(4, length);
           bytes.insert(bytes.end(), unique.begin(), unique.end());
           // The first bytes again, up to one that differs.
           Bytes again(bytes.begin(), bytes.begin() + length);
           bytes.insert(bytes.end(), again.begin(), again.end());
           bytes.push_back(uint8_t(bytes[length] ^ 0x55));
         }
         return bytes;
       }},
      {"bytes of all ones past a check sum's reduction",
       [] { return Bytes(5552 * 3 + 17, 0xff); }, 200},
  };
}

Bytes inflated(const Bytes &stream, size_t n) {
  Bytes out(n + 1);
  uLongf length = uLongf(out.size());
  EXPECT_EQ(
      uncompress(out.data(), &length, stream.data(), uLong(stream.size())),
      Z_OK);
  out.resize(length);
  return out;
}

Bytes deflated(FSTDeflater &deflater, const Bytes &input) {
  Bytes stream(input.size() + input.size() / 8 + 64);
  size_t n = deflater.compress(input.data(), input.size(), stream.data(),
                               stream.size());
  stream.resize(n);
  return stream;
}

TEST(FSTDeflaterTest, StreamsInflateToTheirInput) {
  FSTDeflater deflater;
  for (const Input &input : inputs()) {
    SCOPED_TRACE(input.name);
    Bytes bytes = input.make();
    Bytes stream = deflated(deflater, bytes);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(inflated(stream, bytes.size()), bytes);
  }
}

TEST(FSTDeflaterTest, RepetitiveInputsShrink) {
  FSTDeflater deflater;
  for (const Input &input : inputs()) {
    if (!input.mostStreamBytes)
      continue;
    SCOPED_TRACE(input.name);
    EXPECT_LE(deflated(deflater, input.make()).size(), input.mostStreamBytes);
  }
}

TEST(FSTDeflaterTest, StreamsAreAsShortAsZlibsFastest) {
  FSTDeflater deflater;
  for (const Input &input : inputs()) {
    SCOPED_TRACE(input.name);
    Bytes bytes = input.make();
    Bytes zlibStream(compressBound(uLong(bytes.size())));
    uLongf zlibLength = uLongf(zlibStream.size());
    ASSERT_EQ(compress2(zlibStream.data(), &zlibLength, bytes.data(),
                        uLong(bytes.size()), 1),
              Z_OK);
    EXPECT_LE(deflated(deflater, bytes).size(), zlibLength + zlibLength / 100);
  }
}

TEST(FSTDeflaterTest, StreamsDependOnTheInputAlone) {
  // Each input compressed by a fresh encoder, then by one that compressed
  // every input before it, in both orders.
  std::vector<Input> all = inputs();
  std::vector<Bytes> fresh;
  for (const Input &input : all) {
    FSTDeflater deflater;
    fresh.push_back(deflated(deflater, input.make()));
  }
  FSTDeflater forward, backward;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(deflated(forward, all[i].make()), fresh[i]);
  }
  for (size_t i = all.size(); i-- > 0;) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(deflated(backward, all[i].make()), fresh[i]);
  }
}

TEST(FSTDeflaterTest, AStreamThatDoesNotFitGivesZero) {
  FSTDeflater deflater;
  Bytes bytes = randomBytes(5000, 6);
  Bytes stream = deflated(deflater, bytes);
  ASSERT_FALSE(stream.empty());
  for (size_t capacity : {size_t(0), size_t(1), size_t(7), stream.size() - 1}) {
    SCOPED_TRACE(capacity);
    Bytes out(capacity + 16, 0xee);
    EXPECT_EQ(
        deflater.compress(bytes.data(), bytes.size(), out.data(), capacity),
        0u);
    // Nothing past the capacity is written.
    for (size_t k = capacity; k < out.size(); ++k)
      ASSERT_EQ(out[k], 0xee);
  }
  EXPECT_EQ(deflated(deflater, bytes), stream);
}

} // namespace
