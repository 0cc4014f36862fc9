//===- FSTHierarchy.h - Scopes and signals of an FST file -------*- C++ -*-===//
//
// The hierarchy of an FST file as it is declared, and the two blocks made
// of it: the hierarchy block (the scope and var records, compressed) and
// the geometry block (every signal's width).
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_FST_FSTHIERARCHY_H
#define DROVN_OZRA_FST_FSTHIERARCHY_H

#include "support/ByteBuffer.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <vector>

namespace drovn::ozra::runtime::impl {

class FSTCompressor;

/// The records of an FST hierarchy, built as scopes and signals are
/// declared: the uncompressed bytes of the hierarchy block, the scope and
/// var counts of the header and every signal's width in handle order.
class FSTHierarchy {
public:
  /// Opens a scope of type module with an empty component.
  void pushScope(llvm::StringRef name);
  /// Closes the innermost open scope; nothing when none is open.
  void popScope();
  /// Closes every open scope.
  void popAllScopes();
  /// Declares a signal of \p width bits (1 to 2^31 - 1) and returns its
  /// handle: 1, 2, 3, ... in declaration order.
  uint32_t addSignal(llvm::StringRef name, uint32_t width);
  /// Declares another name of signal \p handle (already declared) in the
  /// current scope.
  void addAlias(llvm::StringRef name, uint32_t handle);

  /// The uncompressed hierarchy records.
  llvm::ArrayRef<uint8_t> bytes() const { return records; }
  /// Number of scope records.
  uint64_t numScopes() const { return scopes; }
  /// Number of var records, aliases included.
  uint64_t numVars() const { return vars; }
  /// Number of signals (handles).
  uint32_t numSignals() const { return signals; }
  /// Width in bits of every signal, handle 1 first; the thread that writes
  /// blocks reads them for as long as the file is written.
  llvm::ArrayRef<uint32_t> signalWidths() const { return widths; }

  /// Appends the hierarchy block to \p dest; false when the records cannot
  /// be compressed.
  [[nodiscard]] bool appendHierarchyBlock(ByteBuffer &dest) const;
  /// Appends the geometry block, the widths compressed with
  /// \p compressor's tables' compression, to \p dest.
  void appendGeometryBlock(ByteBuffer &dest, FSTCompressor &compressor) const;
  /// Gives back the memory of the records once both blocks are written,
  /// keeping the counts and the widths; nothing can be declared after it.
  /// With glibc the free memory of the process's heaps goes back to the
  /// system too: what the declarations took before is not held beside the
  /// memory that the blocks take.
  void release();

private:
  void appendName(llvm::StringRef name);
  void appendVar(llvm::StringRef name, uint32_t width, uint32_t alias);

  std::vector<uint8_t> records;
  std::vector<uint32_t> widths;
  uint64_t scopes = 0;
  uint64_t vars = 0;
  uint32_t signals = 0;
  uint32_t openScopes = 0;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_FST_FSTHIERARCHY_H
