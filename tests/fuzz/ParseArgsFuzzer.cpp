//===- ParseArgsFuzzer.cpp - Fuzzing the runtime argument parser ----------===//
//
// Any byte string is a valid input. Besides not crashing, the parser must
// agree with an independent argument-at-a-time reading of the grammar (map
// and warning lines), store only well-formed keys, and give back the same
// map when its own listing of a map is parsed again. The trace choice read
// from the map warns at most once per key, and only about keys that are
// there, naming the key and an example of it; a key read without a warning
// takes effect; and the chosen patterns match a few names without a crash.
//
//===----------------------------------------------------------------------===//

#include "runtime/ModelInstance.h"
#include "runtime/TraceChoiceArgs.h"
#include "support/Quantities.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace drovn::ozra::runtime::impl;
using ArgMap = ModelInstance::ArgMap;

namespace {

bool isKeyByte(unsigned char c) {
  return std::isgraph(c) && c != '"' && c != '=';
}

std::string warning(const std::string &reason, const std::string &key) {
  std::string w =
      "[OzraRuntime] WARNING: Malformed runtime argument: " + reason;
  if (!key.empty())
    w += " for key \"" + key + "\"";
  return w + ", ignoring\n";
}

/// Reads the string one argument at a time, as the grammar describes it.
void referenceParse(const std::string &s, ArgMap &map,
                    std::vector<std::string> &warnings) {
  size_t n = s.size(), pos = 0;
  while (pos <= n) {
    std::string key, value;
    size_t i = pos;
    // On a malformed argument: warn, then skip past the next semicolon that
    // follows the offending byte at `bad` (npos: the string's end).
    auto malformed = [&](const std::string &reason, const std::string &k,
                         size_t bad) {
      warnings.push_back(warning(reason, k));
      if (bad >= n)
        return n + 1;
      size_t semi = s.find(';', bad + 1);
      return semi == std::string::npos ? n + 1 : semi + 1;
    };
    while (i < n && s[i] != ';' && isKeyByte(static_cast<unsigned char>(s[i])))
      key += s[i++];
    if (i == n || s[i] == ';') {
      if (!key.empty())
        map.insert_or_assign(key, std::nullopt);
      pos = i + 1;
      continue;
    }
    if (s[i] != '=' || key.empty()) {
      pos = malformed("Invalid key", key, i);
      continue;
    }
    ++i;
    if (i < n && s[i] == '"') {
      ++i;
      for (;;) {
        if (i == n) {
          pos = malformed("Unterminated quoted value", key, n);
          break;
        }
        char c = s[i];
        if (c == '"') {
          ++i;
          if (i == n || s[i] == ';') {
            map.insert_or_assign(key, value);
            pos = i + 1;
          } else {
            pos = malformed("Unexpected content after closing quote", key, i);
          }
          break;
        }
        if (c == '\\') {
          ++i;
          if (i == n) {
            pos =
                malformed("Truncated escape sequence in quoted value", key, n);
            break;
          }
          if (s[i] != '\\' && s[i] != '"') {
            pos = malformed("Invalid escape sequence in quoted value", key, i);
            break;
          }
        }
        value += s[i++];
      }
      continue;
    }
    while (i < n && s[i] != ';' && s[i] != '"')
      value += s[i++];
    if (i < n && s[i] == '"') {
      pos =
          malformed("Unquoted value contains forbidden character '\"'", key, i);
      continue;
    }
    map.insert_or_assign(key, value);
    pos = i + 1;
  }
}

void check(bool ok, const char *what) {
  if (ok)
    return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

/// The keys of the trace choice, in the order the map holds them.
const char *const TraceChoiceKeys[] = {"traceDepth",   "traceEnd",
                                       "traceExclude", "traceMaxSize",
                                       "traceScope",   "traceStart"};

/// Reads the trace choice of \p map and checks what it warns about and
/// takes.
void checkTraceChoice(const ArgMap &map) {
  std::vector<std::string> warnings;
  TraceChoice choice = readTraceChoice(map, "top", [&](llvm::StringRef line) {
    warnings.push_back(line.str());
  });
  size_t perKey = 0;
  bool anySignalKey = false;
  for (const char *key : TraceChoiceKeys) {
    auto it = map.find(key);
    if (it == map.end())
      continue;
    ArgMap alone;
    alone.insert_or_assign(it->first, it->second);
    std::vector<std::string> own;
    TraceChoice one = readTraceChoice(
        alone, "top", [&](llvm::StringRef line) { own.push_back(line.str()); });
    check(own.size() <= 1, "more than one warning for a key");
    perKey += own.size();
    if (!own.empty()) {
      check(own[0].find(std::string("(for example ") + key + "=") !=
                std::string::npos,
            "a warning does not give an example of its key");
      check(one.isEverything(), "a key with a warning took effect");
      continue;
    }
    llvm::StringRef k(key);
    if (k == "traceStart")
      check(one.windowStart.has_value(), "traceStart read but not taken");
    else if (k == "traceEnd")
      check(one.windowEnd.has_value(), "traceEnd read but not taken");
    else if (k == "traceMaxSize")
      check(one.maxFileSize == parseByteSize(*it->second),
            "traceMaxSize read but not taken");
    else
      check(!one.signals.selectsEverything(), "a signal key not taken");
    anySignalKey |=
        k == "traceDepth" || k == "traceScope" || k == "traceExclude";
  }
  check(warnings.size() == perKey,
        "the keys warn differently together than alone");
  if (!anySignalKey)
    check(choice.signals.selectsEverything(),
          "no signal key, yet not every signal");
  for (const char *name : {"clk", "core/count", "core/sub/en[3:0]",
                           "core/data/bus[99:0]", "a/b/c/d/e/f", "top/x"}) {
    bool selected = choice.signals.selects(name);
    if (choice.signals.selectsEverything())
      check(selected, "a choice of everything leaves a name out");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);

  ArgMap map;
  std::vector<std::string> warnings;
  parseArgString(input, map,
                 [&](llvm::StringRef line) { warnings.push_back(line.str()); });

  for (const auto &entry : map) {
    check(!entry.first.empty(), "stored key is empty");
    for (char c : entry.first)
      check(isKeyByte(static_cast<unsigned char>(c)), "stored key byte");
  }

  ArgMap expectedMap;
  std::vector<std::string> expectedWarnings;
  referenceParse(input, expectedMap, expectedWarnings);
  check(map == expectedMap, "map differs from the reference reading");
  check(warnings == expectedWarnings,
        "warnings differ from the reference reading");

  // The listing writes key = "value"; written back as an argument string,
  // the entries whose values need no escaping parse to themselves.
  ArgMap plain;
  std::string listing;
  for (const auto &[key, value] : map) {
    if (value && value->find_first_of("\"\\") != std::string::npos)
      continue;
    plain.insert_or_assign(key, value);
    listing += key;
    if (value)
      listing += "=\"" + *value + "\"";
    listing += ';';
  }
  ArgMap reparsed;
  std::vector<std::string> reparseWarnings;
  parseArgString(listing, reparsed, [&](llvm::StringRef line) {
    reparseWarnings.push_back(line.str());
  });
  check(reparseWarnings.empty(), "listing of a parsed map is malformed");
  check(reparsed == plain, "listing does not parse back to its map");

  checkTraceChoice(map);
  return 0;
}
