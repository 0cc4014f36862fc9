//===- FSTHierarchy.cpp - Scopes and signals of an FST file ---------------===//

#include "fst/FSTHierarchy.h"
#include "fst/FSTCompressor.h"
#include "fst/FSTFormat.h"
#include "support/ByteBuffer.h"

#include <algorithm>
#include <cassert>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace drovn::ozra::runtime::impl {

using namespace fst;

void FSTHierarchy::appendName(llvm::StringRef name) {
  // A NUL would end the name early and make the rest of it records.
  name = name.take_until([](char c) { return c == '\0'; });
  records.insert(records.end(), name.bytes_begin(), name.bytes_end());
  records.push_back(0);
}

void FSTHierarchy::pushScope(llvm::StringRef name) {
  records.push_back(RecordScope);
  records.push_back(ScopeModule);
  appendName(name);
  records.push_back(0); // empty component
  ++scopes;
  ++openScopes;
}

void FSTHierarchy::popScope() {
  if (!openScopes)
    return;
  records.push_back(RecordUpscope);
  --openScopes;
}

void FSTHierarchy::popAllScopes() {
  while (openScopes)
    popScope();
}

void FSTHierarchy::appendVar(llvm::StringRef name, uint32_t width,
                             uint32_t alias) {
  records.push_back(VarWire);
  records.push_back(DirectionImplicit);
  appendName(name);
  uint8_t varints[2 * MaxVarintLength];
  size_t n = putUVarint(varints, width);
  n += putUVarint(varints + n, alias);
  records.insert(records.end(), varints, varints + n);
  ++vars;
}

uint32_t FSTHierarchy::addSignal(llvm::StringRef name, uint32_t width) {
  assert(width >= 1 && width < (uint32_t(1) << 31) && "width out of range");
  width = std::clamp<uint32_t>(width, 1, (uint32_t(1) << 31) - 1);
  appendVar(name, width, 0);
  widths.push_back(width);
  return ++signals;
}

void FSTHierarchy::addAlias(llvm::StringRef name, uint32_t handle) {
  assert(handle >= 1 && handle <= widths.size() &&
         "alias of an unknown handle");
  if (handle < 1 || handle > widths.size())
    return;
  appendVar(name, widths[handle - 1], handle);
}

void FSTHierarchy::release() {
  records = std::vector<uint8_t>();
#ifdef __GLIBC__
  // The records and the declarations they were made from were freed in
  // pieces among memory that stays, where the signals' tables made next
  // (one large piece each) do not fit: the allocator keeps such pieces for
  // later small requests, and until then they count as memory of the
  // process. Their whole pages go back to the system here, once.
  malloc_trim(0);
#endif
}

bool FSTHierarchy::appendHierarchyBlock(ByteBuffer &dest) const {
  size_t start = dest.size();
  dest.reserveExtra(HierarchyHeadSize);
  dest.commit(HierarchyHeadSize);
  size_t stored = FSTCompressor::appendHierarchy(dest, records);
  if (!stored)
    return false;
  uint8_t *b = dest.data() + start;
  b[0] = FSTCompressor::hierarchyTag();
  putBigEndian64(b + BlockTagSize, HierarchyHeadSize - BlockTagSize + stored);
  putBigEndian64(b + BlockTagSize + SectionLengthSize, records.size());
  return true;
}

void FSTHierarchy::appendGeometryBlock(ByteBuffer &dest,
                                       FSTCompressor &compressor) const {
  ByteBuffer varints;
  varints.reserveExtra(widths.size() * MaxUInt32VarintLength);
  for (uint32_t width : widths)
    varints.putULEB128(width);
  size_t start = dest.size();
  dest.reserveExtra(GeometryHeadSize);
  dest.commit(GeometryHeadSize);
  size_t stored = compressor.appendTable(dest, varints.data(), varints.size());
  uint8_t *b = dest.data() + start;
  b[0] = TagGeometry;
  putBigEndian64(b + BlockTagSize, GeometryHeadSize - BlockTagSize + stored);
  putBigEndian64(b + BlockTagSize + SectionLengthSize, varints.size());
  putBigEndian64(b + BlockTagSize + SectionLengthSize + 8, widths.size());
}

} // namespace drovn::ozra::runtime::impl
