#include <malloc.h>

#include "prof/allocator.h"
#include "prof/gperftools.h"

namespace bw::prof {

// glibc gives a thread that meets a busy arena an arena of its own, which
// keeps its freed pages; with a couple of dozen threads that each allocate a
// little once a second, two arenas hold the contention low and the resident
// set small.
constexpr int kArenas = 2;

void SetUpAllocator() { mallopt(M_ARENA_MAX, kArenas); }

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace bw::prof
