#pragma once
// Heap allocations made by the process so far. Linking alloc_count.cc into a
// benchmark replaces the global operator new with a counting one.

#include <cstdint>

namespace bw::bench {
std::uint64_t Allocations();
}  // namespace bw::bench
