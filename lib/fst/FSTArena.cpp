//===- FSTArena.cpp - The storage in which the FST chains start -----------===//

#include "fst/FSTArena.h"

namespace drovn::ozra::runtime::impl {

FSTArena::FSTArena(size_t size)
    : storage(allocateLargePages(size, "the FST chains")),
      length(largePagesSize(size)) {}

} // namespace drovn::ozra::runtime::impl
