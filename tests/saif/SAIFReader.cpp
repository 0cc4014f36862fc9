//===- SAIFReader.cpp - Reading SAIF files back in tests ------------------===//

#include "SAIFReader.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace ozra_test {

namespace {

// Turns SAIF text into a SAIFFile with a recursive descent parser, and separately counts the
// activity in a VCD so that the two can be compared. The parser takes one token at a time:
// parseFile reads the header entries and the top instance, parseInstance calls itself for nested
// instances, and parseNets fills in the figures. Its methods share the read position and a failure
// flag; the first error sets the flag, after which no more text is read. The VCD count replays the
// events in order, keeping a state for each bit of each code, and closes the open spans at the
// last time seen.
struct Token {
  enum Kind { Open, Close, String, Word, End } kind;
  /// A word as written (escapes kept), or a string without its quotes.
  std::string text;
};

class Parser {
public:
  Parser(const std::string &text, SAIFFile &file) : text(text), file(file) {}

  void parseFile() {
    expect(Token::Open);
    if (next().text != "SAIFILE")
      error("no SAIFILE");
    const std::set<std::string> known = {
        "SAIFVERSION",  "DIRECTION", "DESIGN",  "DATE",      "VENDOR",
        "PROGRAM_NAME", "VERSION",   "DIVIDER", "TIMESCALE", "DURATION"};
    bool sawInstance = false;
    while (!failed) {
      Token t = next();
      if (t.kind == Token::Close)
        break;
      if (t.kind != Token::Open)
        return error("expected ( in the file");
      Token key = next();
      if (key.text == "INSTANCE") {
        if (sawInstance)
          error("a second top INSTANCE");
        sawInstance = true;
        parseInstance("");
        continue;
      }
      if (!known.count(key.text))
        return error("unknown header entry " + key.text);
      std::string value;
      // The End test is what stops this loop on truncated text, since next() returns End again and
      // again there.
      for (Token v = next(); v.kind != Token::Close; v = next()) {
        if (v.kind == Token::End || v.kind == Token::Open)
          return error("bad header entry " + key.text);
        if (!value.empty())
          value += ' ';
        value += v.text;
      }
      file.header[key.text] = value;
      // A value of several words holds a space, so number() refuses it: (DURATION 1 2) gives "1 2"
      // and an error.
      if (key.text == "DURATION")
        file.duration = number(value);
    }
    if (!sawInstance)
      error("no INSTANCE");
    // After an earlier error next() returns End, so this adds no second message about the rest of
    // the text.
    if (next().kind != Token::End)
      error("text after the end of the file");
  }

  // Set by error() and never cleared. Later messages may merely follow from the first, so the
  // front of the error list is the one that tells the cause.
  bool failed = false;

private:
  void parseInstance(const std::string &outer) {
    Token name = next();
    if (name.kind != Token::Word)
      return error("INSTANCE without a name");
    std::string path = outer.empty() ? name.text : outer + "/" + name.text;
    checkName(name.text, false);
    // Pushed before the body is read, so a parent comes before its children: "top", then "top/r".
    file.instances.push_back(path);
    bool sawNet = false, sawInstance = false;
    while (!failed) {
      Token t = next();
      if (t.kind == Token::Close)
        return;
      if (t.kind != Token::Open)
        return error("expected ( in INSTANCE " + path);
      Token key = next();
      if (key.text == "INSTANCE") {
        sawInstance = true;
        parseInstance(path);
      } else if (key.text == "NET") {
        // An instance takes at most one NET section, and it must come before the nested instances.
        if (sawNet || sawInstance)
          error("NET section out of place in " + path);
        sawNet = true;
        parseNets(path);
      } else {
        return error("unknown entry " + key.text + " in " + path);
      }
    }
  }

  void parseNets(const std::string &path) {
    bool any = false;
    while (!failed) {
      Token t = next();
      if (t.kind == Token::Close) {
        if (!any)
          error("empty NET section in " + path);
        return;
      }
      if (t.kind != Token::Open)
        return error("expected ( in NET of " + path);
      Token name = next();
      if (name.kind != Token::Word)
        return error("net without a name in " + path);
      checkName(name.text, true);
      // An escaped name such as c\[3\] becomes c[3], the form in which activityOfVCD writes its
      // bits.
      std::string plain;
      for (char c : name.text)
        if (c != '\\')
          plain += c;
      NetActivity activity;
      const char *const fields[] = {"T0", "T1", "TX", "TC", "IG"};
      uint64_t *values[] = {&activity.t0, &activity.t1, &activity.tx,
                            &activity.tc, &activity.ig};
      // The five figures must all be present and in this order. After a failure next() gives an
      // empty text, which matches no field name, so the loop returns at its next turn.
      for (size_t i = 0; i < 5; ++i) {
        expect(Token::Open);
        if (next().text != fields[i])
          return error("expected " + std::string(fields[i]) + " for " + plain);
        *values[i] = number(next().text);
        expect(Token::Close);
      }
      expect(Token::Close);
      file.entries.emplace_back(path + "/" + plain, activity);
      file.nets[path + "/" + plain] = activity;
      any = true;
    }
  }

  /// Names as readers take them: every character but letters, digits and
  /// "_" escaped; no ":", "-" or "/"; no digit, backslash or "$" first; no
  /// keyword; for nets no range.
  void checkName(const std::string &name, bool net) {
    static const std::set<std::string> keywords = {
        "SAIFILE", "INSTANCE", "NET", "PORT", "T0", "T1",
        "TX",      "TC",       "IG",  "TZ",   "TB", "DURATION"};
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) ||
        name[0] == '\\' || name[0] == '$')
      error("name that readers reject at its start: " + name);
    // This search ignores escapes, so a\-b is refused as well as a-b.
    if (name.find_first_of(":-/") != std::string::npos)
      error("name with a character that readers reject: " + name);
    if (keywords.count(name))
      error("name that is a keyword: " + name);
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      // Steps over the escaped character, so that the test below sees just the unescaped ones: in
      // c\[3\] it checks c and 3.
      if (c == '\\') {
        ++i;
        continue;
      }
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
        error("unescaped character in " + name);
    }
    (void)net;
  }

  uint64_t number(const std::string &word) {
    // The digits are checked first because stoull by itself would skip leading space and accept a
    // sign, turning "-1" into a huge value. The largest uint64_t has 20 digits.
    if (word.empty() || word.size() > 20 ||
        !std::all_of(word.begin(), word.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      error("not an unsigned integer: " + word);
      return 0;
    }
    return std::stoull(word);
  }

  void expect(Token::Kind kind) {
    if (next().kind != kind)
      error("unexpected token");
  }

  Token next() {
    while (pos < text.size() &&
           std::isspace(static_cast<unsigned char>(text[pos])))
      ++pos;
    if (pos >= text.size() || failed)
      return {Token::End, ""};
    char c = text[pos];
    if (c == '(' || c == ')') {
      ++pos;
      return {c == '(' ? Token::Open : Token::Close, std::string(1, c)};
    }
    if (c == '"') {
      // A string ends at the next quote; a backslash before that quote does not escape it.
      size_t close = text.find('"', pos + 1);
      if (close == std::string::npos) {
        error("unterminated string");
        return {Token::End, ""};
      }
      std::string s = text.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      return {Token::String, s};
    }
    std::string word;
    while (pos < text.size()) {
      char d = text[pos];
      // The pair is taken whole, so an escaped space, parenthesis or quote does not end the word.
      // The backslash stays in the text for checkName to see.
      if (d == '\\' && pos + 1 < text.size()) {
        word += d;
        word += text[pos + 1];
        pos += 2;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(d)) || d == '(' || d == ')' ||
          d == '"')
        break;
      word += d;
      ++pos;
    }
    return {Token::Word, word};
  }

  void error(const std::string &message) {
    file.errors.push_back(message);
    failed = true;
  }

  // Text and result are held by reference and must outlive the parser.
  const std::string &text;
  SAIFFile &file;
  size_t pos = 0;
};

} // namespace

// What was read before an error stays in the result, next to the message.
SAIFFile parseSAIF(const std::string &text) {
  SAIFFile file;
  Parser parser(text, file);
  parser.parseFile();
  return file;
}

std::map<std::string, NetActivity> activityOfVCD(const VCDFile &vcd,
                                                 uint64_t &duration) {
  struct BitState {
    char value;
    uint64_t since;
    NetActivity activity;
  };
  // Per code: the bits, least significant first.
  std::map<std::string, std::vector<BitState>> codes;
  // Paths that share a code share one set of bits, so aliases get equal figures.
  for (const auto &[path, var] : vcd.vars)
    codes[var.code].assign(var.width, BitState{'0', 0, NetActivity()});
  std::map<std::string, bool> seen;
  uint64_t end = 0;
  for (const VCDEvent &event : vcd.events) {
    // Time lines count too, so a last one without value changes still lengthens the duration.
    end = std::max(end, event.time);
    if (event.isTime)
      continue;
    std::vector<BitState> &bits = codes[event.code];
    bool first = !seen[event.code];
    seen[event.code] = true;
    // Event bits come most significant first: in "0100", i = 2 reads index 1, the '1'. Bits beyond
    // a shorter value keep their state.
    for (size_t i = 0; i < bits.size() && i < event.bits.size(); ++i) {
      char v = event.bits[event.bits.size() - 1 - i];
      BitState &bit = bits[i];
      if (first) {
        // The value at time 0 is where the bit starts, not a change.
        bit.value = v;
        continue;
      }
      if (v == bit.value)
        continue;
      // Time at 1 is added when the bit leaves 1; a span still open at the end is added below.
      if (bit.value == '1')
        bit.activity.t1 += event.time - bit.since;
      bit.value = v;
      bit.since = event.time;
      ++bit.activity.tc;
    }
  }
  duration = end;
  std::map<std::string, NetActivity> nets;
  for (const auto &[path, var] : vcd.vars) {
    std::string name = path;
    std::replace(name.begin(), name.end(), '.', '/');
    const std::vector<BitState> &bits = codes[var.code];
    for (size_t i = 0; i < bits.size(); ++i) {
      // A copy, so that a second path with the same code does not add the open span twice.
      NetActivity a = bits[i].activity;
      if (bits[i].value == '1')
        a.t1 += end - bits[i].since;
      // Time at any value other than '1' counts as T0. A bit that starts at 0 and rises at 100,
      // with the end at 200, gets T1 = 200 - 100 = 100, T0 = 100 and TC = 1.
      a.t0 = end - a.t1;
      std::string net = name;
      if (bits.size() > 1)
        net += "[" + std::to_string(i) + "]";
      nets[net] = a;
    }
  }
  return nets;
}

} // namespace ozra_test
