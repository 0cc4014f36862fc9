//===- FSTWriterTest.cpp - FST files read back by GTKWave's tools ---------===//
//
// The primitive encodings against plain reference code, then whole files:
// the small example trace checked field by field and through fst2vcd,
// random traces of every shape compared value by value with what was fed
// in, a file cut short in the middle of a block, and outputs that fail.
//
//===----------------------------------------------------------------------===//

#include "fst/FSTWriter.h"
#include "fst/FSTArena.h"
#include "fst/FSTEncoding.h"
#include "support/ByteBuffer.h"

#include "ChildProcess.h"
#include "FSTTestSupport.h"
#include "ValueBits.h"

#include <gtest/gtest.h>

#include <zlib.h>
#if OZRA_HAVE_LZ4
#include <lz4.h>
#endif

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

using namespace drovn::ozra::runtime::impl;
using namespace fst_test;
using namespace ozra_test;

// Under a sanitizer an allocation that cannot be satisfied must return
// null, as the C library's does, instead of ending the test.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using Bytes = std::vector<uint8_t>;

//===----------------------------------------------------------------------===//
// Primitive encodings
//===----------------------------------------------------------------------===//

TEST(FSTEncodingTest, Varints) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case unsignedCases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {0xffffffffull, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {~0ull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case &c : unsignedCases) {
    uint8_t out[fst::MaxVarintLength + 1] = {};
    size_t n = fst::putUVarint(out, c.value);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value;
    EXPECT_EQ(fst::uvarintLength(c.value), c.bytes.size()) << c.value;
  }
  struct SignedCase {
    int64_t value;
    Bytes bytes;
  };
  const SignedCase signedCases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0xc0, 0x00}},
      {65, {0xc1, 0x00}},
      {-1, {0x7f}},
      {-64, {0x40}},
      {-65, {0xbf, 0x7f}},
      {127, {0xff, 0x00}},
      {INT64_MIN, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}},
  };
  for (const SignedCase &c : signedCases) {
    uint8_t out[fst::MaxVarintLength + 1] = {};
    size_t n = fst::putSVarint(out, c.value);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value;
  }
}

/// Bit by bit: position p counted from the most significant bit goes to
/// bit 7 - p % 8 of byte p / 8.
Bytes packReference(const uint64_t *words, uint32_t width) {
  Bytes out((width + 7) / 8, 0);
  for (uint32_t p = 0; p < width; ++p) {
    uint32_t i = width - 1 - p;
    if ((words[i / 64] >> (i % 64)) & 1)
      out[p / 8] |= uint8_t(1u << (7 - p % 8));
  }
  return out;
}

TEST(FSTEncodingTest, PackedBitsMatchBitByBitPacking) {
  std::mt19937_64 rng(7);
  for (uint32_t width :
       {1u, 2u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
    for (int round = 0; round < 50; ++round) {
      // Every word random, the bits above the width included: they must
      // not show.
      uint64_t words[17];
      for (uint64_t &w : words)
        w = rng();
      if (round == 0)
        std::fill(std::begin(words), std::end(words), ~0ull);
      Bytes expected = packReference(words, width);
      Bytes wide(expected.size() + 8, 0xee);
      fst::packWide(words, width, wide.data());
      EXPECT_EQ(Bytes(wide.begin(), wide.begin() + long(expected.size())),
                expected)
          << "width " << width;
      // Nothing written past the packed bytes.
      EXPECT_EQ(wide[expected.size()], 0xee) << "width " << width;
      if (width >= 2 && width <= 64) {
        uint8_t small[8];
        // The writer's packing up to 64 bits: the value shifted to the
        // top of a word, stored big-endian.
        fst::putBigEndian64(small, (words[0] & fst::lowBitsMask(width))
                                       << (64 - width));
        EXPECT_EQ(Bytes(small, small + expected.size()), expected)
            << "width " << width;
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Helpers for whole files
//===----------------------------------------------------------------------===//

/// A trace file of its own and the FST output into it.
struct FileOutput {
  TraceFile traceFile{"FST"};
  FSTFileOutput output{traceFile};

  bool open(const std::string &path) { return traceFile.open(path); }
  /// Closes the file; false when a write or the close failed.
  bool close() {
    traceFile.close();
    return !traceFile.failed();
  }
  operator FSTOutput &() { return output; }
};

/// Runs fst2vcd on \p path and parses what it prints; fails the test when
/// either goes wrong.
bool readBack(const std::string &path, VCDFile &parsed) {
  std::string error = readWithFst2vcd(path, parsed);
  EXPECT_EQ(error, "");
  return error.empty();
}

Bytes inflateZlib(const uint8_t *data, size_t n, size_t expected) {
  Bytes out(expected);
  uLongf length = uLongf(expected);
  if (uncompress(out.data(), &length, data, uLong(n)) != Z_OK)
    return {};
  out.resize(length);
  return out;
}

Bytes inflateGzip(const uint8_t *data, size_t n, size_t expected) {
  Bytes out(expected + 1);
  z_stream s = {};
  if (inflateInit2(&s, 15 + 16) != Z_OK)
    return {};
  s.next_in = const_cast<Bytef *>(data);
  s.avail_in = uInt(n);
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  int result = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return result == Z_STREAM_END ? out : Bytes();
}

/// The uncompressed records of a hierarchy block.
Bytes hierarchyRecords(const Block &block) {
  if (block.payload.size() < 8)
    return {};
  size_t length = llvm::support::endian::read64be(block.payload.data());
  const uint8_t *data = block.payload.data() + 8;
  size_t n = block.payload.size() - 8;
  if (block.tag == 4)
    return inflateGzip(data, n, length);
#if OZRA_HAVE_LZ4
  if (block.tag == 6) {
    Bytes out(length);
    int got = LZ4_decompress_safe(reinterpret_cast<const char *>(data),
                                  reinterpret_cast<char *>(out.data()), int(n),
                                  int(length));
    return got == int(length) ? out : Bytes();
  }
#endif
  return {};
}

uint64_t u64At(const Bytes &bytes, size_t at) {
  return llvm::support::endian::read64be(bytes.data() + at);
}

//===----------------------------------------------------------------------===//
// The small example: M.clk, M.count (alias M.dbg.count_copy), M.dbg.wide
//===----------------------------------------------------------------------===//

/// Writes the example trace (times 0, 10, 20, 30) through \p out; with
/// \p twoStepBlocks a block is closed after the values of 10 and of 20.
bool writeExample(FSTOutput &out, FSTWriter::Options options,
                  bool twoStepBlocks) {
  FSTWriter w;
  w.pushScope("M");
  uint32_t clk = w.addSignal("clk", 1);
  uint32_t count = w.addSignal("count", 8);
  w.pushScope("dbg");
  w.addAlias("count_copy", count);
  uint32_t wide = w.addSignal("wide", 100);
  w.popScope();
  w.popScope();
  EXPECT_EQ(clk, 1u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(wide, 3u);
  if (!w.begin(out, "fstwrite.py", -15, options))
    return false;
  // Garbage above the width everywhere.
  const uint64_t zero[2] = {0xfffffffffffffffeull, 0xfffffff000000000ull};
  const uint64_t one[1] = {0xff};
  const uint64_t x5a[1] = {0xabcd005a};
  const uint64_t x5b[1] = {0x5b | (1ull << 63)};
  const uint64_t big[2] = {3, (1ull << 35) | (0xfull << 36)};
  const uint64_t wideZero[2] = {0, 0xfull << 36};
  w.setValue(clk, zero);
  w.setValue(count, x5a);
  w.setValue(wide, big);
  w.advanceTime(10);
  w.setValue(clk, one);
  w.setValue(count, x5b);
  if (twoStepBlocks)
    (void)w.flushBlock(); // a failure shows in finish
  w.advanceTime(20);
  w.setValue(clk, zero);
  if (twoStepBlocks)
    (void)w.flushBlock(); // a failure shows in finish
  w.advanceTime(30);
  w.setValue(clk, one);
  w.setValue(wide, wideZero);
  return w.finish(30);
}

const History ExampleClk = {{0, "0"}, {10, "1"}, {20, "0"}, {30, "1"}};
const History ExampleCount = {{0, "01011010"}, {10, "01011011"}};
const History ExampleWide = {{0, "1" + std::string(97, '0') + "11"},
                             {30, std::string(100, '0')}};

void expectExampleValues(const VCDFile &parsed) {
  EXPECT_EQ(parsed.version, "fstwrite.py");
  EXPECT_EQ(parsed.timescale, "1fs");
  ASSERT_EQ(parsed.vars.size(), 4u);
  EXPECT_EQ(parsed.vars.at("M.dbg.wide").width, 100u);
  EXPECT_EQ(parsed.vars.at("M.count").code,
            parsed.vars.at("M.dbg.count_copy").code);
  EXPECT_EQ(parsed.historyOf("M.clk"), ExampleClk);
  EXPECT_EQ(parsed.historyOf("M.count"), ExampleCount);
  EXPECT_EQ(parsed.historyOf("M.dbg.count_copy"), ExampleCount);
  EXPECT_EQ(parsed.historyOf("M.dbg.wide"), ExampleWide);
  ASSERT_FALSE(parsed.times().empty());
  EXPECT_EQ(parsed.times().back(), 30u);
}

TEST(FSTExampleTest, FieldsOfTheSingleBlockFile) {
  MemoryOutput out;
  FSTWriter::Options options;
  options.compression = FSTChainCompression::None;
  ASSERT_TRUE(writeExample(out, options, false));
  EXPECT_EQ(out.badPatches, 0u);
  bool truncated;
  std::vector<Block> blocks = splitBlocks(out.bytes, &truncated);
  EXPECT_FALSE(truncated);
  ASSERT_EQ(blocks.size(), 4u);

  // Header: times and counts.
  const Bytes &header = blocks[0].payload;
  EXPECT_EQ(blocks[0].tag, 0);
  ASSERT_EQ(header.size(), 321u);
  EXPECT_EQ(u64At(header, 0), 0u);  // start time
  EXPECT_EQ(u64At(header, 8), 30u); // end time
  EXPECT_EQ(Bytes(header.begin() + 16, header.begin() + 24),
            (Bytes{0x69, 0x57, 0x14, 0x8b, 0x0a, 0xbf, 0x05, 0x40}));
  EXPECT_EQ(u64At(header, 32), 2u); // scopes
  EXPECT_EQ(u64At(header, 40), 4u); // vars
  EXPECT_EQ(u64At(header, 48), 3u); // max handle
  EXPECT_EQ(u64At(header, 56), 1u); // blocks
  EXPECT_EQ(header[64], 0xf1);      // 1 fs
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&header[65])),
            "fstwrite.py");

  // Hierarchy records.
  EXPECT_EQ(blocks[1].tag, FSTWriter::hasLZ4() ? 6 : 4);
  const Bytes records = {
      0xfe, 0x00, 'M',  0x00, 0x00, 0x10, 0x00, 'c',  'l',  'k',  0x00, 0x01,
      0x00, 0x10, 0x00, 'c',  'o',  'u',  'n',  't',  0x00, 0x08, 0x00, 0xfe,
      0x00, 'd',  'b',  'g',  0x00, 0x00, 0x10, 0x00, 'c',  'o',  'u',  'n',
      't',  '_',  'c',  'o',  'p',  'y',  0x00, 0x08, 0x02, 0x10, 0x00, 'w',
      'i',  'd',  'e',  0x00, 0x64, 0x00, 0xff, 0xff};
  EXPECT_EQ(hierarchyRecords(blocks[1]), records);

  // Geometry: widths 1, 8, 100, raw.
  EXPECT_EQ(blocks[2].tag, 3);
  EXPECT_EQ(blocks[2].payload,
            (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 1, 8, 100}));

  // The value-change block: times, memory, frame of 109 x.
  EXPECT_EQ(blocks[3].tag, 8);
  const Bytes &vc = blocks[3].payload;
  EXPECT_EQ(u64At(vc, 0), 0u);
  EXPECT_EQ(u64At(vc, 8), 30u);
  EXPECT_EQ(u64At(vc, 16), 36u);
  ASSERT_EQ(vc[24], 109);
  ASSERT_EQ(vc[26], 3);
  size_t frameStored = vc[25];
  Bytes frame = frameStored == 109
                    ? Bytes(vc.begin() + 27, vc.begin() + 27 + 109)
                    : inflateZlib(&vc[27], frameStored, 109);
  EXPECT_EQ(frame, Bytes(109, 'x'));
  // From the max handle on, every byte is fixed: raw chains, the signed
  // index, a raw time table.
  Bytes tail(vc.begin() + 27 + long(frameStored), vc.end());
  Bytes expectedTail = {0x03, 0x5a,
                        // handle 1: 0, 1, 0, 1
                        0x00, 0x00, 0x06, 0x04, 0x06,
                        // handle 2: 0x5a, 0x5b
                        0x00, 0x00, 0x5a, 0x02, 0x5b,
                        // handle 3: 2^99 + 3, then 0 at index 3
                        0x00, 0x00, 0x80};
  expectedTail.insert(expectedTail.end(), 11, 0);
  expectedTail.push_back(0x30);
  expectedTail.push_back(0x06);
  expectedTail.insert(expectedTail.end(), 13, 0);
  for (uint8_t b : {0x03, 0x0b, 0x0b, 0, 0, 0, 0, 0, 0, 0, 3, 0x00, 0x0a,
                    0x0a, 0x0a, 0,    0, 0, 0, 0, 0, 0, 4, 0, 0,    0,
                    0,    0,    0,    0, 4, 0, 0, 0, 0, 0, 0, 0,    4})
    expectedTail.push_back(b);
  EXPECT_EQ(tail, expectedTail);
}

TEST(FSTExampleTest, ReadBackByFst2vcd) {
  struct Case {
    const char *name;
    FSTChainCompression compression;
    bool twoStepBlocks;
  };
  const Case cases[] = {
      {"raw, one block", FSTChainCompression::None, false},
      {"LZ4, one block", FSTChainCompression::LZ4, false},
      {"zlib, one block", FSTChainCompression::Zlib, false},
      {"raw, blocks of two steps", FSTChainCompression::None, true},
      {"zlib, blocks of two steps", FSTChainCompression::Zlib, true},
  };
  ozra_test::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("example.fst");
    FileOutput file;
    ASSERT_TRUE(file.open(path));
    FSTWriter::Options options;
    options.compression = c.compression;
    ASSERT_TRUE(writeExample(file, options, c.twoStepBlocks));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(checkStructure(readBytes(path)), "");
    VCDFile parsed;
    ASSERT_TRUE(readBack(path, parsed));
    expectExampleValues(parsed);
  }
}

/// With blocks of two steps: the second block starts at 10 with handle 1's
/// value repeated at index 0, and its frame holds the values at 10.
TEST(FSTExampleTest, LaterBlocksRepeatHandleOneAndCarryTheirFrame) {
  MemoryOutput out;
  FSTWriter::Options options;
  options.compression = FSTChainCompression::None;
  ASSERT_TRUE(writeExample(out, options, true));
  std::vector<Block> blocks = splitBlocks(out.bytes);
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(u64At(blocks[0].payload, 56), 3u); // header block count
  std::vector<uint64_t> begins, ends;
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(blocks[i].tag, 8);
    begins.push_back(u64At(blocks[i].payload, 0));
    ends.push_back(u64At(blocks[i].payload, 8));
  }
  EXPECT_EQ(begins, (std::vector<uint64_t>{0, 10, 20}));
  EXPECT_EQ(ends, (std::vector<uint64_t>{10, 20, 30}));

  const Bytes &vc = blocks[4].payload;
  ASSERT_EQ(vc[24], 109);
  size_t frameStored = vc[25];
  Bytes frame = frameStored == 109
                    ? Bytes(vc.begin() + 27, vc.begin() + 27 + 109)
                    : inflateZlib(&vc[27], frameStored, 109);
  std::string expectedFrame = "1"
                              "01011011"
                              "1" +
                              std::string(97, '0') + "11";
  EXPECT_EQ(std::string(frame.begin(), frame.end()), expectedFrame);
  size_t chains = 27 + frameStored;
  ASSERT_EQ(vc[chains], 3);        // max handle
  ASSERT_EQ(vc[chains + 1], 0x5a); // pack type
  // Handle 1: raw; '1' at index 0, '0' at index 1.
  EXPECT_EQ(Bytes(vc.begin() + long(chains) + 2, vc.begin() + long(chains) + 5),
            (Bytes{0x00, 0x02, 0x04}));
  // Time table at the end: 10, 20 as 0a 0a; two entries.
  size_t n = vc.size();
  EXPECT_EQ(u64At(vc, n - 8), 2u);
  EXPECT_EQ(Bytes(vc.end() - 26, vc.end() - 24), (Bytes{0x0a, 0x0a}));
}

//===----------------------------------------------------------------------===//
// Random traces
//===----------------------------------------------------------------------===//

struct RoundTripCase {
  const char *name;
  uint32_t seed;
  FSTChainCompression compression;
  uint64_t blockThreshold;
  unsigned signals;
  unsigned steps;
  bool largeTimes;
  bool useMiner = false;
};

/// What a random trace declared and wrote, in the terms fst2vcd prints.
struct TraceRecord {
  /// Per handle: full names (the first one the signal's own), width, and
  /// every value written with its time.
  std::vector<std::vector<std::string>> names;
  std::vector<uint32_t> widths;
  std::vector<std::vector<std::pair<uint64_t, std::string>>> writes;
  uint64_t endTime = 0;
  uint64_t blocks = 0;
};

/// Builds a random hierarchy, then drives the writer with random steps,
/// closing blocks whenever they are full and now and then in between.
class RandomTrace {
public:
  RandomTrace(const RoundTripCase &c) : c(c), rng(c.seed) {}

  void declare(FSTWriter &w) {
    // Top scopes until there are enough signals (an alias-only scope adds
    // none, hence the bound).
    for (int top = 0; top < 1000 && record.widths.size() < c.signals; ++top) {
      std::string name = scopeName();
      w.pushScope(name);
      declareScope(w, name + ".", 0);
      w.popScope();
    }
  }

  void run(FSTWriter &w) {
    uint32_t n = uint32_t(record.widths.size());
    record.writes.assign(n, {});
    // Time 0: almost every signal gets its initial value.
    for (uint32_t h = 1; h <= n; ++h)
      if (rng() % 16 || h == 2)
        set(w, h, false);
    uint64_t largeStep = 100000000000000000ull / std::max(1u, c.steps / 16);
    for (unsigned step = 0; step < c.steps; ++step) {
      unsigned kind = rng() % 100;
      if (kind < 5) {
        w.advanceTime(now); // a repeated time line
      } else if (kind < 12 && c.largeTimes) {
        now += 1 + rng() % largeStep;
      } else if (kind < 18) {
        // An idle stretch: time lines without values.
        for (unsigned k = rng() % 12; k > 0; --k) {
          now += 1 + rng() % 7;
          w.advanceTime(now);
          flushIfFull(w);
        }
      } else {
        now += 1 + rng() % 20;
      }
      w.advanceTime(now);
      flushIfFull(w);
      for (unsigned k = rng() % (n / 2 + 2); k > 0; --k) {
        // Handle 1 changes rarely, so that many blocks repeat it.
        uint32_t h = rng() % 50 == 0 || n == 1 ? 1 : 2 + rng() % (n - 1);
        set(w, h, rng() % 4 == 0);
        if (rng() % 10 == 0)
          set(w, h, false); // another value in the same step
      }
      if (rng() % 150 == 0) {
        ASSERT_TRUE(w.flushBlock()); // a block ending anywhere
      }
    }
    record.endTime = now + (rng() % 2 ? rng() % 100 : 0);
    ASSERT_TRUE(w.finish(record.endTime));
    record.blocks = w.blocksWritten();
  }

  TraceRecord record;

private:
  std::string uniqueName(const char *stem) {
    std::string suffix = std::to_string(++counter);
    switch (rng() % 8) {
    case 0:
      return std::string(stem) + ".dot" + suffix;
    case 1:
      return std::string(511 - suffix.size(), stem[0]) + suffix;
    default:
      return stem + suffix;
    }
  }
  std::string scopeName() { return uniqueName("m"); }

  uint32_t randomWidth() {
    static const uint32_t common[] = {1,  1,  1,  2,  7,   8,   9,   16,
                                      32, 63, 64, 65, 100, 127, 128, 129};
    if (rng() % 5 == 0)
      return 1 + rng() % 1000;
    return common[rng() % std::size(common)];
  }

  void declareScope(FSTWriter &w, const std::string &prefix, int depth) {
    bool emptyUsed = false;
    for (unsigned items = 1 + rng() % 8; items > 0; --items) {
      if (record.widths.size() >= c.signals)
        return;
      unsigned kind = rng() % 10;
      if (kind < 2 && depth < 4) {
        std::string name = scopeName();
        w.pushScope(name);
        declareScope(w, prefix + name + ".", depth + 1);
        w.popScope();
        continue;
      }
      std::string name = uniqueName("s");
      if (!emptyUsed && rng() % 12 == 0) {
        name = "<EMPTY>";
        emptyUsed = true;
      }
      if (kind < 3 && !record.widths.empty()) {
        uint32_t handle = 1 + rng() % record.widths.size();
        w.addAlias(name, handle);
        record.names[handle - 1].push_back(prefix + name);
        continue;
      }
      uint32_t width = randomWidth();
      uint32_t handle = w.addSignal(name, width);
      EXPECT_EQ(handle, record.widths.size() + 1);
      record.widths.push_back(width);
      record.names.push_back({prefix + name});
    }
  }

  void set(FSTWriter &w, uint32_t h, bool same) {
    uint64_t words[16];
    uint32_t width = record.widths[h - 1];
    auto &writes = record.writes[h - 1];
    if (same && !writes.empty()) {
      // The current value again, with other garbage above the width.
      const std::string &bits = writes.back().second;
      for (uint64_t &word : words)
        word = rng();
      for (uint32_t i = 0; i < width; ++i) {
        uint64_t bit = uint64_t(1) << (i % 64);
        words[i / 64] = bits[width - 1 - i] == '1' ? words[i / 64] | bit
                                                   : words[i / 64] & ~bit;
      }
    } else {
      for (uint64_t &word : words)
        word = rng();
      // Sparse values too, so that compressors have something to find.
      if (rng() % 3 == 0)
        for (uint64_t &word : words)
          word &= 0xff;
    }
    w.setValue(h, words);
    writes.emplace_back(now, bitsOf(words, width));
    flushIfFull(w);
  }

  void flushIfFull(FSTWriter &w) {
    if (w.blockFull()) {
      ASSERT_TRUE(w.flushBlock());
    }
  }

  const RoundTripCase &c;
  std::mt19937_64 rng;
  uint64_t now = 0;
  unsigned counter = 0;
};

/// Compares every name's history; reports at most a few differences.
void expectSameValues(const TraceRecord &record, const VCDFile &parsed) {
  size_t names = 0;
  unsigned reported = 0;
  for (size_t h = 0; h < record.widths.size(); ++h) {
    History expected = collapse(record.writes[h]);
    for (const std::string &name : record.names[h]) {
      ++names;
      auto var = parsed.vars.find(name);
      if (var == parsed.vars.end()) {
        ADD_FAILURE() << "missing var " << name;
        continue;
      }
      EXPECT_EQ(var->second.width, record.widths[h]) << name;
      History actual = parsed.historyOf(name);
      if (actual == expected || reported >= 3)
        continue;
      ++reported;
      size_t i = 0;
      while (i < actual.size() && i < expected.size() &&
             actual[i] == expected[i])
        ++i;
      std::ostringstream diff;
      diff << "handle " << h + 1 << " (" << name.substr(0, 40) << ", width "
           << record.widths[h] << "): " << expected.size()
           << " changes expected, " << actual.size() << " read; first at " << i;
      if (i < expected.size())
        diff << " expected #" << expected[i].first << " "
             << expected[i].second.substr(0, 70);
      if (i < actual.size())
        diff << " read #" << actual[i].first << " "
             << actual[i].second.substr(0, 70);
      ADD_FAILURE() << diff.str();
    }
  }
  EXPECT_EQ(parsed.vars.size(), names);
  std::vector<uint64_t> times = parsed.times();
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(*std::max_element(times.begin(), times.end()), record.endTime);
}

/// The value of \p history at \p time ("x" before its first entry).
std::string valueAt(const History &history, uint64_t time) {
  std::string value = "x";
  for (const auto &[t, v] : history) {
    if (t > time)
      break;
    value = v;
  }
  return value;
}

/// fstminer's reading (the hierarchy iterator and the callback path of
/// GTKWave's reader, rather than fst2vcd's): every value holding a 1 that
/// it reports must be the value of that name at that time, one written
/// earlier in the same step or (handle 1 repeated at the start of a block)
/// the value before the step, and every change fed in must be among them.
/// fstminer names each signal by its first var record only, and reports
/// repeated and overwritten values too.
void expectMinerAgrees(const std::string &path, const TraceRecord &record) {
  std::vector<MinerLine> lines;
  ASSERT_EQ(readWithFstminer(path, lines), "");
  std::map<std::string, History> histories;
  std::set<std::tuple<std::string, uint64_t, std::string>> written;
  for (size_t h = 0; h < record.widths.size(); ++h) {
    histories[record.names[h][0]] = collapse(record.writes[h]);
    for (const auto &[t, v] : record.writes[h])
      written.emplace(record.names[h][0], t, v);
  }
  std::set<std::pair<std::string, uint64_t>> seen;
  unsigned wrong = 0;
  for (const MinerLine &line : lines) {
    const std::string &name = line.name, &value = line.value;
    uint64_t t = line.time;
    auto history = histories.find(name);
    if (history == histories.end()) {
      ADD_FAILURE() << "fstminer names an unknown var " << name.substr(0, 80);
      continue;
    }
    bool valid = valueAt(history->second, t) == value ||
                 (t && valueAt(history->second, t - 1) == value) ||
                 written.count({name, t, value});
    if (!valid && ++wrong <= 3)
      ADD_FAILURE() << name.substr(0, 60) << " at " << t << ": fstminer "
                    << value.substr(0, 60);
    seen.emplace(name, t);
  }
  size_t expected = 0;
  for (const auto &[name, history] : histories)
    for (const auto &[t, v] : history)
      if (v.find('1') != std::string::npos) {
        ++expected;
        EXPECT_TRUE(seen.count({name, t}))
            << "fstminer misses " << name.substr(0, 60) << " at " << t;
      }
  EXPECT_GT(expected, 0u);
}

class FSTRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(FSTRoundTripTest, Fst2vcdReadsBackEveryValue) {
  const RoundTripCase &c = GetParam();
  ozra_test::TempDir dir;
  std::string path = dir.file("random.fst");
  RandomTrace trace(c);
  {
    FileOutput file;
    ASSERT_TRUE(file.open(path));
    FSTWriter w;
    trace.declare(w);
    FSTWriter::Options options;
    options.compression = c.compression;
    options.blockThreshold = c.blockThreshold;
    ASSERT_TRUE(w.begin(file, "random trace", -15, options));
    trace.run(w);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(file.close());
    EXPECT_EQ(w.bytesWritten(), readBytes(path).size());
  }
  EXPECT_EQ(checkStructure(readBytes(path)), "");
  std::printf("[ %s: %zu signals, %llu blocks, %zu bytes ]\n", c.name,
              trace.record.widths.size(),
              (unsigned long long)trace.record.blocks, readBytes(path).size());
  VCDFile parsed;
  ASSERT_TRUE(readBack(path, parsed));
  expectSameValues(trace.record, parsed);
  if (c.useMiner)
    expectMinerAgrees(path, trace.record);
}

const RoundTripCase RoundTripCases[] = {
    {"LZ4_DefaultBlocks", 1, FSTChainCompression::LZ4, 16u << 20, 80, 600,
     false},
    {"Zlib_DefaultBlocks_LargeTimes", 2, FSTChainCompression::Zlib, 16u << 20,
     60, 500, true},
    {"Raw_DefaultBlocks", 3, FSTChainCompression::None, 16u << 20, 60, 400,
     false},
    {"LZ4_4KiBBlocks", 4, FSTChainCompression::LZ4, 4096, 120, 800, true, true},
    {"Zlib_300ByteBlocks", 5, FSTChainCompression::Zlib, 300, 40, 400, false,
     true},
    {"Raw_OneByteBlocks", 6, FSTChainCompression::None, 1, 12, 120, false},
    {"LZ4_7ByteBlocks", 7, FSTChainCompression::LZ4, 7, 25, 200, true},
    {"Zlib_OneSignal", 8, FSTChainCompression::Zlib, 40, 1, 300, false},
};

INSTANTIATE_TEST_SUITE_P(
    Shapes, FSTRoundTripTest, ::testing::ValuesIn(RoundTripCases),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) {
      return std::string(info.param.name);
    });

//===----------------------------------------------------------------------===//
// Traces built by hand
//===----------------------------------------------------------------------===//

/// A writer over a file that records what it is given, for traces built by
/// hand; signals are declared in one scope "top".
class RecordedFile {
public:
  explicit RecordedFile(const std::string &path) : path(path) {
    w.pushScope("top");
  }

  uint32_t add(const std::string &name, uint32_t width) {
    record.names.push_back({"top." + name});
    record.widths.push_back(width);
    record.writes.emplace_back();
    return w.addSignal(name, width);
  }
  bool begin(FSTWriter::Options options = FSTWriter::Options()) {
    return begin(nullptr, options);
  }
  /// Begins with \p through (forwarding to the file) as the output.
  bool begin(FSTOutput *through, FSTWriter::Options options) {
    w.popScope();
    return file.open(path) &&
           w.begin(through ? *through : file, "hand", -15, options);
  }
  void setWord(uint32_t h, uint64_t value) {
    uint64_t words[16] = {value};
    set(h, words);
  }
  void set(uint32_t h, const uint64_t *words) {
    w.setValue(h, words);
    record.writes[h - 1].emplace_back(now, bitsOf(words, record.widths[h - 1]));
  }
  void advance(uint64_t time) {
    now = std::max(now, time);
    w.advanceTime(time);
  }
  bool finish(uint64_t endTime) {
    record.endTime = std::max(now, endTime);
    return w.finish(endTime) && file.close();
  }
  /// Checks the file's structure and every value fst2vcd reads back.
  void expectReadBack() {
    EXPECT_EQ(checkStructure(readBytes(path)), "");
    VCDFile parsed;
    ASSERT_TRUE(readBack(path, parsed));
    expectSameValues(record, parsed);
  }

  FSTWriter w;
  TraceRecord record;
  FileOutput file;

private:
  std::string path;
  uint64_t now = 0;
};

/// Blocks in which handle 1 does not change and the last chain of one
/// block belongs to a handle that is idle in the next: without a chain for
/// handle 1 in every block, GTKWave's reader measures the next block's
/// first chain from the stale position of that last one, and shows the
/// idle handle with the values of another. The number of changes of
/// handle 2 moves that stale position.
TEST(FSTBlockTest, IdleHandlesAcrossBlocks) {
  ozra_test::TempDir dir;
  for (unsigned changes = 1; changes <= 4; ++changes) {
    SCOPED_TRACE(changes);
    RecordedFile f(dir.file("idle.fst"));
    const uint32_t n = 10;
    for (uint32_t i = 0; i < n; ++i)
      f.add("s" + std::to_string(i), 1);
    ASSERT_TRUE(f.begin());
    for (uint32_t h = 1; h <= n; ++h)
      f.setWord(h, 0);
    for (uint64_t step = 1; step <= 48; ++step) {
      f.advance(step * 10);
      // Even blocks: handle 2 changes `changes` times, then handle 10
      // once; odd blocks: only handle 3 changes.
      uint64_t block = (step - 1) / 4, inBlock = (step - 1) % 4;
      if (block % 2 == 0) {
        if (inBlock < changes)
          f.setWord(2, (step + block) & 1);
        if (inBlock == 3)
          f.setWord(n, block / 2 % 2);
      } else {
        f.setWord(3, step & 1);
      }
      if (inBlock == 3) {
        ASSERT_TRUE(f.w.flushBlock());
      }
    }
    ASSERT_TRUE(f.finish(500));
    EXPECT_GE(f.w.blocksWritten(), 12u);
    f.expectReadBack();
  }
}

/// A signal with no value yet reads back as x; its first value is written
/// even when it equals the zero the writer starts its state with.
TEST(FSTBlockTest, FirstValueIsWrittenEvenWhenZero) {
  ozra_test::TempDir dir;
  RecordedFile f(dir.file("late.fst"));
  const uint32_t widths[] = {1, 8, 64, 65, 1000};
  for (uint32_t width : widths)
    f.add("w" + std::to_string(width), width);
  uint32_t clock = f.add("clock", 1);
  FSTWriter::Options options;
  options.blockThreshold = 8; // several blocks with handle 1 still x
  ASSERT_TRUE(f.begin(options));
  f.setWord(clock, 1);
  for (uint64_t step = 1; step <= 6; ++step) {
    f.advance(step);
    f.setWord(clock, step & 1);
    if (step == 4)
      for (uint32_t h = 1; h <= std::size(widths); ++h)
        f.setWord(h, 0);
    if (f.w.blockFull()) {
      ASSERT_TRUE(f.w.flushBlock());
    }
  }
  ASSERT_TRUE(f.finish(10));
  f.expectReadBack();
  // The writer must not have taken the zeros for repeats.
  for (uint32_t h = 1; h <= std::size(widths); ++h)
    EXPECT_EQ(collapse(f.record.writes[h - 1]).size(), 1u);
}

/// Several values of one signal in one step, also across a block boundary
/// inside the step: the last one counts, and a value back to the one before
/// the step is no change.
TEST(FSTBlockTest, SeveralValuesInOneStep) {
  struct Case {
    const char *name;
    uint32_t width;
    bool flushInside;
  };
  const Case cases[] = {
      {"1 bit", 1, false},
      {"1 bit, block ends in the step", 1, true},
      {"8 bits", 8, false},
      {"200 bits, block ends in the step", 200, true},
  };
  ozra_test::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordedFile f(dir.file("steps.fst"));
    uint32_t h = f.add("v", c.width);
    uint32_t other = f.add("o", 3);
    ASSERT_TRUE(f.begin());
    f.setWord(h, 0);
    f.setWord(other, 5);
    f.advance(5);
    f.setWord(h, 1);
    if (c.flushInside) {
      ASSERT_TRUE(f.w.flushBlock());
    }
    f.setWord(h, 0); // back to the value before the step
    f.setWord(other, 2);
    f.advance(5); // the same step again
    f.setWord(other, 7);
    f.advance(9);
    f.setWord(h, 1);
    f.setWord(h, 1);
    ASSERT_TRUE(f.finish(12));
    f.expectReadBack();
    History expected = {{0, std::string(c.width, '0')},
                        {9, std::string(c.width - 1, '0') + "1"}};
    EXPECT_EQ(collapse(f.record.writes[h - 1]), expected);
  }
}

//===----------------------------------------------------------------------===//
// Failures
//===----------------------------------------------------------------------===//

/// A writer killed in the middle of writing a block leaves the blocks
/// before it readable: the cut block carries tag 255, and the header still
/// says "not finished", so the reader takes the end time from the last
/// complete block.
TEST(FSTInterruptedTest, ReadableUpToTheLastCompleteBlock) {
  ozra_test::TempDir dir;
  for (unsigned complete : {1u, 3u, 6u}) {
    SCOPED_TRACE(complete);
    std::string path = dir.file("cut.fst");
    RecordedFile f(path);
    for (uint32_t width : {1u, 8u, 64u, 65u, 300u, 1u})
      f.add("w" + std::to_string(width) + "_" +
                std::to_string(f.record.widths.size()),
            width);
    // Calls: the first append, then an append and a patch per block; the
    // append of block `complete + 1` is cut in half.
    FaultyOutput faulty(f.file, 2 * complete + 2, /*halfAppend=*/true);
    FSTWriter::Options options;
    options.compression = FSTChainCompression::Zlib;
    ASSERT_TRUE(f.begin(&faulty, options));
    std::mt19937_64 rng(complete);
    uint64_t lastCompleteEnd = 0;
    unsigned flushes = 0;
    for (uint64_t step = 0; step < 60; ++step) {
      f.advance(step * 3);
      for (uint32_t h = 1; h <= f.record.widths.size(); ++h) {
        uint64_t words[5] = {rng(), rng(), rng(), rng(), rng()};
        if (rng() % 2 || step == 0)
          f.set(h, words);
      }
      if (step % 5 == 4) {
        bool ok = f.w.flushBlock();
        EXPECT_EQ(ok, ++flushes <= complete);
        if (ok)
          lastCompleteEnd = step * 3;
      }
    }
    EXPECT_FALSE(f.finish(200));
    EXPECT_TRUE(f.w.failed());
    EXPECT_TRUE(faulty.failedOnAppend);
    EXPECT_EQ(faulty.callsAfterFailure, 0u);

    bool truncated;
    std::vector<Block> blocks = splitBlocks(readBytes(path), &truncated);
    EXPECT_TRUE(truncated);
    ASSERT_EQ(blocks.size(), 3 + complete);
    EXPECT_EQ(u64At(blocks[0].payload, 0), 0u); // start time not patched
    EXPECT_EQ(u64At(blocks[0].payload, 8), 0u); // end time not patched
    std::vector<uint8_t> bytes = readBytes(path);
    uint64_t cutAt =
        blocks.back().offset + 1 + 8 + blocks.back().payload.size();
    ASSERT_LT(cutAt, bytes.size());
    EXPECT_EQ(bytes[cutAt], 255);

    // What the reader must show: every value up to the end of the last
    // complete block, and nothing after it.
    TraceRecord expected = f.record;
    for (auto &writes : expected.writes)
      writes.erase(std::remove_if(writes.begin(), writes.end(),
                                  [&](const auto &w) {
                                    return w.first > lastCompleteEnd;
                                  }),
                   writes.end());
    expected.endTime = lastCompleteEnd;
    VCDFile parsed;
    ASSERT_TRUE(readBack(path, parsed));
    expectSameValues(expected, parsed);
  }
}

/// An output that fails at any one call: every call after it is skipped,
/// `finish` reports the failure, and the caller can go on calling the
/// writer (flushing when it asks) without harm.
TEST(FSTFailingOutputTest, NoCallAfterTheFirstFailure) {
  auto drive = [](FSTOutput &out, FSTWriter &w) {
    w.pushScope("top");
    for (uint32_t i = 0; i < 5; ++i)
      w.addSignal("s" + std::to_string(i), i == 3 ? 130 : 1 + 7 * i);
    w.popScope();
    FSTWriter::Options options;
    options.blockThreshold = 50;
    bool begun = w.begin(out, "failing", -9, options);
    std::mt19937_64 rng(3);
    for (uint64_t t = 0; t < 200; ++t) {
      w.advanceTime(t);
      for (uint32_t h = 1; h <= 5; ++h) {
        uint64_t words[3] = {rng(), rng(), rng()};
        w.setValue(h, words);
        if (w.blockFull())
          (void)w.flushBlock(); // fails once the output has
      }
    }
    // After a failure, flushing drops what was buffered.
    EXPECT_LT(w.pendingBytes(), 200u);
    bool finished = w.finish(300);
    return begun && finished;
  };
  MemoryOutput reference;
  {
    FSTWriter w;
    ASSERT_TRUE(drive(reference, w));
    EXPECT_GT(w.blocksWritten(), 10u);
  }
  unsigned total = reference.appends + reference.patches;
  for (unsigned failAt = 1; failAt <= total + 1; ++failAt) {
    SCOPED_TRACE(failAt);
    MemoryOutput memory;
    FaultyOutput faulty(memory, failAt);
    FSTWriter w;
    bool ok = drive(faulty, w);
    EXPECT_EQ(ok, failAt > total);
    EXPECT_EQ(w.failed(), failAt <= total);
    EXPECT_EQ(faulty.callsAfterFailure, 0u);
    EXPECT_FALSE(w.finish(400)); // a second finish does nothing
    EXPECT_EQ(faulty.callsAfterFailure, 0u);
    EXPECT_EQ(memory.badPatches, 0u);
    if (failAt > total) {
      EXPECT_EQ(memory.bytes, reference.bytes);
    }
  }
}

/// Memory that cannot be had ends the process with one message, whatever
/// part of the writer asked for it.
TEST(FSTOutOfMemoryTest, EndsTheProcessWithOneMessage) {
  const size_t huge = size_t(1) << 62;
  struct Case {
    const char *what;
    std::function<void()> allocate;
  } cases[] = {
      {"the storage of a byte buffer",
       [&] {
         ByteBuffer buffer;
         buffer.reserveExtra(huge);
       }},
      {"the FST chains", [&] { FSTArena arena(huge); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ozra_test::ChildResult r = ozra_test::runInChild(c.allocate);
    EXPECT_TRUE(r.aborted);
    // A sanitizer's allocator may say a word of its own first.
    const std::string expected =
        "[OzraRuntime] Internal Error: Out of memory: unable to allocate " +
        std::string(c.what) + " of " + std::to_string(huge) + " bytes\n";
    ASSERT_GE(r.err.size(), expected.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected);
  }
}

//===----------------------------------------------------------------------===//
// Compression of chains that do not compress
//===----------------------------------------------------------------------===//

/// The pack type of the chains of \p block, and whether the chain of its
/// only signal is stored compressed.
struct ChainPacking {
  uint8_t pack;
  bool compressed;
};

ChainPacking onlyChainPacking(const Block &block) {
  const std::vector<uint8_t> &p = block.payload;
  size_t at = 24; // begin and end time, memory for traversal
  auto uvarint = [&] {
    uint64_t v = 0;
    for (unsigned shift = 0; at < p.size(); shift += 7) {
      uint8_t byte = p[at++];
      v |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80))
        break;
    }
    return v;
  };
  uvarint();                   // frame length
  uint64_t stored = uvarint(); // frame stored length
  uvarint();                   // frame max handle
  at += stored;
  uvarint(); // max handle
  uint8_t pack = at < p.size() ? p[at] : 0;
  ++at;
  return {pack, uvarint() != 0};
}

/// For each value-change block of \p file, of one signal, whether its
/// chain is compressed.
std::vector<bool> compressedChains(const std::vector<uint8_t> &file) {
  std::vector<bool> compressed;
  for (const Block &block : splitBlocks(file))
    if (block.tag == 8)
      compressed.push_back(onlyChainPacking(block).compressed);
  return compressed;
}

/// Begins \p w on \p out with one 64-bit signal, its chains compressed
/// with \p compression, in blocks of \p threshold bytes.
bool beginOneWord(FSTWriter &w, MemoryOutput &out,
                  FSTChainCompression compression, uint64_t threshold) {
  w.pushScope("top");
  w.addSignal("v", 64);
  FSTWriterOptions options;
  options.compression = compression;
  options.blockThreshold = threshold;
  return w.begin(out, "t", -15, options);
}

TEST(FSTCompressionTest, IncompressibleChainsAreTriedAgainEveryEighthBlock) {
  // One 64-bit signal, blocks of about 28 changes: first random values,
  // whose chains do not compress, then two values in turn, whose do.
  for (FSTChainCompression compression :
       {FSTChainCompression::LZ4, FSTChainCompression::Zlib}) {
    if (compression == FSTChainCompression::LZ4 && !FSTWriter::hasLZ4())
      continue;
    FSTWriter w;
    MemoryOutput out;
    ASSERT_TRUE(beginOneWord(w, out, compression, 256));
    std::mt19937_64 rng(5);
    uint64_t time = 0;
    const uint64_t RandomSteps = 400, AlternatingSteps = 800;
    for (uint64_t step = 0; step < RandomSteps + AlternatingSteps; ++step) {
      uint64_t value = step < RandomSteps ? rng() : (step % 2 ? ~0ull : 0);
      w.advanceTime(++time);
      w.setValue(1, &value);
      if (w.blockFull()) {
        EXPECT_TRUE(w.flushBlock());
      }
    }
    ASSERT_TRUE(w.finish(time + 1));
    ASSERT_EQ(checkStructure(out.bytes), "");

    std::vector<bool> compressed = compressedChains(out.bytes);
    ASSERT_GT(compressed.size(), 30u);
    // The random part is about a third of the blocks: none compressed.
    size_t randomBlocks = compressed.size() / 3 - 1;
    for (size_t i = 0; i < randomBlocks; ++i)
      EXPECT_FALSE(compressed[i]) << i;
    // Once the values repeat, compression comes back within eight blocks
    // and stays.
    size_t firstCompressed = randomBlocks;
    while (firstCompressed < compressed.size() && !compressed[firstCompressed])
      ++firstCompressed;
    EXPECT_LE(firstCompressed, randomBlocks + 2 + 8);
    for (size_t i = firstCompressed; i + 1 < compressed.size(); ++i)
      EXPECT_TRUE(compressed[i]) << i;
  }
}

TEST(FSTCompressionTest, AChainThatFailedInAShortBlockIsTriedInALongerOne) {
  // One 64-bit signal that cycles through 16 random values: a chain of a
  // few of them does not compress, one of many repeats does. A short
  // block (as the flush interval closes them) comes first, then long
  // ones: each of these must compress, not only every eighth.
  for (FSTChainCompression compression :
       {FSTChainCompression::LZ4, FSTChainCompression::Zlib}) {
    if (compression == FSTChainCompression::LZ4 && !FSTWriter::hasLZ4())
      continue;
    SCOPED_TRACE(FSTCompressor::describe(compression));
    FSTWriter w;
    MemoryOutput out;
    ASSERT_TRUE(beginOneWord(w, out, compression, 1 << 20));
    std::mt19937_64 rng(3);
    uint64_t cycle[16];
    for (uint64_t &value : cycle)
      value = rng();
    uint64_t time = 0;
    const int ShortBlock = 5, LongBlock = 300, LongBlocks = 4;
    for (int step = 0; step < ShortBlock + LongBlock * LongBlocks; ++step) {
      w.advanceTime(++time);
      w.setValue(1, &cycle[step % 16]);
      if (step + 1 == ShortBlock || (step + 1 - ShortBlock) % LongBlock == 0) {
        EXPECT_TRUE(w.flushBlock());
      }
    }
    ASSERT_TRUE(w.finish(time + 1));
    ASSERT_EQ(checkStructure(out.bytes), "");

    std::vector<bool> compressed = compressedChains(out.bytes);
    ASSERT_GE(compressed.size(), size_t(1 + LongBlocks));
    EXPECT_FALSE(compressed[0]);
    for (int i = 1; i <= LongBlocks; ++i)
      EXPECT_TRUE(compressed[i]) << i;
  }
}

} // namespace

namespace {

/// Chains of 16 KiB and more are compressed only when their first 4 KiB
/// compress: a long chain of repeating values must still come out
/// compressed, one of random values raw, with every compression; the
/// default is LZ4 where the library has it, else zlib. (The values are
/// wide enough that the one time byte of each entry does not let zlib's
/// Huffman codes shrink the random chain by a thirty-second.)
TEST(FSTCompressionTest, LongChainsAreJudgedByTheirStart) {
  const uint8_t DefaultPack = FSTWriter::hasLZ4() ? '4' : 'Z';
  struct Compression {
    const char *name;
    FSTChainCompression compression;
    /// The block's pack type.
    uint8_t pack;
  } compressions[] = {{"default", FSTChainCompression::Default, DefaultPack},
                      {"zlib", FSTChainCompression::Zlib, 'Z'},
                      {"LZ4", FSTChainCompression::LZ4, DefaultPack},
                      {"none", FSTChainCompression::None, 'Z'}};
  struct Case {
    const char *name;
    bool repeating;
  } cases[] = {{"two values in turn", true}, {"random values", false}};
  for (const Compression &k : compressions)
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      FSTWriter w;
      w.pushScope("top");
      w.addSignal("v", 256);
      MemoryOutput out;
      FSTWriterOptions options;
      options.compression = k.compression;
      options.blockThreshold = 1 << 20;
      ASSERT_TRUE(w.begin(out, "t", -15, options));
      std::mt19937_64 rng(9);
      // 4000 entries of 33 bytes: one chain of about 130 KB.
      uint64_t time = 0;
      for (int step = 0; step < 4000; ++step) {
        uint64_t value[4];
        for (uint64_t &word : value)
          word = c.repeating ? (step % 2 ? 0x1234 : 0x5678) : rng();
        w.advanceTime(++time);
        w.setValue(1, value);
      }
      ASSERT_TRUE(w.finish(time + 1));
      ASSERT_EQ(checkStructure(out.bytes), "");
      std::vector<Block> blocks = splitBlocks(out.bytes);
      size_t valueBlocks = 0;
      for (const Block &block : blocks) {
        if (block.tag != 8)
          continue;
        ++valueBlocks;
        ChainPacking packing = onlyChainPacking(block);
        EXPECT_EQ(packing.pack, k.pack);
        EXPECT_EQ(packing.compressed,
                  c.repeating && k.compression != FSTChainCompression::None);
      }
      EXPECT_EQ(valueBlocks, 1u);
    }
}

} // namespace

namespace {

/// Chains are matched for dynamic aliases by a key of their length and a
/// sample of their bytes, then compared in full: of three 8-bit signals
/// whose chains agree everywhere but in one entry of the third, away from
/// the sampled bytes, the second may share the first's chain, the third
/// must keep its own.
TEST(FSTAliasTest, ChainsThatDifferBetweenTheirSamplesKeepTheirOwnValues) {
  ozra_test::TempDir dir;
  std::string path = dir.file("aliases.fst");
  const int Steps = 500, Different = 150;
  {
    FileOutput file;
    ASSERT_TRUE(file.open(path));
    FSTWriter w;
    w.pushScope("top");
    for (const char *name : {"a", "b", "c"})
      w.addSignal(name, 8);
    ASSERT_TRUE(w.begin(file, "aliases", -15));
    for (int step = 1; step <= Steps; ++step) {
      w.advanceTime(uint64_t(step));
      uint64_t value = uint64_t(step) & 0xff;
      uint64_t other = step == Different ? value ^ 0x40 : value;
      w.setValue(1, &value);
      w.setValue(2, &value);
      w.setValue(3, &other);
    }
    ASSERT_TRUE(w.finish(Steps + 1));
    ASSERT_TRUE(file.close());
  }
  VCDFile parsed;
  ASSERT_TRUE(readBack(path, parsed));
  History a = parsed.historyOf("top.a"), c = parsed.historyOf("top.c");
  EXPECT_EQ(parsed.historyOf("top.b"), a);
  ASSERT_EQ(a.size(), c.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first == uint64_t(Different))
      EXPECT_NE(a[i].second, c[i].second);
    else
      EXPECT_EQ(a[i], c[i]) << i;
  }
}

} // namespace
