#include "bench/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

// GCC cannot see that the matching delete is replaced too and warns at
// inlined frees.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

std::uint64_t bw::bench::Allocations() { return g_allocs.load(std::memory_order_relaxed); }
