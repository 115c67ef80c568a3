#pragma once
// The platform's run-time profiler: gperftools' CPU profiler, the heap
// sampler that goes with the allocator linked beside it, and the kinds the
// agent records itself (prof/own_kinds.h).
//
// Kinds: "cpu" (a CPU profile of the interval, in the CPU profiler's binary
// format); "heap" (allocations sampled at a mean of one per 4096 allocated
// bytes while the recorder lives, with their stacks): beside glibc's
// allocator by the agent's own sampler (heap_glibc.cc), in the standard
// compressed profile format, and in builds whose allocator is tcmalloc
// (BW_TCMALLOC) by tcmalloc's, as its text "heap profile: ...
// heap_v2/4096", the earlier sampling period restored afterwards; and
// "block", "mutex", "tasks" and "threadcreate" from prof/own_kinds.h. Any
// other kind is refused.
//
// Sanitizer builds have neither gperftools nor an allocator of their own to
// sample: their profiler offers only the agent's own kinds.

#include <memory>

#include "prof/profile.h"

namespace bw::prof {

// One process has one CPU profiler: a second CPU recording started while one
// runs fails to start.
std::unique_ptr<Profiler> NewPlatformProfiler();

// Sets the allocator up for this process; first thing in main, before any
// thread starts.
void SetUpAllocator();

// Hands the allocator's free pages back to the system (nothing in sanitizer
// builds). Any thread.
void ReturnFreeMemory();

}  // namespace bw::prof
