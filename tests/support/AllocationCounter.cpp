//===- AllocationCounter.cpp - Counting heap allocations ------------------===//
//
// The C allocator is wrapped at link time (--wrap=malloc and the like) and
// operator new replaced, so that every allocation passes through here.
//
//===----------------------------------------------------------------------===//

#include "AllocationCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
bool counting = false;
long allocations = 0;

void noteAllocation() {
  if (counting)
    ++allocations;
}
} // namespace

namespace ozra_test {
AllocationCounter::AllocationCounter() {
  allocations = 0;
  counting = true;
}
AllocationCounter::~AllocationCounter() { counting = false; }
long AllocationCounter::count() const { return allocations; }
} // namespace ozra_test

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);

void *__wrap_malloc(size_t size) {
  noteAllocation();
  return __real_malloc(size);
}
void *__wrap_calloc(size_t count, size_t size) {
  noteAllocation();
  return __real_calloc(count, size);
}
void *__wrap_realloc(void *ptr, size_t size) {
  noteAllocation();
  return __real_realloc(ptr, size);
}
}

void *operator new(size_t size) {
  noteAllocation();
  if (void *p = __real_malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *ptr) noexcept { std::free(ptr); }
void operator delete[](void *ptr) noexcept { std::free(ptr); }
void operator delete(void *ptr, size_t) noexcept { std::free(ptr); }
void operator delete[](void *ptr, size_t) noexcept { std::free(ptr); }
