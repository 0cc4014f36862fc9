//===- FSTHuffmanCode.h - Length-limited Huffman codes ----------*- C++ -*-===//
//
// The codes of the deflate blocks that FSTDeflater writes: optimal code
// lengths for the weights of a block's symbols, cut to a longest code, and
// the canonical codes of those lengths, as deflate sends them. Only the
// symbols in use are visited after one pass that finds them: they are
// sorted by weight as packed keys (weight and symbol in one word), the
// light ones (weights below 256, nearly all of a short chain's) by a single
// counting pass over the weights that occur, the few heavy ones by
// insertion; the lengths are found in place by the minimum-redundancy
// method of Moffat and Katajainen. For a few hundred symbols this is
// several times cheaper than a heap.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTHUFFMANCODE_H
#define DROVN_OZRA_FST_FSTHUFFMANCODE_H

#include <cstdint>

namespace drovn::ozra::runtime::impl {

/// The most symbols of a code (deflate's literal and length alphabet).
constexpr unsigned MaxHuffmanSymbols = 286;
/// Weights must stay below this: they share a word with their symbol.
constexpr uint32_t MaxHuffmanWeight = 1u << 16;

/// Code lengths, at most \p maxBits (up to 15), of the \p n (up to
/// `MaxHuffmanSymbols`) symbols of \p freq (each below `MaxHuffmanWeight`),
/// and their codes as deflate sends them (bit-reversed); a symbol without
/// a code gets length 0 and its code is left as it was. At least two
/// symbols get a code, so that every code is complete: some inflaters
/// refuse a code of one symbol. Returns the bits the weights take in the
/// code, the sum of weight times length.
uint32_t buildHuffmanCode(const uint32_t *freq, unsigned n, unsigned maxBits,
                          uint8_t *lengths, uint16_t *codes);

/// The \p length low bits of \p code (up to 16) in reverse order.
unsigned reverseBits(unsigned code, unsigned length);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTHUFFMANCODE_H
