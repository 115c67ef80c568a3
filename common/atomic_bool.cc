#include "common/atomic_bool.h"

#include <atomic>
#include <cstdint>

namespace bw::common {
namespace {

// A 32-bit word holding 0 or 1; any non-zero word reads as true.
class atomicBool final : public AtomicBool {
 public:
  explicit atomicBool(bool v) : word_(v ? 1 : 0) {}
  bool Get() const override { return word_.load() != 0; }
  bool Set(bool v) override { return word_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<std::uint32_t> word_;
};

}  // namespace

std::unique_ptr<AtomicBool> NewAtomicBool(bool initial) { return std::make_unique<atomicBool>(initial); }

}  // namespace bw::common
