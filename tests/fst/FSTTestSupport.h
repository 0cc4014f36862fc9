//===- FSTTestSupport.h - Reading back the files of the FST writer -*- C++ -*-//
//
// The FST tests write files with the writer and read them back with
// GTKWave's command-line tools. This holds what they share: outputs that
// keep the bytes in memory or fail on purpose, reading a file with
// `fst2vcd` or `fstminer`, splitting a file into its blocks and checking
// its structure.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_FST_FSTTESTSUPPORT_H
#define OZRA_TESTS_FST_FSTTESTSUPPORT_H

#include "VCDReader.h"
#include "fst/FSTOutput.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace fst_test {

using drovn::ozra::runtime::impl::FSTOutput;

/// An output that keeps the file in memory and counts its calls. A patch
/// outside the bytes appended so far is an error of the writer: it fails
/// and is counted.
class MemoryOutput : public FSTOutput {
public:
  bool append(const void *data, size_t n) override;
  bool patch(uint64_t offset, const void *data, size_t n) override;

  std::vector<uint8_t> bytes;
  unsigned appends = 0;
  unsigned patches = 0;
  unsigned badPatches = 0;
};

/// Forwards to another output until its \p failAt-th call (1-based,
/// appends and patches counted together), which fails; with \p halfAppend
/// that call, when it is an append, first forwards the first half of its
/// bytes, as a process killed in the middle of a write would leave them.
/// Every later call fails without being forwarded and is counted in
/// `callsAfterFailure`.
class FaultyOutput : public FSTOutput {
public:
  FaultyOutput(FSTOutput &target, unsigned failAt, bool halfAppend = false)
      : target(target), failAt(failAt), halfAppend(halfAppend) {}
  bool append(const void *data, size_t n) override;
  bool patch(uint64_t offset, const void *data, size_t n) override;

  unsigned calls = 0;
  unsigned callsAfterFailure = 0;
  bool failedOnAppend = false;

private:
  FSTOutput &target;
  unsigned failAt;
  bool halfAppend;
};

/// Reads the FST file \p path with fst2vcd (found on PATH) and parses what
/// it prints into \p out; returns an empty string or what went wrong: no
/// fst2vcd, a failure of it, a message of it or text that does not parse.
std::string readWithFst2vcd(const std::string &path, ozra_test::VCDFile &out);

/// One line of what `fstminer -c -m 1` prints: a signal, named after its
/// first name, holding a value with a 1 in it at a time.
struct MinerLine {
  uint64_t time = 0;
  std::string name;
  std::string value;
};

/// Reads the FST file \p path with fstminer (found on PATH), listing every
/// value with a 1 in it, into \p out; returns an empty string or what went
/// wrong.
std::string readWithFstminer(const std::string &path,
                             std::vector<MinerLine> &out);

/// One block of an FST file.
struct Block {
  uint8_t tag = 0;
  uint64_t offset = 0;
  /// The bytes after the section length.
  std::vector<uint8_t> payload;
};

/// Splits \p file into its blocks; stops at a block that runs past the end
/// and reports that in \p truncated.
std::vector<Block> splitBlocks(const std::vector<uint8_t> &file,
                               bool *truncated = nullptr);

/// What the value-change blocks of a file do with their chains.
struct ChainSummary {
  /// The pack types of the blocks.
  std::set<uint8_t> packs;
  /// Chains stored compressed and stored raw.
  uint64_t compressed = 0;
  uint64_t raw = 0;
};

/// A compression of the chains that a traced run asks for with the
/// runtime argument "fstChains", and the pack type of its blocks.
struct ChainCompression {
  const char *name;
  /// The argument, with the ';' that joins it to the others.
  const char *arg;
  uint8_t pack;
};

/// zlib, and LZ4 where the library was built with it: the compressions
/// that traced runs of this build can write.
const std::vector<ChainCompression> &chainCompressions();

/// The pack types of the complete value-change blocks of \p file, which
/// may be unfinished or cut.
std::set<uint8_t> packTypes(const std::vector<uint8_t> &file);

/// Checks the structure of a finished FST file as this writer makes it,
/// including what GTKWave's reader tolerates but other readers may not:
/// header counts and times, one hierarchy whose var records give the
/// geometry's widths, and for every value-change block its times, frame
/// length, a chain index that covers exactly every handle, chains that
/// decompress to their stated length and whose entries stay inside the
/// time table, the memory-for-traversal sum, and a chain for handle 1 in
/// every block after the first. Returns an empty string or the first fault;
/// when that is none, \p chains (if given) has what the blocks hold.
std::string checkStructure(const std::vector<uint8_t> &file,
                           ChainSummary *chains = nullptr);

/// Reads a whole file.
std::vector<uint8_t> readBytes(const std::string &path);
/// Writes \p bytes to \p path; false on failure.
bool writeBytes(const std::string &path, const std::vector<uint8_t> &bytes);

} // namespace fst_test

#endif // OZRA_TESTS_FST_FSTTESTSUPPORT_H
