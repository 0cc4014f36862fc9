//===- FSTHuffmanCode.h - Length-limited Huffman codes ----------*- C++ -*-===//
//
// The codes of the deflate blocks that FSTDeflater writes: optimal code
// lengths for the weights of a block's symbols, cut to a longest code, and
// the canonical codes of those lengths, as deflate sends them. The symbols
// are sorted by two counting passes over the weights (a block's weights
// stay below 2^16) and the lengths found in place by the minimum-redundancy
// method of Moffat and Katajainen: for a few hundred symbols, several times
// cheaper than a heap.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTHUFFMANCODE_H
#define DROVN_OZRA_FST_FSTHUFFMANCODE_H

#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// The most symbols of a code (deflate's literal and length alphabet).
constexpr unsigned MaxHuffmanSymbols = 286;

/// Code lengths, at most \p maxBits (up to 15), of the \p n (up to
/// `MaxHuffmanSymbols`) symbols of \p freq, and their codes as deflate
/// sends them (bit-reversed). At least two symbols get a code, so that
/// every code is complete: some inflaters refuse a code of one symbol.
void buildHuffmanCode(const uint32_t *freq, unsigned n, unsigned maxBits,
                      uint8_t *lengths, uint16_t *codes);

/// The \p length low bits of \p code (up to 16) in reverse order.
unsigned reverseBits(unsigned code, unsigned length);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTHUFFMANCODE_H
