#pragma once
// A boolean flag shared between tasks without a lock.

#include <memory>

namespace bw::common {

// Get reads the flag; Set stores a new value and returns the one held before.
// Every implementation is safe for any number of threads at once.
class AtomicBool {
 public:
  virtual ~AtomicBool() = default;
  virtual bool Get() const = 0;
  virtual bool Set(bool value) = 0;
};

// A new flag holding initial.
std::unique_ptr<AtomicBool> NewAtomicBool(bool initial);

}  // namespace bw::common
