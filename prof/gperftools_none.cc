#include "prof/gperftools.h"
#include "prof/own_kinds.h"

namespace bw::prof {
namespace {

// Sanitizer builds: gperftools' profiler and tcmalloc cannot run beside the
// sanitizers' own signal handling and allocator; the kinds the agent records
// itself remain.
class noProfiler final : public Profiler {
 public:
  std::unique_ptr<Recorder> Open(std::string_view kind) override { return OpenOwnKind(kind); }
};

}  // namespace

std::unique_ptr<Profiler> NewPlatformProfiler() { return std::make_unique<noProfiler>(); }

void SetUpAllocator() {}

void ReturnFreeMemory() {}

}  // namespace bw::prof
