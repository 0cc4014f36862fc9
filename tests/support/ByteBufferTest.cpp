//===- ByteBufferTest.cpp - The byte buffer and its storage ---------------===//
//
// What the writers rely on: reserved room that stays where it is until more
// is asked for, content kept across growth (also into huge pages), storage
// kept when emptied, and the bytes of the encodings it appends.
//
//===----------------------------------------------------------------------===//

#include "support/ByteBuffer.h"
#include "support/LargePages.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace drovn::ozra::runtime::impl;
using namespace ozra_test;

namespace {

TEST(ByteBuffer, ClearKeepsStorage) {
  TextBuffer buffer;
  buffer.reserve(100);
  char *storage = buffer.data();
  std::memcpy(buffer.end(), "#42\n", 4);
  buffer.setEnd(buffer.end() + 4);
  EXPECT_EQ(buffer.size(), 4u);
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  buffer.reserve(50);
  buffer.reserveExtra(100);
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_GE(buffer.capacity(), 100u);
}

TEST(ByteBuffer, GrowthKeepsTheContent) {
  // Small steps, then a jump into huge pages: every byte appended so far
  // must survive each move of the storage.
  ByteBuffer buffer;
  std::vector<uint8_t> expected;
  const size_t steps[] = {1, 3, 300, 5000, 3 * HugePageSize, 17};
  uint8_t next = 0;
  for (size_t n : steps) {
    std::vector<uint8_t> piece(n);
    for (uint8_t &b : piece)
      b = next += 37;
    buffer.append(piece.data(), piece.size());
    expected.insert(expected.end(), piece.begin(), piece.end());
    ASSERT_EQ(buffer.size(), expected.size());
    ASSERT_GE(buffer.capacity(), buffer.size());
    ASSERT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0)
        << "after " << n;
  }
  buffer.truncate(2);
  buffer.commit(1);
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer.data()[2], expected[2]);
}

TEST(ByteBuffer, LargeStorageIsWholeHugePages) {
  struct Case {
    size_t request, size;
  };
  const Case cases[] = {
      {1, 1},
      {HugePageSize - 1, HugePageSize - 1},
      {HugePageSize, HugePageSize},
      {HugePageSize + 1, 2 * HugePageSize},
      {5 * HugePageSize - 7, 5 * HugePageSize},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(largePagesSize(c.request), c.size) << c.request;
    TextBuffer buffer;
    buffer.reserve(c.request);
    EXPECT_EQ(buffer.capacity(), std::max(c.size, ByteBuffer::MinCapacity));
    if (c.size >= HugePageSize) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % HugePageSize, 0u)
          << c.request;
    }
  }
}

TEST(ByteBuffer, EncodingsAppendTheirBytes) {
  ByteBuffer buffer;
  buffer.reserveExtra(64);
  buffer.putByte(0xAB);
  buffer.putULEB128(0);
  buffer.putULEB128(624485);
  buffer.putULEB128(~uint64_t(0));
  buffer.putSLEB128(-123456);
  buffer.putSLEB128(63);
  buffer.putSLEB128(64); // bit 6 of the last group set: one byte more
  buffer.putBigEndian64(0x0102030405060708);
  const std::vector<uint8_t> expected = {
      0xAB, 0x00, 0xE5, 0x8E, 0x26, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xC0, 0xBB, 0x78, 0x3F, 0xC0,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()),
            expected);
}

TEST(ByteBuffer, StorageThatCannotBeHadEndsTheProcess) {
  ChildResult r = runInChild([] {
    TextBuffer buffer;
    buffer.reserve(size_t(1) << 62);
  });
  EXPECT_TRUE(r.aborted) << r.describe();
  // A sanitizer's allocator may say a word of its own first.
  const std::string expected =
      "[OzraRuntime] Internal Error: Out of memory: unable to allocate the "
      "storage of a byte buffer of 4611686018427387904 bytes\n";
  ASSERT_GE(r.err.size(), expected.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected);
}

} // namespace
