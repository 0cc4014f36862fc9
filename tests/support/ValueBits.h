//===- ValueBits.h - Values as bit strings ----------------------*- C++ -*-===//

#ifndef OZRA_TESTS_VALUEBITS_H
#define OZRA_TESTS_VALUEBITS_H

#include <cstdint>
#include <string>

namespace ozra_test {

/// The bits of the \p width -bit value held little-endian from \p value,
/// most significant first, as trace files show them: the layout of trace
/// value words and of model storage on the little-endian hosts the library
/// runs on. Reads the (width + 7) / 8 bytes that hold the bits; the bits
/// above the width in the last of them are ignored.
std::string bitsOf(const void *value, uint32_t width);

} // namespace ozra_test

#endif // OZRA_TESTS_VALUEBITS_H
