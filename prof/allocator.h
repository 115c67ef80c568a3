#pragma once
// What the platform profiler needs of the allocator linked beside it
// (allocator_glibc.cc or allocator_tcmalloc.cc; see prof/CMakeLists.txt).

#include <memory>

#include "prof/profile.h"

namespace bw::prof {

// A recorder of the allocator's sampled heap, or null when the allocator
// keeps no samples.
std::unique_ptr<Recorder> NewHeapRecorder();

}  // namespace bw::prof
