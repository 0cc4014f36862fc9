//===- FormatFuzzer.cpp - Fuzzing the print statement interpreter ---------===//
//
// Every input becomes a well-formed descriptor list (End-terminated, with
// entries of every kind, unknown kinds included, and random bytes in the
// fields that are not read) and its operands. The list is printed through
// the real variadic ozraRuntimeIR_format, exactly as generated code calls
// it, and the print output is captured from standard output. It must equal
// the text assembled segment by segment: the bytes of String, InlineString
// and Char entries, and for Integer entries what drovn::formatInteger writes
// for an llvm::APInt of the same bits, which must in turn equal the text
// that llvm::APInt::toString and the padding rules give.
//
// Operands live in heap blocks of exactly their size, so that a read past a
// string, past the words of an integer or of any word of a 0-bit integer is
// caught by AddressSanitizer.
//
//===----------------------------------------------------------------------===//

#include "drovn/OzraRuntime.h"
#include "format/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/raw_ostream.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

/// Entries before the End entry, at most.
constexpr size_t MaxEntries = 12;
/// Variadic arguments passed to every call: one per entry that may take
/// one; those beyond the ones the list consumes are ignored.
constexpr size_t NumArgs = MaxEntries;
static_assert(NumArgs == 12, "the call below passes twelve arguments");
constexpr unsigned MaxBitWidth = 2000;

/// Standard output, where llvm::outs() writes, goes to this in-memory file.
int captureFd = -1;

/// Takes the print output written since the last call and empties the file.
std::string takeOutput() {
  llvm::outs().flush();
  off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  std::string text(static_cast<size_t>(end), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pread(captureFd, text.data() + done, text.size() - done,
                      static_cast<off_t>(done));
    if (n <= 0) {
      std::perror("reading the captured print output");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  if (ftruncate(captureFd, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
    std::perror("emptying the captured print output");
    std::abort();
  }
  return text;
}

std::string printable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void fail(const std::string &what, const std::string &expected,
                       const std::string &actual, const std::string &log) {
  std::string message = "FORMAT FUZZER FAILURE: " + what + "\nentries:\n" +
                        log + "expected: \"" + printable(expected) +
                        "\"\nactual:   \"" + printable(actual) + "\"\n";
  if (write(STDERR_FILENO, message.data(), message.size()) < 0)
    std::abort();
  std::abort();
}

/// The default field width of a \p w -bit integer, from the rules for each
/// radix: the digits of the largest magnitude, plus a sign column for
/// signed decimal.
size_t defaultWidth(unsigned w, unsigned radix, bool isSigned) {
  switch (radix) {
  case 2:
    return w;
  case 8:
    return (w + 2) / 3;
  case 16:
    return (w + 3) / 4;
  default: {
    unsigned s = isSigned ? 1 : 0;
    if (w == 0)
      return 1;
    if (w == 1)
      return 1 + s;
    return static_cast<size_t>(std::ceil((w - s) * 0.30103)) + s;
  }
  }
}

/// The text of an Integer entry from llvm::APInt::toString and the padding
/// rules, independently of the library's own conversions.
std::string referenceInteger(const llvm::APInt &value, unsigned radix,
                             bool upperCase, bool leftJustify, char padding,
                             int minWidth, bool isSigned) {
  llvm::SmallVector<char, 64> digits;
  value.toString(digits, radix, isSigned, /*formatAsCLiteral=*/false);
  std::string text(digits.begin(), digits.end());
  // toString writes letters in upper case.
  for (char &c : text)
    c = upperCase ? llvm::toUpper(c) : llvm::toLower(c);
  size_t width = minWidth >= 0
                     ? static_cast<size_t>(minWidth)
                     : defaultWidth(value.getBitWidth(), radix, isSigned);
  if (text.size() >= width)
    return text;
  if (leftJustify)
    return text + std::string(width - text.size(), ' ');
  return std::string(width - text.size(), padding) + text;
}

/// Fills \p count words in one of the shapes where conversions go wrong.
void fillWords(FuzzedDataProvider &data, uint64_t *words, size_t count) {
  uint8_t shape = data.ConsumeIntegral<uint8_t>();
  for (size_t i = 0; i < count; ++i) {
    switch (shape % 6) {
    case 0:
      words[i] = 0;
      break;
    case 1:
      words[i] = ~uint64_t(0);
      break;
    case 2: // Only the lowest word is set; the value is small.
      words[i] = i == 0 ? data.ConsumeIntegral<uint64_t>() : 0;
      break;
    case 3: // Only the top word is set: the sign and neighbouring bits.
      words[i] = i + 1 == count ? data.ConsumeIntegral<uint64_t>() : 0;
      break;
    default:
      words[i] = data.ConsumeIntegral<uint64_t>();
      break;
    }
  }
}

unsigned pickBitWidth(FuzzedDataProvider &data) {
  static constexpr unsigned Edges[] = {0,   1,   2,   3,   4,   7,    8,
                                       31,  32,  33,  63,  64,  65,   127,
                                       128, 129, 191, 192, 193, 1999, 2000};
  switch (data.ConsumeIntegralInRange<int>(0, 3)) {
  case 0:
    return Edges[data.ConsumeIntegralInRange<size_t>(0, std::size(Edges) - 1)];
  case 1:
    return data.ConsumeIntegralInRange<unsigned>(0, 70);
  case 2:
    return data.ConsumeIntegralInRange<unsigned>(0, 300);
  default:
    return data.ConsumeIntegralInRange<unsigned>(0, MaxBitWidth);
  }
}

int16_t pickMinWidth(FuzzedDataProvider &data) {
  switch (data.ConsumeIntegralInRange<int>(0, 5)) {
  case 0:
    return -1;
  case 1:
    return data.ConsumeIntegralInRange<int16_t>(INT16_MIN, -1);
  case 2:
    return 0;
  case 3:
    return data.ConsumeBool() ? INT16_MAX
                              : data.ConsumeIntegralInRange<int16_t>(1, 3000);
  default:
    return data.ConsumeIntegralInRange<int16_t>(1, 80);
  }
}

/// An entry kind that the interpreter does not know. Some keep a known kind
/// in their low 32 bits: the kind is a 64-bit number.
uint64_t pickUnknownKind(FuzzedDataProvider &data) {
  uint64_t low = data.ConsumeIntegralInRange<uint64_t>(0, 8);
  switch (data.ConsumeIntegralInRange<int>(0, 2)) {
  case 0:
    return data.ConsumeIntegralInRange<uint64_t>(5, 300);
  case 1:
    return (data.ConsumeIntegralInRange<uint64_t>(1, 0xffffffff) << 32) | low;
  default:
    return data.ConsumeIntegralInRange<uint64_t>(5, ~uint64_t(0));
  }
}

void fillBytes(FuzzedDataProvider &data, void *place, size_t size) {
  if (size == 0)
    return;
  std::vector<uint8_t> bytes = data.ConsumeBytes<uint8_t>(size);
  bytes.resize(size);
  std::memcpy(place, bytes.data(), size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  captureFd = memfd_create("ozra-format-fuzz-output", 0);
  if (captureFd < 0 || dup2(captureFd, STDOUT_FILENO) < 0) {
    std::perror("capturing standard output");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  size_t numEntries = data.ConsumeIntegralInRange<size_t>(0, MaxEntries);

  std::vector<OzraFormatDescriptor> list;
  // Operands, each in a block of its own of exactly its size.
  std::vector<std::unique_ptr<uint8_t[]>> strings;
  std::vector<std::unique_ptr<uint64_t[]>> values;
  uintptr_t args[NumArgs] = {};
  size_t numArgs = 0;
  std::string expected;
  std::string log;

  for (size_t i = 0; i < numEntries; ++i) {
    OzraFormatDescriptor entry;
    // Bytes that are not read get random content.
    fillBytes(data, &entry, sizeof(entry));
    char line[160];
    switch (data.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: { // String
      entry.kind = OzraFormatString;
      size_t length = data.ConsumeIntegralInRange<size_t>(0, 40);
      std::unique_ptr<uint8_t[]> text(new uint8_t[length]);
      fillBytes(data, text.get(), length);
      entry.payload.string.length = length;
      expected.append(reinterpret_cast<const char *>(text.get()), length);
      args[numArgs++] = reinterpret_cast<uintptr_t>(text.get());
      std::snprintf(line, sizeof(line), "String length %zu\n", length);
      strings.push_back(std::move(text));
      break;
    }
    case 1: { // InlineString: up to 15 bytes, a NUL, then anything.
      entry.kind = OzraFormatInlineString;
      size_t length = data.ConsumeIntegralInRange<size_t>(0, 15);
      for (size_t k = 0; k < length; ++k)
        if (entry.payload.text[k] == '\0')
          entry.payload.text[k] = 'x';
      entry.payload.text[length] = '\0';
      expected.append(entry.payload.text, length);
      std::snprintf(line, sizeof(line), "InlineString length %zu\n", length);
      break;
    }
    case 2:
    case 3: { // Integer
      entry.kind = OzraFormatInteger;
      auto &integer = entry.payload.integer;
      unsigned bitWidth = pickBitWidth(data);
      static constexpr int8_t Radixes[] = {2, 8, 10, 16};
      integer.bitWidth = static_cast<int16_t>(bitWidth);
      integer.minWidth = pickMinWidth(data);
      integer.radix = Radixes[data.ConsumeIntegralInRange<int>(0, 3)];
      integer.paddingChar = data.ConsumeIntegral<char>();
      integer.leftJustify = data.ConsumeBool();
      integer.upperCase = data.ConsumeBool();
      integer.isSigned = data.ConsumeBool();

      size_t numWords = (bitWidth + 63) / 64;
      std::unique_ptr<uint64_t[]> words(new uint64_t[numWords]);
      fillWords(data, words.get(), numWords);
      // The library reads the words in place; the expected text comes from
      // an integer object of the same words, whose bits above the width
      // the constructor drops.
      llvm::APInt value =
          bitWidth == 0
              ? llvm::APInt(0u, 0ull)
              : llvm::APInt(bitWidth,
                            llvm::ArrayRef<uint64_t>(words.get(), numWords));
      std::optional<int> width;
      if (integer.minWidth >= 0)
        width = integer.minWidth;
      std::string viaFormatter;
      llvm::raw_string_ostream os(viaFormatter);
      drovn::formatInteger(os, value, static_cast<unsigned>(integer.radix),
                           integer.upperCase, integer.leftJustify,
                           integer.paddingChar, width, integer.isSigned);
      os.flush();
      std::string reference = referenceInteger(
          value, static_cast<unsigned>(integer.radix), integer.upperCase,
          integer.leftJustify, integer.paddingChar, integer.minWidth,
          integer.isSigned);
      std::snprintf(line, sizeof(line),
                    "Integer bitWidth %u minWidth %d radix %d padding 0x%02x "
                    "left %d upper %d signed %d top word 0x%016llx\n",
                    bitWidth, integer.minWidth, integer.radix,
                    static_cast<unsigned char>(integer.paddingChar),
                    integer.leftJustify, integer.upperCase, integer.isSigned,
                    numWords
                        ? static_cast<unsigned long long>(words[numWords - 1])
                        : 0ull);
      if (viaFormatter != reference)
        fail("formatInteger differs from toString and the padding rules",
             reference, viaFormatter, log + line);
      expected += viaFormatter;
      args[numArgs++] = reinterpret_cast<uintptr_t>(words.get());
      values.push_back(std::move(words));
      break;
    }
    case 4: { // Char: an int in a pointer-sized slot whose upper half is
              // whatever the caller's register held.
      entry.kind = OzraFormatChar;
      uint64_t slot = data.ConsumeIntegral<uint64_t>();
      expected += static_cast<char>(slot & 0xff);
      args[numArgs++] = static_cast<uintptr_t>(slot);
      std::snprintf(line, sizeof(line), "Char 0x%016llx\n",
                    static_cast<unsigned long long>(slot));
      break;
    }
    default: // Skipped, takes no argument.
      entry.kind = pickUnknownKind(data);
      std::snprintf(line, sizeof(line), "unknown kind 0x%llx\n",
                    static_cast<unsigned long long>(entry.kind));
      break;
    }
    log += line;
    list.push_back(entry);
  }

  // The list ends here; the entries after it must not be looked at.
  OzraFormatDescriptor end;
  fillBytes(data, &end, sizeof(end));
  end.kind = OzraFormatEnd;
  list.push_back(end);
  for (int i = 0; i < 2; ++i) {
    OzraFormatDescriptor after;
    fillBytes(data, &after, sizeof(after));
    after.kind = OzraFormatInlineString;
    std::memcpy(after.payload.text, "AFTER-END", 10);
    list.push_back(after);
  }
  // Unused argument slots hold what registers would: anything.
  for (size_t i = numArgs; i < NumArgs; ++i)
    args[i] = static_cast<uintptr_t>(data.ConsumeIntegral<uint64_t>());

  ozraRuntimeIR_format(list.data(), args[0], args[1], args[2], args[3], args[4],
                       args[5], args[6], args[7], args[8], args[9], args[10],
                       args[11]);
  std::string actual = takeOutput();
  if (actual != expected)
    fail("print output differs from the expected segments", expected, actual,
         log);
  return 0;
}
