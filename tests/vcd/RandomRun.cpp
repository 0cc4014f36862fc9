//===- RandomRun.cpp - A long random run of a traced model ----------------===//

#include "RandomRun.h"

#include "ValueBits.h"

#include <algorithm>
#include <cstdio>

namespace ozra_test {

// Lays the taps out behind the 8-byte time word, each rounded up to whole 64-bit words: width 65
// takes 16 bytes, width 0 takes none and shares its offset with the next tap. The capacity starts
// from the longest record, its index word included, so that one still fits when `extraCapacity` is
// 0.
RandomRun::RandomRun(std::vector<unsigned> widths, uint64_t numRecords,
                     uint32_t extraCapacity, uint64_t seed, Names names)
    : widths(std::move(widths)), numRecords(numRecords), seed(seed),
      names(names) {
  std::vector<TapSpec> taps;
  uint32_t maxRecordWords = 1;
  // The parameter `widths` has been moved from, so the member must be read through `this`.
  for (size_t i = 0; i < this->widths.size(); ++i) {
    unsigned w = this->widths[i];
    TapSpec tap{storageSize, w, {nameOf(i, names)}};
    if (i % 5 == 0)
      tap.names.push_back("alias_t" + std::to_string(i));
    taps.push_back(tap);
    storageSize += (uint64_t(w) + 63) / 64 * 8;
    maxRecordWords = std::max(maxRecordWords, 1 + (w + 63) / 64);
  }
  model = std::make_unique<TestModel>("rand", storageSize, taps,
                                      maxRecordWords + extraCapacity);
}

std::string RandomRun::nameOf(size_t tap, Names names) {
  std::string name = "s" + std::to_string(tap % 4) + "/";
  if (tap % 3 == 0)
    name += "deep/er/";
  std::string var = "t" + std::to_string(tap);
  if (names == Names::Plain)
    return name + var;
  // The tap number stays in every name, so odd names remain distinct.
  switch (tap % 7) {
  case 1:
    return name + "my reg/" + var + " q";
  case 2:
    return name + "\x01sub\x80\xff/" + var;
  case 3:
    return name + "/" + var; // an empty scope part
  case 4:
    return name + var + "[7:0]";
  case 5:
    return name + "a.b$c/" + var;
  default:
    return name + var;
  }
}

// Tap 3 gives "s3/deep/er/t3" and so "rand.s3.deep.er.t3".
std::string RandomRun::pathOf(size_t tap) {
  std::string path = "rand." + nameOf(tap);
  std::replace(path.begin(), path.end(), '/', '.');
  return path;
}

std::vector<uint8_t> RandomRun::initialStorage() const {
  // A generator of its own, so that asking for the initial values never shifts the sequence
  // `drive` draws.
  std::mt19937_64 rng(seed ^ 0x5555);
  std::vector<uint8_t> bytes(storageSize);
  for (uint8_t &b : bytes)
    b = uint8_t(rng());
  for (size_t i = 0; i < 8; ++i)
    bytes[i] = 0; // the time word starts at 0
  return bytes;
}

std::string RandomRun::initialBits(size_t tap) const {
  std::vector<uint8_t> initial = initialStorage();
  std::vector<uint64_t> words((widths[tap] + 63) / 64);
  const uint8_t *stored = initial.data() + model->taps[tap].stateOffset;
  // Joins the bytes with the lowest first: byte 9 lands in word 1, shifted by 8.
  for (size_t i = 0; i < words.size() * 8; ++i)
    words[i / 8] |= uint64_t(stored[i]) << (i % 8 * 8);
  return bitsOf(words.data(), widths[tap]);
}

ChildResult RandomRun::runWith(const std::string &args) const {
  return runInChild([&] {
    TracedInstance m(*model, args);
    driveInstance(m, [](uint64_t) {});
    m.remove();
    std::printf("swaps %llu\n", (unsigned long long)m.numSwaps);
  });
}

std::vector<WrittenValue> RandomRun::expectedValues(uint64_t &finalTime) const {
  std::vector<WrittenValue> values;
  values.reserve(numRecords);
  finalTime = 0;
  // Replays what the child ran: `drive` makes its draws whatever the callbacks do, so the empty
  // hand-over changes nothing.
  drive(
      [&](uint64_t time, size_t tap, const std::vector<uint64_t> &value) {
        values.push_back({time, tap, bitsOf(value.data(), widths[tap])});
      },
      [&](uint64_t time) { finalTime = time; }, [] {});
  return values;
}

} // namespace ozra_test
