//===- ValueBits.cpp - Values as bit strings ------------------------------===//

#include "ValueBits.h"

// Value words are read byte by byte, which is their layout only here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "trace values are little-endian words");

namespace ozra_test {

std::string bitsOf(const void *value, uint32_t width) {
  const uint8_t *bytes = static_cast<const uint8_t *>(value);
  std::string bits(width, '0');
  for (uint32_t i = 0; i < width; ++i)
    if ((bytes[i / 8] >> (i % 8)) & 1)
      bits[width - 1 - i] = '1';
  return bits;
}

} // namespace ozra_test
