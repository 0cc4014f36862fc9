//===- FSTFormat.h - Block tags, field offsets and sizes of FST --*- C++
//-*-===//
//
// The numbers of the FST file layout that this writer uses, by name, and the
// rules of GTKWave's reader that shape the blocks it writes.
//
// File layout written here: the header (330 bytes), the hierarchy block
// (LZ4, or gzip without LZ4), the geometry block, then the value-change
// blocks of type 8 (signed chain index). Putting the hierarchy and the
// widths first keeps an unfinished file readable; the header's times stay
// 0 until `finish`, which GTKWave's reader takes as "not finished" and
// answers by taking the times from the blocks themselves.
//
// Rules of GTKWave's reader that shape the blocks:
// - the values of time 0 must be chain entries at index 0 of the first
//   block: the first block's frame is ignored when its begin time is its
//   first time-table entry;
// - from the second block on, handle 1 must have a chain, or the reader
//   measures a chain from a stale position left by the previous block and
//   gives one signal another's values; every block after the first
//   therefore starts with handle 1's current value at index 0;
// - a block tagged 255 ends the reading of values wherever it is, which is
//   what makes the tag "being written" safe for the last block;
// - the chain index mixes unsigned runs and signed literals, and the
//   memory-for-traversal field must cover every uncompressed chain.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTFORMAT_H
#define DROVN_OZRA_FST_FSTFORMAT_H

#include "fst/FSTEncoding.h"

#include <cstddef>
#include <cstdint>

namespace drovn::ozra::runtime::impl::fst {

/// Tags of the blocks written here.
enum : uint8_t {
  TagHeader = 0,
  TagGeometry = 3,
  TagHierarchyGzip = 4,
  TagHierarchyLZ4 = 6,
  TagValueChanges = 8,
  TagBeingWritten = 255,
};

/// Hierarchy record bytes.
enum : uint8_t {
  RecordScope = 254,
  RecordUpscope = 255,
  ScopeModule = 0,
  VarWire = 16,
  DirectionImplicit = 0,
};

/// Every block starts with its tag and the u64 length of the rest.
constexpr size_t BlockTagSize = 1;
constexpr size_t SectionLengthSize = 8;

/// The header block: its size, tag included, and the offsets of its fields.
constexpr size_t HeaderSize = 330;
namespace header {
constexpr size_t StartTime = 9;
constexpr size_t EndTime = 17;
/// The double e, in the writer's byte order: the reader finds the byte
/// order of real values from it.
constexpr size_t EndianTest = 25;
/// Writer memory: informational, 0 here.
constexpr size_t WriterMemory = 33;
constexpr size_t NumScopes = 41;
constexpr size_t NumVars = 49;
constexpr size_t MaxHandle = 57;
constexpr size_t NumBlocks = 65;
constexpr size_t Timescale = 73;
constexpr size_t Version = 74;
constexpr size_t VersionSize = 128;
constexpr size_t Date = 202;
constexpr size_t DateSize = 119;
/// File type (0: Verilog) and the time zero after it stay zero.
constexpr size_t FileType = 321;
constexpr size_t TimeZero = 322;
static_assert(Version + VersionSize == Date && Date + DateSize == FileType &&
              FileType + 1 == TimeZero && TimeZero + 8 == HeaderSize);
} // namespace header
constexpr double EndianTestValue = 2.718281828459045;

/// The head of the hierarchy block: tag, section length and the
/// uncompressed length of the records.
constexpr size_t HierarchyHeadSize = BlockTagSize + SectionLengthSize + 8;
/// The head of the geometry block: tag, section length, the uncompressed
/// length of the widths and the number of signals.
constexpr size_t GeometryHeadSize = BlockTagSize + SectionLengthSize + 8 + 8;
/// The fixed part of a value-change block's head: tag, section length,
/// begin and end time and the memory needed for the chains.
constexpr size_t BlockFixedHeadSize = BlockTagSize + SectionLengthSize + 24;
/// The varints of the frame after it: uncompressed and stored length and
/// the number of signals.
constexpr size_t BlockFrameVarints = 3 * MaxVarintLength;
/// After the frame: the number of signals again and the chains' packing
/// character.
constexpr size_t BlockChainsHeadSize = MaxVarintLength + 1;
/// What follows the chain index: its length; after the time table, its
/// uncompressed and stored length and its number of entries.
constexpr size_t ChainIndexTailSize = 8;
constexpr size_t TimeTableTailSize = 24;

/// The packing characters of a block's chains.
constexpr uint8_t PackLZ4 = '4';
constexpr uint8_t PackZlib = 'Z';

/// zlib settings: level 4 for the hierarchy (gzip) and the frames, time
/// tables and widths (zlib streams). (The chains' level is the
/// compressor's choice.)
constexpr int TableZlibLevel = 4;
/// Window bits: 15 gives zlib streams, 15 + 16 gzip members.
constexpr int ZlibWindowBits = 15;
constexpr int GzipWindowBits = ZlibWindowBits + 16;

/// Time-table entries at which a block is closed. Chain entries hold index
/// deltas in 32-bit varints (shifted by up to 4 bits), so a block must stay
/// well below 2^28 entries.
constexpr uint32_t MaxTimeEntries = uint32_t(1) << 26;

} // namespace drovn::ozra::runtime::impl::fst

#endif // DROVN_OZRA_FST_FSTFORMAT_H
