#include "prof/gperftools.h"

namespace bw::prof {
namespace {

// Sanitizer builds: tcmalloc cannot be linked beside the sanitizers'
// allocator, so there is nothing to profile with.
class noProfiler final : public Profiler {
 public:
  std::unique_ptr<Recorder> Open(std::string_view) override { return nullptr; }
};

}  // namespace

std::unique_ptr<Profiler> NewPlatformProfiler() { return std::make_unique<noProfiler>(); }

void SetUpAllocator() {}

void ReturnFreeMemory() {}

}  // namespace bw::prof
