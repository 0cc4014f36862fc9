//===- RuntimeArgs.cpp - The runtime argument string ----------------------===//
//
// Arguments are separated by semicolons; each is a key alone or a key, an
// equals sign and a value, which may be quoted. Malformed arguments are
// reported and skipped up to the next semicolon.
//
//===----------------------------------------------------------------------===//

#include "RuntimeArgs.h"
#include "support/Messages.h"

#include <cctype>

namespace drovn::ozra::runtime::impl {

namespace {

// Reads the argument string with a state machine fed one byte at a time, and picks the trace
// format from the keys found. ArgParser gathers a key and a value across steps; a separator
// outside quotes stores them in the caller's map or, after an error, ends the skipping. An error
// drops the argument being read, while entries already stored stay in the map.
enum class ParserState {
  Key,
  ValueStart,
  UnquotedValue,
  QuotedValue,
  Escape,
  AfterQuote,
  SkipToSeparator
};

/// Working state of one parse.
class ArgParser {
public:
  ArgParser(ArgMap &map, llvm::function_ref<void(llvm::StringRef)> warn)
      : map(map), warn(warn) {}

  /// Feeds one byte, or the end of the string when \p atEnd is set.
  void step(unsigned char c, bool atEnd);

private:
  void store() {
    // The flag decides, not the emptiness of the value: "k=;" stores an empty string, while "k;"
    // stores nullopt.
    if (hasValue)
      map.insert_or_assign(key, value);
    else
      map.insert_or_assign(key, std::nullopt);
    clear();
  }

  void report(llvm::StringRef reason) {
    std::string text = "Malformed runtime argument: ";
    text += reason;
    // The key has to be read before clear() empties it. An error on a key's first byte names no
    // key.
    if (!key.empty()) {
      text += " for key \"";
      text += key;
      text += '"';
    }
    text += ", ignoring";
    warn(formatMessageLine(MessageLevel::Warning, text));
    clear();
    state = ParserState::SkipToSeparator;
  }

  void clear() {
    key.clear();
    value.clear();
    hasValue = false;
  }

  // Spaces are not graphic characters, so "a; b" stores a and then reports an invalid key. The
  // unsigned char parameter keeps bytes above 127 within the range isgraph accepts.
  static bool isKeyByte(unsigned char c) {
    return std::isgraph(c) && c != '"' && c != '=';
  }

  ArgMap &map;
  llvm::function_ref<void(llvm::StringRef)> warn;
  ParserState state = ParserState::Key;
  std::string key;
  std::string value;
  bool hasValue = false;
};

void ArgParser::step(unsigned char c, bool atEnd) {
  bool separator = atEnd || c == ';';
  switch (state) {
  case ParserState::Key:
    if (separator) {
      // Empty arguments, as in ";;" or after a trailing semicolon, pass silently.
      if (!key.empty())
        store();
    } else if (c == '=' && !key.empty()) {
      hasValue = true;
      state = ParserState::ValueStart;
    } else if (isKeyByte(c)) {
      key += char(c);
    } else {
      report("Invalid key");
    }
    return;
  case ParserState::ValueStart:
    if (!atEnd && c == '"') {
      state = ParserState::QuotedValue;
    } else if (separator) {
      store();
      state = ParserState::Key;
    } else {
      // An equals sign is accepted here, so "k==x" stores "=x".
      value += char(c);
      state = ParserState::UnquotedValue;
    }
    return;
  case ParserState::UnquotedValue:
    if (separator) {
      store();
      state = ParserState::Key;
    } else if (c == '"') {
      report("Unquoted value contains forbidden character '\"'");
    } else {
      value += char(c);
    }
    return;
  case ParserState::QuotedValue:
    // Tests atEnd rather than separator, so a semicolon inside quotes belongs to the value:
    // k="a;b" stores a;b.
    if (atEnd)
      report("Unterminated quoted value");
    else if (c == '"')
      state = ParserState::AfterQuote;
    else if (c == '\\')
      state = ParserState::Escape;
    else
      value += char(c);
    return;
  case ParserState::Escape:
    if (atEnd) {
      report("Truncated escape sequence in quoted value");
    } else if (c == '\\' || c == '"') {
      value += char(c);
      state = ParserState::QuotedValue;
    } else {
      report("Invalid escape sequence in quoted value");
    }
    return;
  case ParserState::AfterQuote:
    if (separator) {
      store();
      state = ParserState::Key;
    } else {
      report("Unexpected content after closing quote");
    }
    return;
  case ParserState::SkipToSeparator:
    if (!atEnd && c == ';')
      state = ParserState::Key;
    return;
  }
}

} // namespace

void parseArgString(llvm::StringRef text, ArgMap &map,
                    llvm::function_ref<void(llvm::StringRef)> warn) {
  ArgParser parser(map, warn);
  for (char c : text)
    parser.step(static_cast<unsigned char>(c), false);
  // Completes the last argument, which needs no trailing semicolon, or reports a quote left open.
  parser.step(0, true);
}

// Only the presence of a key counts: "vcd=0" still selects VCD.
TraceMode traceModeOf(const ArgMap &args) {
  if (args.count("saif"))
    return TraceMode::SAIF;
  if (args.count("fst"))
    return TraceMode::FST;
  if (args.count("vcd"))
    return TraceMode::VCD;
  return TraceMode::None;
}

} // namespace drovn::ozra::runtime::impl
