#pragma once
// The platform's run-time profiler: gperftools' CPU profiler and tcmalloc's
// heap sampler. Linking this library makes tcmalloc the process's allocator.
//
// Kinds: "cpu" (a CPU profile of the interval, in the CPU profiler's binary
// format) and "heap" (tcmalloc's sampled heap profile, text "heap profile:
// ... heap_v2/4096"; sampling every 4096 allocated bytes while the recorder
// lives, the earlier sampling period restored afterwards). gperftools has no
// counterpart of blocking, lock-contention, running-task or thread-creation
// profiles: those kinds are refused.
//
// Sanitizer builds (where tcmalloc would replace the sanitizers' allocator)
// get a profiler that refuses every kind.

#include <memory>

#include "prof/profile.h"

namespace bw::prof {

// One process has one CPU profiler: a second CPU recording started while one
// runs fails to start.
std::unique_ptr<Profiler> NewPlatformProfiler();

// Hands the allocator's free pages back to the system (nothing in sanitizer
// builds). Any thread.
void ReturnFreeMemory();

}  // namespace bw::prof
