//===- FSTTestSupport.cpp - Reading back the files of the FST writer ------===//

#include "FSTTestSupport.h"

#include "fst/FSTEncoding.h"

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
    uint64_t length =
        drovn::ozra::runtime::impl::fst::getBigEndian64(&file[at + 1]);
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
