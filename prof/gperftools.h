#pragma once
// The platform's run-time profiler: gperftools' CPU profiler, and the heap
// sampler of the allocator when it has one.
//
// Kinds: "cpu" (a CPU profile of the interval, in the CPU profiler's binary
// format) and, in builds whose allocator is tcmalloc (BW_TCMALLOC), "heap"
// (tcmalloc's sampled heap profile, text "heap profile: ... heap_v2/4096";
// sampling every 4096 allocated bytes while the recorder lives, the earlier
// sampling period restored afterwards). gperftools has no counterpart of
// blocking, lock-contention, running-task or thread-creation profiles, and
// glibc's allocator keeps no heap samples: those kinds are refused.
//
// Sanitizer builds get a profiler that refuses every kind.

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
