#include <gperftools/malloc_extension.h>

#include <cstdint>
#include <string>

#include "prof/allocator.h"
#include "prof/gperftools.h"

// tcmalloc reads its heap-sampling period from this flag each time it picks
// the next sampled allocation; it has no other run-time setting for it. The
// store is a single aligned word, as tcmalloc's own flag handling does.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}  // namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead

namespace bw::prof {
namespace {

using FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter;

constexpr int64_t kHeapSampleBytes = 4096;

class heapRecorder final : public Recorder {
 public:
  heapRecorder() : previous_(FLAGS_tcmalloc_sample_parameter) { FLAGS_tcmalloc_sample_parameter = kHeapSampleBytes; }
  ~heapRecorder() override { FLAGS_tcmalloc_sample_parameter = previous_; }

  Status Start() override { return Ok(); }
  Result<std::string> Finish() override {
    std::string out;
    MallocExtension::instance()->GetHeapSample(&out);
    return out;
  }

 private:
  int64_t previous_;
};

}  // namespace

void SetUpAllocator() {}

void ReturnFreeMemory() { MallocExtension::instance()->ReleaseFreeMemory(); }

std::unique_ptr<Recorder> NewHeapRecorder() { return std::make_unique<heapRecorder>(); }

}  // namespace bw::prof
