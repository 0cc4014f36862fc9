//===- SAIFNames.cpp - Names of instances and nets in SAIF ----------------===//

#include "SAIFNames.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringExtras.h"

#include <array>
#include <charconv>

namespace drovn::ozra::runtime::impl {

namespace {

/// Words that readers take as keywords wherever they stand.
constexpr std::array<llvm::StringRef, 28> Keywords = {
    "SAIFILE",  "SAIFVERSION",  "DIRECTION", "DESIGN",  "DATE",
    "VENDOR",   "PROGRAM_NAME", "VERSION",   "DIVIDER", "TIMESCALE",
    "DURATION", "INSTANCE",     "NET",       "PORT",    "VIRTUAL",
    "T0",       "T1",           "TX",        "TZ",      "TB",
    "TC",       "IG",           "TGC",       "IK",      "COND",
    "RISE",     "FALL",         "IOPATH"};

bool isPlain(char c) { return llvm::isAlnum(c) || c == '_'; }

/// Characters that readers reject even when escaped.
bool isRejected(char c) { return c == ':' || c == '-' || c == '/'; }

/// The decimal number \p text, of digits only, blanks ("_" in a printable
/// name) around it allowed.
bool parseBitNumber(llvm::StringRef text, int64_t &number) {
  text = text.trim("_ ");
  if (text.empty() || !llvm::all_of(text, llvm::isDigit))
    return false;
  uint64_t value;
  if (text.getAsInteger(10, value) || value > uint64_t(INT32_MAX))
    return false;
  number = int64_t(value);
  return true;
}

} // namespace

void appendSAIFName(std::string &out, llvm::StringRef name) {
  if (name.empty() || llvm::isDigit(name.front()) ||
      !(isPlain(name.front()) || isRejected(name.front())))
    out += '_';
  // Most names are plain throughout: they go in at once.
  size_t plain = 0;
  while (plain < name.size() && isPlain(name[plain]))
    ++plain;
  out.append(name.data(), plain);
  for (char c : name.drop_front(plain)) {
    if (isPlain(c)) {
      out += c;
    } else if (isRejected(c)) {
      out += '_';
    } else {
      out += '\\';
      out += c;
    }
  }
  // Every keyword starts with a capital letter.
  if (!name.empty() && name.front() >= 'A' && name.front() <= 'Z' &&
      llvm::is_contained(Keywords, name))
    out += '_';
}

SAIFSignalName splitSignalName(llvm::StringRef name, uint32_t width) {
  SAIFSignalName signal;
  signal.base = name;
  signal.numbered = width > 1;
  signal.lsb = 0;
  signal.step = 1;
  size_t open = name.rfind('[');
  if (!name.endswith("]") || open == llvm::StringRef::npos || open == 0)
    return signal;
  llvm::StringRef range = name.slice(open + 1, name.size() - 1);
  auto [msbText, lsbText] = range.split(':');
  int64_t msb, lsb;
  if (!parseBitNumber(msbText, msb))
    return signal;
  if (range.contains(':')) {
    if (!parseBitNumber(lsbText, lsb))
      return signal;
  } else {
    lsb = msb;
  }
  uint64_t span = uint64_t(msb > lsb ? msb - lsb : lsb - msb) + 1;
  llvm::StringRef base = name.take_front(open).rtrim('_');
  if (base.empty())
    return signal;
  // The range names the signal either way; its numbers count only when
  // they give each bit one.
  signal.base = base;
  if (span != width)
    return signal;
  signal.numbered = true;
  signal.lsb = lsb;
  signal.step = msb >= lsb ? 1 : -1;
  return signal;
}

void appendSAIFNetName(std::string &out, const SAIFSignalName &signal,
                       uint32_t bit) {
  appendSAIFName(out, signal.base);
  if (!signal.numbered)
    return;
  char number[24];
  char *end =
      std::to_chars(number, number + sizeof(number), signal.numberOf(bit)).ptr;
  out += "\\[";
  out.append(number, end);
  out += "\\]";
}

} // namespace drovn::ozra::runtime::impl
