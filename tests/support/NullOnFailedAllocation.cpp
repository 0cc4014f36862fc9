//===- NullOnFailedAllocation.cpp - Sanitizers' allocators return null ----===//
//
// Linked into the tests that check what the library does when memory
// cannot be had: under a sanitizer an allocation that cannot be satisfied
// must return null, as the C library's does, instead of ending the test.
//
//===----------------------------------------------------------------------===//

extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}
