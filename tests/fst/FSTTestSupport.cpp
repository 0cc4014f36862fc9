//===- FSTTestSupport.cpp - Reading back the files of the FST writer ------===//

#include "FSTTestSupport.h"

#include "fst/FSTEncoding.h"

#include <zlib.h>
#if OZRA_HAVE_LZ4
#include <lz4.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fst_test {

bool MemoryOutput::append(const void *data, size_t n) {
  ++appends;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  bytes.insert(bytes.end(), p, p + n);
  return true;
}

bool MemoryOutput::patch(uint64_t offset, const void *data, size_t n) {
  ++patches;
  if (offset > bytes.size() || n > bytes.size() - offset) {
    ++badPatches;
    return false;
  }
  std::memcpy(bytes.data() + offset, data, n);
  return true;
}

bool FaultyOutput::append(const void *data, size_t n) {
  ++calls;
  if (calls > failAt) {
    ++callsAfterFailure;
    return false;
  }
  if (calls == failAt) {
    failedOnAppend = true;
    if (halfAppend)
      target.append(data, n / 2);
    return false;
  }
  return target.append(data, n);
}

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

std::string findProgram(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

namespace {
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}
} // namespace

ToolResult runTool(const std::vector<std::string> &argv) {
  ToolResult result;
  char outName[] = "/tmp/ozra-fst-tool-out-XXXXXX";
  char errName[] = "/tmp/ozra-fst-tool-err-XXXXXX";
  int outFd = ::mkstemp(outName);
  int errFd = ::mkstemp(errName);
  if (outFd < 0 || errFd < 0)
    return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // A reader fed a broken file may loop forever; the alarm survives
    // exec and ends it.
    ::alarm(60);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0)
    ::waitpid(pid, &status, 0);
  ::close(outFd);
  ::close(errFd);
  result.out = slurp(outName);
  result.err = slurp(errName);
  ::unlink(outName);
  ::unlink(errName);
  result.exitedNormally =
      pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

namespace {
/// An all-x value is "x" whatever its width.
std::string normalize(std::string value) {
  if (!value.empty() && value.find_first_not_of('x') == std::string::npos)
    return "x";
  return value;
}
} // namespace

History collapse(const std::vector<std::pair<uint64_t, std::string>> &raw) {
  History result;
  std::string previous = "x";
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only the last value of a time counts.
    if (i + 1 < raw.size() && raw[i + 1].first == raw[i].first)
      continue;
    std::string value = normalize(raw[i].second);
    if (value == previous)
      continue;
    result.emplace_back(raw[i].first, value);
    previous = value;
  }
  return result;
}

std::string bitsOf(const uint64_t *words, uint32_t width) {
  std::string text(width, '0');
  for (uint32_t i = 0; i < width; ++i)
    if ((words[i / 64] >> (i % 64)) & 1)
      text[width - 1 - i] = '1';
  return text;
}

History ParsedVCD::historyOf(const std::string &name) const {
  auto var = vars.find(name);
  if (var == vars.end())
    return {};
  auto found = values.find(var->second.code);
  if (found == values.end())
    return {};
  // fst2vcd left-extends nothing here, but VCD allows short vectors:
  // extend them as VCD does, with 0 or with a leading x or z.
  std::vector<std::pair<uint64_t, std::string>> raw = found->second;
  for (auto &[time, value] : raw) {
    (void)time;
    uint32_t width = var->second.width;
    if (value.size() < width) {
      char fill = value[0] == 'x' || value[0] == 'z' ? value[0] : '0';
      value.insert(0, width - value.size(), fill);
    }
  }
  return collapse(raw);
}

std::string parseVCD(const std::string &text, ParsedVCD &out) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> scopes;
  bool definitions = true;
  uint64_t time = 0;
  enum { None, Version, Timescale } section = None;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (definitions) {
      std::istringstream words(line);
      std::vector<std::string> tokens;
      for (std::string w; words >> w;)
        tokens.push_back(w);
      if (tokens.empty())
        continue;
      if (section != None) {
        if (tokens[0] == "$end") {
          section = None;
          continue;
        }
        std::string &target = section == Version ? out.version : out.timescale;
        size_t start = line.find_first_not_of(" \t");
        target += line.substr(start);
        continue;
      }
      if (tokens[0] == "$version" || tokens[0] == "$timescale") {
        section = tokens[0] == "$version" ? Version : Timescale;
        // A one-line form: "$timescale 1fs $end".
        if (tokens.size() > 1 && tokens.back() == "$end") {
          std::string &target =
              section == Version ? out.version : out.timescale;
          for (size_t i = 1; i + 1 < tokens.size(); ++i)
            target += (i > 1 ? " " : "") + tokens[i];
          section = None;
        }
        continue;
      }
      if (tokens[0] == "$scope") {
        if (tokens.size() < 3)
          return "bad scope line: " + line;
        // Scope names have no spaces in these tests; an empty name gives
        // "$scope module $end".
        scopes.push_back(tokens.size() >= 4 ? tokens[2] : "");
        continue;
      }
      if (tokens[0] == "$upscope") {
        if (scopes.empty())
          return "upscope without scope";
        scopes.pop_back();
        continue;
      }
      if (tokens[0] == "$var") {
        if (tokens.size() < 5 || tokens.back() != "$end")
          return "bad var line: " + line;
        std::string name;
        for (size_t i = 4; i + 1 < tokens.size(); ++i)
          name += (i > 4 ? " " : "") + tokens[i];
        std::string full;
        for (const std::string &s : scopes)
          full += s + ".";
        full += name;
        ParsedVCD::Var var;
        var.width = uint32_t(std::strtoul(tokens[2].c_str(), nullptr, 10));
        var.code = tokens[3];
        if (!out.vars.emplace(full, var).second)
          return "duplicate var " + full;
        continue;
      }
      if (tokens[0] == "$enddefinitions")
        definitions = false;
      continue;
    }
    if (line.empty() || line[0] == '$')
      continue; // $dumpvars, $end, $dumpon ...
    if (line[0] == '#') {
      time = std::strtoull(line.c_str() + 1, nullptr, 10);
      out.times.push_back(time);
      continue;
    }
    if (line[0] == 'b' || line[0] == 'B') {
      size_t space = line.find(' ');
      if (space == std::string::npos)
        return "bad vector line: " + line;
      out.values[line.substr(space + 1)].emplace_back(
          time, line.substr(1, space - 1));
      continue;
    }
    if (std::strchr("01xXzZ", line[0])) {
      out.values[line.substr(1)].emplace_back(
          time, std::string(1, char(std::tolower(line[0]))));
      continue;
    }
    return "unexpected line: " + line;
  }
  return {};
}

std::string readWithFst2vcd(const std::string &path, ParsedVCD &out) {
  std::string fst2vcd = findProgram("fst2vcd");
  if (fst2vcd.empty())
    return "fst2vcd is not installed (Debian package gtkwave)";
  ToolResult result = runTool({fst2vcd, path});
  if (!result.exitedNormally)
    return "fst2vcd failed: " + result.err;
  if (!result.err.empty())
    return "fst2vcd printed: " + result.err;
  std::string error = parseVCD(result.out, out);
  return error.empty() ? error : "fst2vcd's output: " + error;
}

std::string readWithFstminer(const std::string &path,
                             std::vector<MinerLine> &out) {
  std::string fstminer = findProgram("fstminer");
  if (fstminer.empty())
    return "fstminer is not installed (Debian package gtkwave)";
  ToolResult result = runTool({fstminer, "-d", path, "-c", "-m", "1"});
  if (!result.exitedNormally)
    return "fstminer failed: " + result.err;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string time;
    MinerLine entry;
    if (!(words >> time >> entry.name >> entry.value) || time[0] != '#')
      return "unexpected fstminer line " + line.substr(0, 80);
    entry.time = std::strtoull(time.c_str() + 1, nullptr, 10);
    out.push_back(std::move(entry));
  }
  return {};
}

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
  std::string text = slurp(path);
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
    return std::string(start, p++);
  }
  void skip(size_t n) {
    if (left() < n) {
      good = false;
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

std::string checkValueBlock(const std::vector<uint8_t> &payload,
                            const std::vector<uint32_t> &widths, bool first,
                            uint64_t &begin, uint64_t &end) {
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
  if (frameLength != totalWidth || frameHandles != widths.size())
    return "frame lengths";
  if (frameStored > frameLength)
    return "frame stored longer than raw";
  head.skip(frameStored);
  uint64_t handles = head.uvarint();
  if (!head.ok() || handles != widths.size())
    return "max handle";
  const uint8_t *packByte = head.here();
  uint8_t pack = head.byte();
  if (pack != '4' && pack != 'Z')
    return "pack type";

  // From the end: time table sizes, time table, index length, index.
  uint64_t entries = read64be(base + size - 8);
  uint64_t timeStored = read64be(base + size - 16);
  uint64_t timeLength = read64be(base + size - 24);
  if (timeStored > size - 24 - 8)
    return "time table size";
  const uint8_t *timeData = base + size - 24 - timeStored;
  std::vector<uint8_t> times(timeData, timeData + timeStored);
  if (timeStored != timeLength) {
    bool ok;
    times = unpackChain('Z', timeData, timeStored, timeLength, ok);
    if (!ok)
      return "time table does not inflate";
  }
  Reader timeReader(times.data(), times.data() + times.size());
  uint64_t t = 0, count = 0;
  while (timeReader.left()) {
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
  std::vector<int64_t> aliasOf(widths.size(), -1);
  Reader index(indexBegin, indexEnd);
  size_t handle = 0;
  int64_t previous = 0;
  while (index.left()) {
    if (*index.here() & 1) {
      int64_t v = index.svarint();
      if (handle >= widths.size())
        return "index describes too many handles";
      if (v < 0) {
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
      previous += v >> 1;
      position[handle++] = previous;
    } else {
      uint64_t run = index.uvarint() >> 1;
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
    uint64_t length = chain.uvarint(&prefixLength);
    if (!chain.ok() || prefixLength > 5)
      return "chain length prefix";
    std::vector<uint8_t> data(chain.here(), packByte + next);
    if (length) {
      bool ok;
      data = unpackChain(pack, chain.here(), chain.left(), length, ok);
      if (!ok)
        return "chain of handle " + std::to_string(h + 1) + " does not unpack";
    }
    unpacked += data.size();
    unpackedOf[h] = data.size();
    expectedPosition = next;
    // Entries: the index stays inside the time table.
    Reader entriesReader(data.data(), data.data() + data.size());
    uint64_t at = 0;
    uint32_t w = widths[h];
    while (entriesReader.left()) {
      uint64_t v = entriesReader.uvarint();
      if (w == 1) {
        at += v & 1 ? v >> 4 : v >> 2;
      } else {
        at += v >> 1;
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
  if (unpacked != memory)
    return "memory for traversal " + std::to_string(memory) + ", chains " +
           std::to_string(unpacked);
  return {};
}
} // namespace

std::string checkStructure(const std::vector<uint8_t> &file) {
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
        inflateInit2(&s, 15 + 16);
        s.next_in = const_cast<Bytef *>(p.data() + 8);
        s.avail_in = uInt(p.size() - 8);
        s.next_out = records.data();
        s.avail_out = uInt(length);
        int result = inflate(&s, Z_FINISH);
        bool ok = result == Z_STREAM_END && s.total_out == length;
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
      if (!haveGeometry || !hierarchies)
        return "value block before hierarchy and geometry";
      uint64_t begin = 0, end = 0;
      std::string fault =
          checkValueBlock(p, geometryWidths, valueBlocks == 0, begin, end);
      if (!fault.empty())
        return "block " + std::to_string(valueBlocks) + ": " + fault;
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
  if (read64be(&header[32]) != scopes || read64be(&header[40]) != vars ||
      read64be(&header[48]) != geometryWidths.size())
    return "header counts";
  if (read64be(&header[56]) != valueBlocks)
    return "header block count";
  if (read64be(&header[0]) != firstBegin || read64be(&header[8]) != lastEnd)
    return "header times";
  return {};
}

} // namespace fst_test
