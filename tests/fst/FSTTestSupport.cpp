//===- FSTTestSupport.cpp - Reading back the files of the FST writer ------===//

#include "FSTTestSupport.h"

#include "Files.h"
#include "Process.h"

#include "fst/FSTEncoding.h"

#include <zlib.h>
#if OZRA_HAVE_LZ4
#include <lz4.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fst_test {

// Each call is counted, so a test can tell how many pieces the bytes came in. The bytes are copied
// to the end of what is already held.
bool MemoryOutput::append(const void *data, size_t n) {
  ++appends;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  bytes.insert(bytes.end(), p, p + n);
  return true;
}

// A patch overwrites bytes already appended and never lengthens the output. Refused patches are
// counted in both counters.
bool MemoryOutput::patch(uint64_t offset, const void *data, size_t n) {
  ++patches;
  // The offset is checked first so that the subtraction cannot wrap, which a sum of offset and
  // size could. With 16 bytes held, 8 bytes at offset 10 are refused, as only 6 are left there.
  if (offset > bytes.size() || n > bytes.size() - offset) {
    ++badPatches;
    return false;
  }
  std::memcpy(bytes.data() + offset, data, n);
  return true;
}

// Appends and patches share one count, so failAt is the number, from 1, of the failing call among
// both kinds. With failAt 3, two calls reach the target, the third fails, and later ones are
// refused and counted as calls after the failure.
bool FaultyOutput::append(const void *data, size_t n) {
  ++calls;
  if (calls > failAt) {
    ++callsAfterFailure;
    return false;
  }
  if (calls == failAt) {
    failedOnAppend = true;
    // A write cut short: of 5 bytes the target receives 2, yet the caller sees the same false as
    // when nothing landed.
    if (halfAppend) // half of the bytes land, and the append fails
      (void)target.append(data, n / 2);
    return false;
  }
  return target.append(data, n);
}

// Unlike an append, a failing patch leaves the target untouched and does not set failedOnAppend.
bool FaultyOutput::patch(uint64_t offset, const void *data, size_t n) {
  ++calls;
  if (calls > failAt) {
    ++callsAfterFailure;
    return false;
  }
  if (calls == failAt)
    return false;
  return target.patch(offset, data, n);
}

// Gives an empty string on success, else what went wrong.
std::string readWithFst2vcd(const std::string &path, ozra_test::VCDFile &out) {
  std::string fst2vcd = ozra_test::findProgram("fst2vcd");
  if (fst2vcd.empty())
    return "fst2vcd is not installed (Debian package gtkwave)";
  ozra_test::ChildResult result = ozra_test::runProgram({fst2vcd, path});
  if (!result.exitedNormally)
    return "fst2vcd failed: " + result.describe();
  // Output on the error stream counts as a failure even when the program exited normally.
  if (!result.err.empty())
    return "fst2vcd printed: " + result.err;
  // The parsed file is handed over before its bad lines are looked at, so the caller has it even
  // when a message is returned.
  out = ozra_test::parseVCD(result.out);
  return out.badLines.empty() ? std::string()
                              : "fst2vcd's output: " + out.badLines.front();
}

// Gives an empty string on success, else what went wrong. Lines are appended to the caller's
// vector, which is not cleared, and those read before a bad line stay in it.
std::string readWithFstminer(const std::string &path,
                             std::vector<MinerLine> &out) {
  std::string fstminer = ozra_test::findProgram("fstminer");
  if (fstminer.empty())
    return "fstminer is not installed (Debian package gtkwave)";
  ozra_test::ChildResult result =
      ozra_test::runProgram({fstminer, "-d", path, "-c", "-m", "1"});
  if (!result.exitedNormally)
    return "fstminer failed: " + result.describe();
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string time;
    MinerLine entry;
    // The first character is looked at only once all three words were read, so the time is not
    // empty there. The number after the '#' is parsed further down.
    if (!(words >> time >> entry.name >> entry.value) || time[0] != '#')
      return "unexpected fstminer line " + line.substr(0, 80);
    entry.time = std::strtoull(time.c_str() + 1, nullptr, 10);
    out.push_back(std::move(entry));
  }
  return {};
}

// Cuts the file into blocks of a tag byte, a big-endian 64-bit length and a payload. It stops at
// the first block that is not whole and still returns those before it. The truncated flag may be
// null for callers that do not ask.
std::vector<Block> splitBlocks(const std::vector<uint8_t> &file,
                               bool *truncated) {
  std::vector<Block> blocks;
  if (truncated)
    *truncated = false;
  uint64_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 9) {
      if (truncated)
        *truncated = true;
      break;
    }
    uint64_t length = llvm::support::endian::read64be(&file[at + 1]);
    // The length counts its own 8 bytes but not the tag. A payload of 321 bytes has length 329 and
    // takes 330 bytes of the file. Less than 8 is impossible, and comparing with what is left
    // after the tag avoids a sum that could wrap.
    if (length < 8 || length > file.size() - at - 1) {
      if (truncated)
        *truncated = true;
      break;
    }
    Block block;
    block.tag = file[at];
    block.offset = at;
    block.payload.assign(file.begin() + long(at + 9),
                         file.begin() + long(at + 1 + length));
    blocks.push_back(std::move(block));
    at += 1 + length;
  }
  return blocks;
}

std::vector<uint8_t> readBytes(const std::string &path) {
  std::string text = ozra_test::readFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool writeBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            std::streamsize(bytes.size()));
  return bool(out);
}

} // namespace fst_test

namespace fst_test {
namespace {
using llvm::support::endian::read64be;

/// Reads varints and fixed fields from a byte range, remembering overruns.
class Reader {
public:
  Reader(const uint8_t *begin, const uint8_t *end) : p(begin), end(end) {}
  bool ok() const { return good; }
  size_t left() const { return size_t(end - p); }
  const uint8_t *here() const { return p; }
  // Seven bits a byte, lowest first, the top bit set on all but the last: c8 01 gives 0x48 + (1 <<
  // 7) = 200, in 2 bytes. On an overrun the result is 0 and the length is not written, so callers
  // set it beforehand. A fault is never reset, so several fields can be read before one call of
  // ok().
  uint64_t uvarint(unsigned *length = nullptr) {
    uint64_t value = 0;
    unsigned shift = 0, n = 0;
    for (;;) {
      if (p == end || shift > 63) {
        good = false;
        return 0;
      }
      uint8_t b = *p++;
      ++n;
      value |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80))
        break;
    }
    if (length)
      *length = n;
    return value;
  }
  int64_t svarint() {
    int64_t value = 0;
    unsigned shift = 0;
    uint8_t b;
    do {
      if (p == end || shift > 63) {
        good = false;
        return 0;
      }
      b = *p++;
      value |= int64_t(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 6 of the last byte is the sign, extended over the bits above it. The single byte 79 is
    // 121 with that bit set, so 121 - 128 = -7.
    if (shift < 64 && (b & 0x40))
      value |= -(int64_t(1) << shift);
    return value;
  }
  uint64_t u64() {
    if (left() < 8) {
      good = false;
      return 0;
    }
    uint64_t v = read64be(p);
    p += 8;
    return v;
  }
  uint8_t byte() {
    if (p == end) {
      good = false;
      return 0;
    }
    return *p++;
  }
  std::string cstring() {
    const uint8_t *start = p;
    while (p != end && *p)
      ++p;
    if (p == end) {
      good = false;
      return {};
    }
    // The string ends before the zero byte, and the position moves past it.
    return std::string(start, p++);
  }
  void skip(size_t n) {
    if (left() < n) {
      good = false;
      // Going to the end lets loops that run while bytes are left finish after an overrun; the
      // fault is then found by ok().
      p = end;
      return;
    }
    p += n;
  }

private:
  const uint8_t *p;
  const uint8_t *end;
  bool good = true;
};

// Unpacks LZ4 for '4' and a zlib stream otherwise. The result is good only if it has exactly the
// expected length. In a build without LZ4, data packed with it counts as a failure.
std::vector<uint8_t> unpackChain(uint8_t pack, const uint8_t *data, size_t n,
                                 size_t length, bool &ok) {
  std::vector<uint8_t> out(length);
  if (pack == '4') {
#if OZRA_HAVE_LZ4
    int got = LZ4_decompress_safe(reinterpret_cast<const char *>(data),
                                  reinterpret_cast<char *>(out.data()), int(n),
                                  int(length));
    ok = got == int(length);
#else
    ok = false;
#endif
    return out;
  }
  uLongf got = uLongf(length);
  ok = uncompress(out.data(), &got, data, uLong(n)) == Z_OK && got == length;
  return out;
}

// Checks one value block from both ends: the frame of initial values and the pack type from the
// front, the time table and index from the back, then the chains between them. Returns an empty
// string or the first fault. The begin and end times are set for the caller, which compares them
// with the neighboring blocks; the chain counts and pack types are added to those of earlier
// blocks.
std::string checkValueBlock(const std::vector<uint8_t> &payload,
                            const std::vector<uint32_t> &widths, bool first,
                            uint64_t &begin, uint64_t &end,
                            ChainSummary &chains) {
  const uint8_t *base = payload.data();
  size_t size = payload.size();
  if (size < 24 + 24 + 8)
    return "block too short";
  Reader head(base, base + size);
  begin = head.u64();
  end = head.u64();
  uint64_t memory = head.u64();
  uint64_t frameLength = head.uvarint();
  uint64_t frameStored = head.uvarint();
  uint64_t frameHandles = head.uvarint();
  uint64_t totalWidth = 0;
  for (uint32_t w : widths)
    totalWidth += w;
  // The frame holds a byte for each bit of each signal: widths 1, 8 and 32 make 41 bytes before
  // compression.
  if (frameLength != totalWidth || frameHandles != widths.size())
    return "frame lengths";
  if (frameStored > frameLength)
    return "frame stored longer than raw";
  head.skip(frameStored);
  uint64_t handles = head.uvarint();
  if (!head.ok() || handles != widths.size())
    return "max handle";
  // Chain positions in the index are counted from this byte, which itself is position 0.
  const uint8_t *packByte = head.here();
  uint8_t pack = head.byte();
  if (pack != '4' && pack != 'Z')
    return "pack type";
  chains.packs.insert(pack);

  // From the end: time table sizes, time table, index length, index.
  uint64_t entries = read64be(base + size - 8);
  uint64_t timeStored = read64be(base + size - 16);
  uint64_t timeLength = read64be(base + size - 24);
  // Leaves room for the three sizes after the time table and for the index length before it, so
  // both reads stay in the payload.
  if (timeStored > size - 24 - 8)
    return "time table size";
  const uint8_t *timeData = base + size - 24 - timeStored;
  std::vector<uint8_t> times(timeData, timeData + timeStored);
  // Equal sizes mean that the table is stored as it is; otherwise it is a zlib stream.
  if (timeStored != timeLength) {
    bool ok;
    times = unpackChain('Z', timeData, timeStored, timeLength, ok);
    if (!ok)
      return "time table does not inflate";
  }
  Reader timeReader(times.data(), times.data() + times.size());
  uint64_t t = 0, count = 0;
  while (timeReader.left()) {
    // Times are stored as differences, the first from 0: 100, 5, 10 stand for the times 100, 105
    // and 115.
    t += timeReader.uvarint();
    if (count == 0 && t != begin)
      return "first time entry is not the begin time";
    ++count;
  }
  if (!timeReader.ok() || count != entries || count == 0)
    return "time table entry count";
  if (t != end)
    return "last time entry is not the end time";
  uint64_t indexLength = read64be(timeData - 8);
  const uint8_t *indexEnd = timeData - 8;
  if (indexLength > size_t(indexEnd - packByte))
    return "index length";
  const uint8_t *indexBegin = indexEnd - indexLength;

  // The index: runs (even uvarints), literals (odd positive svarints) and
  // dynamic aliases (odd negative svarints, -2j - 1 for the chain of the
  // earlier handle index j, which must have a chain of its own and the
  // same width).
  std::vector<int64_t> position(widths.size(), -1);
  // A handle with neither a position nor an alias has no change in this block. Aliases get no
  // position, so an alias of an alias is refused below.
  std::vector<int64_t> aliasOf(widths.size(), -1);
  Reader index(indexBegin, indexEnd);
  size_t handle = 0;
  int64_t previous = 0;
  while (index.left()) {
    // The lowest bit of an entry's first byte tells its kind, so it can be looked at before
    // choosing the signed or the unsigned reading.
    if (*index.here() & 1) {
      int64_t v = index.svarint();
      if (handle >= widths.size())
        return "index describes too many handles";
      if (v < 0) {
        // Undoes -2j - 1: for v = -7, j is (7 - 1) / 2 = 3, the fourth handle.
        int64_t j = (-v - 1) / 2;
        if (j >= int64_t(handle) || position[size_t(j)] < 0 ||
            widths[size_t(j)] != widths[handle])
          return "dynamic alias of handle " + std::to_string(handle + 1) +
                 " to a handle without a chain of the same width";
        aliasOf[handle++] = j;
        continue;
      }
      if (v == 1)
        return "repeat alias in the index";
      // A literal holds the distance from the last chain's position, shifted over the marking bit;
      // runs and aliases in between do not change it. Literals 3 and 25 put chains at 1 and 1 + 12
      // = 13.
      previous += v >> 1;
      position[handle++] = previous;
    } else {
      uint64_t run = index.uvarint() >> 1;
      // Comparing with the handles left keeps the sum below from passing the number of signals.
      if (run == 0 || run > widths.size() - handle)
        return "bad run";
      handle += run;
    }
  }
  if (!index.ok() || handle != widths.size())
    return "index does not cover every handle";
  if (!first && position[0] < 0)
    return "handle 1 has no chain in a later block";

  uint64_t unpacked = 0;
  std::vector<uint64_t> unpackedOf(widths.size(), 0);
  // The first chain follows the pack byte directly.
  int64_t expectedPosition = 1;
  for (size_t h = 0; h < widths.size(); ++h) {
    if (position[h] < 0)
      continue;
    if (position[h] != expectedPosition)
      return "chains not contiguous at handle " + std::to_string(h + 1);
    // The chain runs to the next chain or to the index.
    int64_t next = int64_t(indexBegin - packByte);
    for (size_t k = h + 1; k < widths.size(); ++k)
      if (position[k] >= 0) {
        next = position[k];
        break;
      }
    if (next <= position[h])
      return "chain positions not increasing";
    Reader chain(packByte + position[h], packByte + next);
    unsigned prefixLength = 0;
    // The prefix is the unpacked length of a compressed chain, or 0 for a chain stored raw.
    uint64_t length = chain.uvarint(&prefixLength);
    if (!chain.ok() || prefixLength > 5)
      return "chain length prefix";
    std::vector<uint8_t> data(chain.here(), packByte + next);
    ++(length ? chains.compressed : chains.raw);
    if (length) {
      bool ok;
      data = unpackChain(pack, chain.here(), chain.left(), length, ok);
      if (!ok)
        return "chain of handle " + std::to_string(h + 1) + " does not unpack";
    }
    unpacked += data.size();
    unpackedOf[h] = data.size();
    // The next chain must start exactly where this one ends, so chains lie in the order of their
    // handles without gaps.
    expectedPosition = next;
    // Entries: the index stays inside the time table.
    Reader entriesReader(data.data(), data.data() + data.size());
    uint64_t at = 0;
    uint32_t w = widths[h];
    while (entriesReader.left()) {
      uint64_t v = entriesReader.uvarint();
      if (w == 1) {
        // For one bit, the value sits in the low bits of the varint: an even one carries 2 bits
        // below the time step, an odd one 4. So 200 steps 50 times ahead, and 19 steps 1.
        at += v & 1 ? v >> 4 : v >> 2;
      } else {
        at += v >> 1;
        // Wider values follow the varint, packed eight bits to a byte when it is even, and a byte
        // for each bit when odd: 2 or 9 bytes for a width of 9.
        entriesReader.skip(v & 1 ? w : (w + 7) / 8);
      }
      if (v > 0xffffffffull)
        return "entry varint beyond 32 bits";
      if (at >= entries)
        return "entry beyond the time table";
    }
    if (!entriesReader.ok())
      return "chain of handle " + std::to_string(h + 1) + " is cut";
  }
  if (expectedPosition != int64_t(indexBegin - packByte))
    return "bytes between the last chain and the index";
  // The reader unpacks an alias's chain as well.
  for (size_t h = 0; h < widths.size(); ++h)
    if (aliasOf[h] >= 0)
      unpacked += unpackedOf[size_t(aliasOf[h])];
  // A chain of 100 unpacked bytes with two aliases counts as 300.
  if (unpacked != memory)
    return "memory for traversal " + std::to_string(memory) + ", chains " +
           std::to_string(unpacked);
  return {};
}
} // namespace

// Checks the whole file and returns an empty string or the first fault. Widths are collected
// twice, from the hierarchy and from the geometry, and compared at the end, as are the header's
// counts and times with those found in the blocks. The summary reaches the caller only when no
// fault was found.
std::string checkStructure(const std::vector<uint8_t> &file,
                           ChainSummary *chains) {
  ChainSummary summary;
  bool truncated;
  std::vector<Block> blocks = splitBlocks(file, &truncated);
  if (truncated)
    return "file ends inside a block";
  if (blocks.empty() || blocks[0].tag != 0 || blocks[0].payload.size() != 321)
    return "no header first";
  const std::vector<uint8_t> &header = blocks[0].payload;
  std::vector<uint32_t> hierarchyWidths, geometryWidths;
  uint64_t scopes = 0, vars = 0, hierarchies = 0, valueBlocks = 0;
  uint64_t firstBegin = 0, lastEnd = 0;
  bool haveGeometry = false;
  for (const Block &block : blocks) {
    const std::vector<uint8_t> &p = block.payload;
    switch (block.tag) {
    case 0:
      if (block.offset)
        return "second header";
      break;
    case 4:
    case 6: {
      ++hierarchies;
      if (p.size() < 8)
        return "hierarchy block too short";
      size_t length = read64be(p.data());
      std::vector<uint8_t> records;
      if (block.tag == 4) {
        records.resize(length);
        z_stream s = {};
        // Window bits of 15, plus 16 to make zlib expect a gzip wrapper.
        inflateInit2(&s, 15 + 16);
        s.next_in = const_cast<Bytef *>(p.data() + 8);
        s.avail_in = uInt(p.size() - 8);
        s.next_out = records.data();
        s.avail_out = uInt(length);
        int result = inflate(&s, Z_FINISH);
        bool ok = result == Z_STREAM_END && s.total_out == length;
        // Freed before the result is judged, so that the early return does not leak the stream's
        // state.
        inflateEnd(&s);
        if (!ok)
          return "gzip hierarchy does not inflate";
      } else {
        bool ok;
        records = unpackChain('4', p.data() + 8, p.size() - 8, length, ok);
        if (!ok)
          return "LZ4 hierarchy does not unpack";
      }
      Reader r(records.data(), records.data() + records.size());
      long depth = 0;
      while (r.left()) {
        uint8_t kind = r.byte();
        if (kind == 254) {
          r.byte();
          r.cstring();
          r.cstring();
          ++scopes;
          ++depth;
        } else if (kind == 255) {
          // Checked at each step, not only at the end, where an upscope too early could be
          // balanced by a later scope.
          if (--depth < 0)
            return "upscope without scope";
        } else if (kind <= 29) {
          r.byte();
          r.cstring();
          unsigned lengthBytes = 0, aliasBytes = 0;
          uint64_t width = r.uvarint(&lengthBytes);
          uint64_t alias = r.uvarint(&aliasBytes);
          if (lengthBytes > 5 || aliasBytes > 5)
            return "var varint longer than 5 bytes";
          ++vars;
          // Alias 0 makes a new handle, numbered from 1 in the order of the records; another
          // number names an existing one, so alias 2 is compared with the width at index 1.
          if (alias == 0) {
            hierarchyWidths.push_back(uint32_t(width));
          } else {
            if (alias > hierarchyWidths.size())
              return "alias of a later handle";
            if (hierarchyWidths[alias - 1] != width)
              return "alias of another width";
          }
        } else {
          return "unknown hierarchy record";
        }
        if (!r.ok())
          return "hierarchy record cut";
      }
      if (depth)
        return "scopes not closed";
      break;
    }
    case 3: {
      haveGeometry = true;
      if (p.size() < 16)
        return "geometry too short";
      uint64_t length = read64be(p.data());
      uint64_t count = read64be(p.data() + 8);
      std::vector<uint8_t> data(p.begin() + 16, p.end());
      // As with the time table, data of the full length is stored as it is.
      if (data.size() != length) {
        bool ok;
        data = unpackChain('Z', p.data() + 16, p.size() - 16, length, ok);
        if (!ok)
          return "geometry does not inflate";
      }
      Reader r(data.data(), data.data() + data.size());
      while (r.left())
        geometryWidths.push_back(uint32_t(r.uvarint()));
      if (!r.ok() || geometryWidths.size() != count)
        return "geometry count";
      break;
    }
    case 8: {
      // The widths are needed to read the chains, so the geometry must come before the first value
      // block.
      if (!haveGeometry || !hierarchies)
        return "value block before hierarchy and geometry";
      uint64_t begin = 0, end = 0;
      std::string fault = checkValueBlock(p, geometryWidths, valueBlocks == 0,
                                          begin, end, summary);
      if (!fault.empty())
        return "block " + std::to_string(valueBlocks) + ": " + fault;
      // The end time of a block is the begin time of the next, so the blocks leave no gap in time.
      if (valueBlocks == 0)
        firstBegin = begin;
      else if (begin != lastEnd)
        return "block " + std::to_string(valueBlocks) +
               " does not begin where the last one ended";
      lastEnd = end;
      ++valueBlocks;
      break;
    }
    default:
      return "unexpected tag " + std::to_string(block.tag);
    }
  }
  if (hierarchies != 1)
    return "not exactly one hierarchy";
  if (hierarchyWidths != geometryWidths)
    return "geometry differs from the hierarchy";
  // The third count is of handles, not variables: aliases add to the second alone.
  if (read64be(&header[32]) != scopes || read64be(&header[40]) != vars ||
      read64be(&header[48]) != geometryWidths.size())
    return "header counts";
  if (read64be(&header[56]) != valueBlocks)
    return "header block count";
  // Without value blocks both times must be 0.
  if (read64be(&header[0]) != firstBegin || read64be(&header[8]) != lastEnd)
    return "header times";
  if (chains)
    *chains = summary;
  return {};
}

// The ways of packing chains that this build can read back, each with the pack byte it should
// leave in the value blocks. The vector is static, so the reference stays valid.
const std::vector<ChainCompression> &chainCompressions() {
  static const std::vector<ChainCompression> all = {
    {"zlib chains", ";fstChains=zlib", 'Z'},
#if OZRA_HAVE_LZ4
    {"LZ4 chains", ";fstChains=lz4", '4'},
#endif
  };
  return all;
}

// Reads just far enough into each value block to find its pack byte, and checks nothing else.
// Blocks too short to reach it are left out.
std::set<uint8_t> packTypes(const std::vector<uint8_t> &file) {
  std::set<uint8_t> packs;
  for (const Block &block : splitBlocks(file)) {
    if (block.tag != 8)
      continue;
    const std::vector<uint8_t> &p = block.payload;
    if (p.size() < 24)
      continue;
    // The begin time, end time and memory size take the first 24 bytes.
    Reader r(p.data() + 24, p.data() + p.size());
    r.uvarint(); // frame length
    uint64_t stored = r.uvarint();
    r.uvarint(); // frame handles
    r.skip(stored);
    r.uvarint(); // max handle
    uint8_t pack = r.byte();
    if (r.ok())
      packs.insert(pack);
  }
  return packs;
}

} // namespace fst_test
