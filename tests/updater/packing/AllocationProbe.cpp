/*
 * Replaces the global operator new and delete of the test binary, so that ordinary new requests
 * pass through Allocate, which raises one shared maximum that a test resets before the call it
 * measures.
 */
#include "tests/updater/packing/AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_largest{0};

void* Allocate(size_t size) {
  size_t seen = g_largest.load();
  // A failed exchange reloads seen, so a larger value stored by another thread is not overwritten.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace packingtest {

void ResetLargestAllocation() { g_largest = 0; }
size_t LargestAllocation() { return g_largest.load(); }

}  // namespace packingtest
