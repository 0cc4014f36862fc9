//===- AllocationCounter.h - Counting heap allocations ----------*- C++ -*-===//
//
// For tests that show a path allocates nothing. A test binary that adds
// AllocationCounter.cpp to its sources and is linked with
// ozra_count_allocations(target) counts every malloc, calloc, realloc and
// operator new of the process, its libraries (LLVM Support, zlib, LZ4)
// included, while an AllocationCounter lives.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_ALLOCATIONCOUNTER_H
#define OZRA_TESTS_ALLOCATIONCOUNTER_H

namespace ozra_test {

/// Counts the allocations made while it lives; one at a time.
class AllocationCounter {
public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter &) = delete;
  AllocationCounter &operator=(const AllocationCounter &) = delete;

  /// Allocations so far.
  long count() const;
};

} // namespace ozra_test

#endif // OZRA_TESTS_ALLOCATIONCOUNTER_H
