//===- VCDReader.cpp - Reading VCD text back in tests ---------------------===//

#include "VCDReader.h"

#include <algorithm>
#include <cctype>

namespace ozra_test {

namespace {

/// The words of the declaration section, one at a time.
class Words {
public:
  explicit Words(const std::string &text) : text(text) {}
  /// The next word; empty at the end of the text.
  std::string next() {
    while (pos < text.size() && std::isspace((unsigned char)text[pos]))
      ++pos;
    size_t start = pos;
    while (pos < text.size() && !std::isspace((unsigned char)text[pos]))
      ++pos;
    return text.substr(start, pos - start);
  }
  /// Appends the words up to the next "$end" to \p words; false when the
  /// text ends first.
  bool upToEnd(std::vector<std::string> &words) {
    for (std::string word = next(); !word.empty(); word = next()) {
      if (word == "$end")
        return true;
      words.push_back(word);
    }
    return false;
  }
  /// The offset of the line after the current word.
  size_t nextLine() const {
    size_t eol = text.find('\n', pos);
    return eol == std::string::npos ? text.size() : eol + 1;
  }

private:
  const std::string &text;
  size_t pos = 0;
};

std::string joined(const std::vector<std::string> &words, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i)
    text += (i > from ? " " : "") + words[i];
  return text;
}

bool isDecimal(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

/// Reads the declarations up to $enddefinitions; returns the offset of the
/// first line after it.
size_t parseDeclarations(const std::string &text, VCDFile &file) {
  Words in(text);
  std::vector<std::string> scopes;
  for (std::string word = in.next(); !word.empty(); word = in.next()) {
    if (word == "$enddefinitions") {
      std::vector<std::string> rest;
      if (!in.upToEnd(rest) || !rest.empty())
        file.badLines.push_back("$enddefinitions without its $end");
      if (!scopes.empty())
        file.badLines.push_back("$scope " + scopes.back() + " not closed");
      return in.nextLine();
    }
    if (word[0] != '$' || word == "$end") {
      file.badLines.push_back("stray word in the declarations: " + word);
      continue;
    }
    std::vector<std::string> words;
    if (!in.upToEnd(words)) {
      file.badLines.push_back(word + " without its $end");
      break;
    }
    if (word == "$scope") {
      // "$scope module $end" is a scope without a name.
      if (words.empty())
        file.badLines.push_back("$scope without a kind");
      scopes.push_back(joined(words, 1));
    } else if (word == "$upscope") {
      if (scopes.empty())
        file.badLines.push_back("$upscope without its $scope");
      else
        scopes.pop_back();
    } else if (word == "$var") {
      if (words.size() < 4 || !isDecimal(words[1])) {
        file.badLines.push_back("bad $var: " + joined(words));
        continue;
      }
      VCDVariable v;
      v.width = uint32_t(std::stoul(words[1]));
      v.code = words[2];
      for (const std::string &s : scopes)
        v.path += s + ".";
      v.path += joined(words, 3);
      if (!file.vars.emplace(v.path, v).second)
        file.badLines.push_back("$var " + v.path + " declared twice");
    } else if (word == "$version") {
      file.version = joined(words);
    } else if (word == "$timescale") {
      file.timescale = joined(words);
    }
    // Other blocks, such as $date and $comment, say nothing we check.
  }
  file.badLines.push_back("no $enddefinitions");
  return text.size();
}

bool isBit(char c) {
  return c == '0' || c == '1' || c == 'x' || c == 'z' || c == 'X' || c == 'Z';
}

bool isUnknown(char c) { return c == 'x' || c == 'X'; }

/// The value of every bit: an all-x value is "x" whatever its width.
std::string normalize(std::string value) {
  if (!value.empty() &&
      std::find_if_not(value.begin(), value.end(), isUnknown) == value.end())
    return "x";
  return value;
}

} // namespace

VCDFile parseVCD(const std::string &text) {
  VCDFile file;
  size_t pos = parseDeclarations(text, file);
  uint64_t now = 0;
  std::map<std::string, uint32_t> widths;
  for (const auto &[path, v] : file.vars)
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
    e.time = now;
    auto zeroWidth = widths.find(line);
    if (line[0] == '#') {
      // Up to 20 digits: anything longer is beyond 64 bits.
      std::string digits = line.substr(1);
      if (!isDecimal(digits) || digits.size() > 20 ||
          (digits.size() == 20 && digits > "18446744073709551615")) {
        file.badLines.push_back(line);
        continue;
      }
      e.isTime = true;
      e.time = now = std::stoull(digits);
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
    if (!e.isTime) {
      if (widths.find(e.code) == widths.end()) {
        file.badLines.push_back(line);
        continue;
      }
      file.eventsOfCode[e.code].push_back(file.events.size());
    }
    file.events.push_back(std::move(e));
  }
  return file;
}

int VCDFile::widthOf(const std::string &code) const {
  for (const auto &[path, v] : vars)
    if (v.code == code)
      return int(v.width);
  return -1;
}

std::vector<uint64_t> VCDFile::times() const {
  std::vector<uint64_t> result;
  for (const VCDEvent &e : events)
    if (e.isTime)
      result.push_back(e.time);
  return result;
}

History VCDFile::historyOf(const std::string &path) const {
  auto var = vars.find(path);
  if (var == vars.end())
    return {};
  auto positions = eventsOfCode.find(var->second.code);
  if (positions == eventsOfCode.end())
    return {};
  std::vector<std::pair<uint64_t, std::string>> raw;
  size_t width = var->second.width;
  for (size_t at : positions->second) {
    std::string value = events[at].bits;
    // Readers extend a vector written with fewer digits by its leading
    // digit when that is x or z, else by 0.
    if (value.size() < width) {
      char lead = value.empty() ? '0' : value[0];
      value.insert(0, width - value.size(), lead == '1' ? '0' : lead);
    }
    raw.emplace_back(events[at].time, std::move(value));
  }
  return collapse(raw);
}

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

std::map<std::string, std::pair<unsigned, History>>
signalHistories(const VCDFile &file) {
  std::map<std::string, std::pair<unsigned, History>> result;
  for (const auto &[path, v] : file.vars)
    result[path] = {v.width, file.historyOf(path)};
  return result;
}

} // namespace ozra_test
