//===- Quantities.h - Times and sizes as users write them -------*- C++ -*-===//
//
// Readers of the quantities that users give in the runtime argument string:
// a simulation time such as "1.5us" and a file size such as "512M". Both are
// a decimal number (digits, optionally a point and more digits) followed by
// an optional unit, with nothing before or after. A value that is not such a
// number, has a unit this reader does not know, or does not fit in 64 bits
// is no value at all: the caller warns and ignores it.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SUPPORT_QUANTITIES_H
#define DROVN_OZRA_SUPPORT_QUANTITIES_H

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <optional>

namespace drovn::ozra::runtime::impl {

/// The time \p text names, in femtoseconds (the trace's unit). Units: "fs",
/// "ps", "ns", "us", "ms" and "s"; none means fs. A time that is not a whole
/// number of femtoseconds ("0.5fs") is no value.
std::optional<uint64_t> parseTimeFemtoseconds(llvm::StringRef text);

/// The size \p text names, in bytes. Units: "K", "M" and "G" (powers of
/// 1024), "kB", "MB" and "GB" (powers of 1000); none means bytes. A fraction
/// of a byte is dropped ("1.5" is one byte).
std::optional<uint64_t> parseByteSize(llvm::StringRef text);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SUPPORT_QUANTITIES_H
