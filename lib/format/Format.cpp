//===- Format.cpp - The print statements of a model -----------------------===//
//
// Generated code prints by passing a list of format descriptors, one per
// segment of text, followed by the operands of those segments as C variadic
// arguments. The list is walked once into the call's own text, which then
// goes to llvm::outs() whole, untagged and unflushed (see PrintOutput.h), so
// that print statements of several threads never mix.
//
//===----------------------------------------------------------------------===//

#include "drovn/OzraRuntime.h"
#include "format/FormatInteger.h"
#include "support/Messages.h"
#include "support/PrintOutput.h"

#include "llvm/Support/raw_ostream.h"

#include <cstdarg>
#include <cstring>
#include <optional>

using namespace drovn::ozra::runtime::impl;

namespace {

/// Writes the segments of the descriptor list that starts at \p fmt to \p os,
/// taking one operand from \p args for every String, Integer and Char entry.
/// Entries of unknown kinds are skipped and take no operand.
void writeSegments(llvm::raw_ostream &os, const OzraFormatDescriptor *fmt,
                   std::va_list &args) {
  for (;; ++fmt) {
    switch (fmt->kind) {
    case OzraFormatEnd:
      return;
    case OzraFormatString: {
      const char *bytes = va_arg(args, const char *);
      if (uint64_t length = fmt->payload.string.length)
        os.write(bytes, length);
      break;
    }
    case OzraFormatInlineString: {
      const char *text = fmt->payload.text;
      os.write(text, strnlen(text, sizeof(fmt->payload.text)));
      break;
    }
    case OzraFormatInteger: {
      const auto &integer = fmt->payload.integer;
      const uint64_t *words = va_arg(args, const uint64_t *);
      // A negative width is outside the format; it reads no words.
      unsigned bitWidth = integer.bitWidth > 0 ? integer.bitWidth : 0;
      IntegerFormatSpecs specs;
      specs.radix = static_cast<uint8_t>(integer.radix);
      specs.upperCase = integer.upperCase;
      specs.leftJustify = integer.leftJustify;
      specs.paddingChar = integer.paddingChar;
      if (integer.minWidth >= 0)
        specs.width = integer.minWidth;
      specs.isSigned = integer.isSigned;
      // Works on the words in place: no integer object is built, and values
      // of up to 64 bits are written without touching the heap.
      formatIntegerWords(os, words, bitWidth, specs);
      break;
    }
    case OzraFormatChar: {
      int character = va_arg(args, int);
      os << static_cast<char>(static_cast<unsigned char>(character & 0xff));
      break;
    }
    default:
      break;
    }
  }
}

} // namespace

extern "C" OZRA_RUNTIME_EXPORT void
ozraRuntimeIR_format(const OzraFormatDescriptor *fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  // Generated code cannot take an exception; should one come up (memory
  // exhausted while formatting a huge integer), ending the process is all
  // that is left.
  try {
    PrintText text;
    writeSegments(text, fmt, args);
    text.emit();
  } catch (...) {
    fatalError("exception while writing print output");
  }
  va_end(args);
}
