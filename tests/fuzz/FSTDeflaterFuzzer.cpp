//===- FSTDeflaterFuzzer.cpp - Fuzzing the chain encoder's zlib streams ---===//
//
// Any byte string is a valid input. Its first byte says how many times
// the rest is repeated, each copy with one byte changed, so that inputs
// reach the window's distance and many blocks of symbols, and cuts that
// into up to four pieces, which one encoder, kept from input to input,
// compresses in turn, as it compresses the chains of many blocks: every
// stream must
// be inflated by zlib back to its piece, and the same piece compressed
// again into a space too small by some bytes must give 0 or a stream that
// inflates, never a byte past the space.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTDeflater.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace drovn::ozra::runtime::impl;

namespace {

[[noreturn]] void fail(const char *what, size_t n) {
  std::fprintf(stderr, "chain encoder: %s (piece of %zu bytes)\n", what, n);
  std::abort();
}

/// Inflates \p stream and checks that it gives the \p n bytes at \p piece.
void expectInflatesTo(const std::vector<uint8_t> &stream, const uint8_t *piece,
                      size_t n) {
  std::vector<uint8_t> back(n + 1);
  uLongf backLen = uLongf(back.size());
  if (uncompress(back.data(), &backLen, stream.data(), uLong(stream.size())) !=
      Z_OK)
    fail("zlib does not inflate the stream", n);
  if (backLen != n || !std::equal(piece, piece + n, back.begin()))
    fail("the stream inflates to other bytes", n);
}

/// Compresses \p n bytes at \p piece into exactly \p capacity bytes of
/// their own, so that a write past them is the sanitizer's to see.
size_t compressInto(FSTDeflater &deflater, const uint8_t *piece, size_t n,
                    size_t capacity, std::vector<uint8_t> &stream) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity ? capacity : 1]);
  size_t len = deflater.compress(piece, n, out.get(), capacity);
  if (len > capacity)
    fail("the stream is longer than its space", n);
  stream.assign(out.get(), out.get() + len);
  return len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FSTDeflater deflater;
  if (size == 0)
    return 0;
  unsigned pieces = 1 + (data[0] & 3);
  unsigned shortBy = 1 + ((data[0] >> 2) & 15);
  unsigned repeat = data[0] >> 6;
  std::vector<uint8_t> input(data + 1, data + size);
  if (repeat && !input.empty()) {
    size_t copies = std::min<size_t>(size_t(1) << (3 * repeat + 1),
                                     (size_t(1) << 17) / input.size() + 1);
    size_t body = input.size();
    for (size_t k = 1; k < copies; ++k) {
      input.insert(input.end(), data + 1, data + size);
      input[k * body + k % body] ^= uint8_t(k);
    }
  }
  const uint8_t *p = input.data();
  const uint8_t *end = p + input.size();
  std::vector<uint8_t> stream;
  for (unsigned k = 0; k < pieces && p <= end; ++k) {
    size_t left = size_t(end - p);
    size_t n = k + 1 == pieces ? left : left / (pieces - k);
    // Without stored blocks a stream takes at most 9 bits a byte, plus
    // its header, a block header per 16 384 symbols and the check.
    size_t ample = n + n / 8 + 64 * (n / 16384 + 1) + 1024;
    size_t len = compressInto(deflater, p, n, ample, stream);
    if (len == 0)
      fail("no stream in ample space", n);
    expectInflatesTo(stream, p, n);
    if (len > shortBy &&
        compressInto(deflater, p, n, len - shortBy, stream) != 0)
      expectInflatesTo(stream, p, n);
    p += n;
  }
  return 0;
}
