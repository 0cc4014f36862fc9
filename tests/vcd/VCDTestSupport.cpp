//===- VCDTestSupport.cpp - Driving traced models and reading VCD ---------===//

#include "VCDTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ozra_test {

TracedInstance::TracedInstance(const TestModel &model, const std::string &args)
    : model(model),
      modelState(ozraRuntimeIR_allocInstance(&model.info, args.c_str())) {}

TracedInstance::~TracedInstance() { remove(); }

OzraState *TracedInstance::header() const {
  return reinterpret_cast<OzraState *>(modelState - 32);
}

void TracedInstance::initialize() { ozraRuntimeIR_onInitialized(modelState); }

void TracedInstance::record(uint64_t tap, const std::vector<uint64_t> &value) {
  OzraState *h = header();
  if (h->traceBufferSize + 1 + value.size() >
      model.info.traceInfo->traceBufferCapacity)
    swap();
  uint64_t *words = h->traceBuffer + h->traceBufferSize;
  words[0] = tap;
  if (!value.empty())
    std::memcpy(words + 1, value.data(), value.size() * sizeof(uint64_t));
  h->traceBufferSize += uint32_t(1 + value.size());
}

void TracedInstance::writeWords(const std::vector<uint64_t> &words) {
  OzraState *h = header();
  if (!words.empty())
    std::memcpy(h->traceBuffer + h->traceBufferSize, words.data(),
                words.size() * sizeof(uint64_t));
  h->traceBufferSize += uint32_t(words.size());
}

void TracedInstance::swap() {
  OzraState *h = header();
  h->traceBuffer = ozraRuntimeIR_swapTraceBuffer(modelState);
  h->traceBufferSize = 0;
  ++numSwaps;
}

void TracedInstance::setTime(uint64_t time) {
  std::memcpy(modelState, &time, sizeof(time));
}

void TracedInstance::step(uint64_t time) {
  setTime(time);
  ozraRuntimeIR_onEval(modelState);
}

void TracedInstance::remove() {
  if (!modelState)
    return;
  ozraRuntimeIR_deleteInstance(modelState);
  modelState = nullptr;
}

int VCDFile::widthOf(const std::string &code) const {
  for (const VCDVariable &v : variables)
    if (v.code == code)
      return int(v.width);
  return -1;
}

namespace {

bool isBit(char c) {
  return c == '0' || c == '1' || c == 'x' || c == 'z' || c == 'X' || c == 'Z';
}

/// Reads the declarations up to $enddefinitions; returns the offset of the
/// first line after it.
size_t parseDeclarations(const std::string &text, VCDFile &file) {
  std::istringstream in(text);
  std::vector<std::string> scopes;
  std::string token;
  while (in >> token) {
    if (token == "$scope") {
      std::string kind, name;
      in >> kind >> name;
      scopes.push_back(name);
    } else if (token == "$upscope") {
      if (!scopes.empty())
        scopes.pop_back();
    } else if (token == "$var") {
      VCDVariable v;
      std::string kind, name;
      in >> kind >> v.width >> v.code >> name;
      for (const std::string &s : scopes)
        v.path += s + ".";
      v.path += name;
      file.variables.push_back(v);
    } else if (token == "$enddefinitions") {
      in >> token; // its $end
      size_t pos = size_t(in.tellg());
      size_t eol = text.find('\n', pos);
      return eol == std::string::npos ? text.size() : eol + 1;
    }
    // Everything else, such as $version, $timescale and their texts, is
    // skipped token by token until the next keyword we know.
  }
  return text.size();
}

} // namespace

VCDFile parseVCD(const std::string &text) {
  VCDFile file;
  size_t pos = parseDeclarations(text, file);
  std::map<std::string, unsigned> widths;
  for (const VCDVariable &v : file.variables)
    widths[v.code] = v.width;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos)
      eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty())
      continue;
    // $dumpvars, $dumpall and the like open a block that ends with $end;
    // the value lines inside count as ordinary ones.
    if (line[0] == '$')
      continue;
    VCDEvent e;
    auto zeroWidth = widths.find(line);
    if (line[0] == '#') {
      e.isTime = true;
      bool digits = line.size() > 1;
      for (size_t i = 1; i < line.size(); ++i)
        digits = digits && line[i] >= '0' && line[i] <= '9';
      if (!digits) {
        file.badLines.push_back(line);
        continue;
      }
      e.time = std::stoull(line.substr(1));
    } else if (zeroWidth != widths.end() && zeroWidth->second == 0) {
      e.code = line;
    } else if (line[0] == 'b' || line[0] == 'B') {
      size_t space = line.find(' ');
      if (space == std::string::npos) {
        file.badLines.push_back(line);
        continue;
      }
      e.bits = line.substr(1, space - 1);
      e.code = line.substr(space + 1);
    } else if (isBit(line[0]) && line.size() > 1) {
      e.bits = line.substr(0, 1);
      e.code = line.substr(1);
    } else {
      file.badLines.push_back(line);
      continue;
    }
    if (!e.isTime && widths.find(e.code) == widths.end()) {
      file.badLines.push_back(line);
      continue;
    }
    file.events.push_back(e);
  }
  return file;
}

std::map<std::string, std::pair<unsigned, SignalHistory>>
signalHistories(const VCDFile &file) {
  // Last value at each time, per code.
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> byCode;
  uint64_t now = 0;
  for (const VCDEvent &e : file.events) {
    if (e.isTime) {
      now = e.time;
      continue;
    }
    std::string value = e.bits;
    // Readers extend a vector written with fewer digits by its leading
    // digit; spell every value at full width to compare them.
    int width = file.widthOf(e.code);
    if (width > 0 && value.size() < size_t(width))
      value.insert(0, size_t(width) - value.size(),
                   value.empty() || value[0] == '1' ? '0' : value[0]);
    auto &history = byCode[e.code];
    if (!history.empty() && history.back().first == now)
      history.back().second = value;
    else
      history.emplace_back(now, value);
  }
  std::map<std::string, std::pair<unsigned, SignalHistory>> result;
  for (const VCDVariable &v : file.variables) {
    SignalHistory changes;
    for (const auto &[time, value] : byCode[v.code])
      if (changes.empty() || changes.back().second != value)
        changes.emplace_back(time, value);
    result[v.path] = {v.width, changes};
  }
  return result;
}

std::string bitsOf(const std::vector<uint64_t> &words, unsigned width) {
  std::string bits;
  for (unsigned i = width; i-- > 0;)
    bits += (words[i / 64] >> (i % 64)) & 1 ? '1' : '0';
  return bits;
}

ChildResult runSmallTracedModel(const std::string &args, bool dropRoot) {
  static TestModel model("faulty", 32, {{8, 8, {"a/x"}}, {16, 70, {"y"}}},
                         /*capacity=*/16);
  return runInChild([&] {
    // Permissions do not bind root; run the model as nobody instead.
    if (dropRoot && geteuid() == 0 &&
        (setgid(65534) != 0 || setuid(65534) != 0))
      failInChild("cannot drop root privileges");
    TracedInstance instance(model, args);
    instance.initialize();
    for (int s = 1; s <= 500; ++s) {
      instance.step(uint64_t(s));
      instance.record(0, {uint64_t(s)});
      instance.record(1, {uint64_t(s), 1});
    }
    if (instance.numSwaps < 100)
      failInChild("only " + std::to_string(instance.numSwaps) + " hand-overs");
    std::fputs("deleting\n", stderr);
    instance.remove();
  });
}

std::string quotedArgumentValue(const std::string &value) {
  std::string q = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\')
      q += '\\';
    q += c;
  }
  return q + "\"";
}

std::vector<UnopenablePath> unopenablePaths(const TempDir &dir,
                                            const std::string &fileName) {
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  std::string readOnly = dir.file("read-only");
  std::string quoted = dir.file("say \"hi\"");
  if (mkdir(readOnly.c_str(), 0555) != 0 || mkdir(quoted.c_str(), 0755) != 0)
    return {};
  std::string missing = dir.file("missing/" + fileName);
  return {
      {"missing directory", missing, false, "\"" + missing + "\""},
      {"path is a directory", dir.path(), false, "\"" + dir.path() + "\""},
      {"read-only directory", readOnly + "/" + fileName, true,
       "\"" + readOnly + "/" + fileName + "\""},
      {"empty traceFile value", "", false, "\"\""},
      {"quotes in the path are escaped", quoted, false,
       "\"" + dir.path() + "/say \\\"hi\\\"\""},
      {"quotes and backslashes in a missing directory are escaped",
       dir.file("mi\"ss\\ing/" + fileName), false,
       "\"" + dir.path() + "/mi\\\"ss\\\\ing/" + fileName + "\""},
  };
}

ChildResult runWithLeavingPipeReader(const std::string &path, size_t readBytes,
                                     const std::function<ChildResult()> &run) {
  if (mkfifo(path.c_str(), 0600) != 0) {
    ChildResult failed;
    failed.failure = "mkfifo " + path + ": " + std::strerror(errno);
    return failed;
  }
  // The reader is a process of its own: a thread here would be copied
  // into the writing child by fork, which ThreadSanitizer cannot follow.
  pid_t reader = fork();
  if (reader == 0) {
    alarm(60); // should no writer ever come
    int fd = open(path.c_str(), O_RDONLY);
    char chunk[4096];
    for (size_t got = 0; fd >= 0 && got < readBytes;) {
      ssize_t n = read(fd, chunk, std::min(sizeof(chunk), readBytes - got));
      if (n <= 0)
        break;
      got += size_t(n);
    }
    _exit(0);
  }
  ChildResult result = run();
  if (reader > 0)
    waitpid(reader, nullptr, 0);
  return result;
}

int runCommand(const std::string &command, std::string &output) {
  output.clear();
  std::string merged = command + " 2>&1";
  FILE *pipe = popen(merged.c_str(), "r");
  if (!pipe)
    return -1;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    output.append(chunk, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace ozra_test
