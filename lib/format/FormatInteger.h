//===- FormatInteger.h - Integers of any width as padded text ---*- C++ -*-===//
//
// Turns an integer of arbitrary bit width into digits in radix 2, 8, 10 or
// 16 and writes it padded to a field width. This is what print statements of
// a model use for every integer operand.
//
// How the integer is written is one IntegerFormatSpecs record; the print
// interpreter fills one per descriptor and calls formatIntegerWords on the
// operand's words. drovn::formatInteger is the same for an llvm::APInt,
// with the settings as separate parameters.
//
// Values of up to 64 bits take a path that never touches the heap; wider
// values are converted word-wise (19 decimal digits per division, or plain
// bit extraction for the power-of-two radixes). The output is byte for byte
// what llvm::APInt::toString and the padding rules give; the plain version
// of that, formatIntegerReference, is kept so that tests can compare the two.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FORMAT_FORMATINTEGER_H
#define DROVN_OZRA_FORMAT_FORMATINTEGER_H

#include "llvm/ADT/APInt.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <optional>

namespace drovn {

/// Writes \p value to \p os as the digits of \p radix, padded to a field
/// width: ozra::runtime::impl::formatInteger with the IntegerFormatSpecs
/// made of the other parameters, which say what each of them means.
void formatInteger(llvm::raw_ostream &os, const llvm::APInt &value,
                   unsigned radix, bool upperCase, bool leftJustify,
                   char paddingChar, std::optional<int> width, bool isSigned);

} // namespace drovn

namespace drovn::ozra::runtime::impl {

/// How an integer is written.
///
/// The digits are those of llvm::APInt::toString: a minus sign for a
/// negative value when `isSigned`, then the magnitude without prefix or
/// leading zeros ("0" for zero), letters in upper case when `upperCase`. The
/// field width is `width` when present and not negative, otherwise the
/// default width of the value's bit width and `radix` (see
/// defaultFieldWidth). A shorter digit string is padded: before the digits
/// (and before the minus sign) with `paddingChar`, or after them with spaces
/// when `leftJustify`. A longer one is written whole.
struct IntegerFormatSpecs {
  /// 2, 8, 10, 16 or 36; any other value is taken as 10.
  unsigned radix = 10;
  bool upperCase = false;
  bool leftJustify = false;
  /// The fill before right-justified digits.
  char paddingChar = ' ';
  /// The minimum field width; absent or negative for the default.
  std::optional<int> width;
  /// The bits are a two's-complement number.
  bool isSigned = false;
};

/// Writes \p value to \p os as \p specs say. The stream is never flushed.
void formatInteger(llvm::raw_ostream &os, const llvm::APInt &value,
                   const IntegerFormatSpecs &specs);

/// formatInteger on a value given as its little-endian 64-bit words: the
/// value has \p bitWidth bits, read from the first ceil(\p bitWidth / 64)
/// words of \p words (which must hold at least that many); bits of the last
/// word above \p bitWidth are ignored. No word is read for a width of 0.
/// Widths of up to 64 bits allocate nothing.
void formatIntegerWords(llvm::raw_ostream &os, const uint64_t *words,
                        unsigned bitWidth, const IntegerFormatSpecs &specs);

/// The plain version of formatInteger: llvm::APInt::toString for the digits
/// (with the letter case made right on LLVM versions whose toString only
/// writes upper case), then the padding. Slow for wide values; kept as the
/// reference that the fast paths must agree with.
void formatIntegerReference(llvm::raw_ostream &os, const llvm::APInt &value,
                            const IntegerFormatSpecs &specs);

/// The default field width of a \p bitWidth-bit integer in \p radix: the
/// number of digits of its largest magnitude, plus a column for the sign in
/// decimal when \p isSigned. Radix 2: w; 8: ceil(w / 3); 16: ceil(w / 4); any
/// other: 1 for w <= 1 (plus the sign column for w = 1), else
/// ceil((w - s) * 0.30103) + s with s = 1 when signed.
unsigned defaultFieldWidth(unsigned bitWidth, unsigned radix, bool isSigned);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FORMAT_FORMATINTEGER_H
