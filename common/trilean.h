#pragma once
// A tri-state value whose zero state means "not decided yet".

#include <atomic>
#include <cstdint>
#include <string>

namespace bw::common {

// 0 uninitialized, 1 unknown, 2 false, 3 true; any other value is invalid
// (and counts as known). A Trilean is often decided by one task and read by
// others, so the value is held atomically: reads and writes from any thread
// are safe without a lock.
class Trilean {
 public:
  static constexpr std::uint8_t kUninitialized = 0;
  static constexpr std::uint8_t kUnknown = 1;
  static constexpr std::uint8_t kFalse = 2;
  static constexpr std::uint8_t kTrue = 3;

  constexpr Trilean() = default;
  constexpr explicit Trilean(std::uint8_t v) : v_(v) {}
  Trilean(const Trilean& other) : v_(other.Value()) {}
  Trilean& operator=(const Trilean& other) {
    v_.store(other.Value(), std::memory_order_release);
    return *this;
  }

  std::uint8_t Value() const { return v_.load(std::memory_order_acquire); }

  // "uninitialized", "unknown", "false", "true", else "invalid".
  std::string String() const;

  bool IsInitialized() const { return Value() != kUninitialized; }
  bool IsKnown() const { return Value() != kUninitialized && Value() != kUnknown; }
  bool IsTrue() const { return Value() == kTrue; }
  bool IsFalse() const { return Value() == kFalse; }
  bool IsUnknown() const { return Value() == kUnknown; }

  void SetTrue() { v_.store(kTrue, std::memory_order_release); }
  void SetFalse() { v_.store(kFalse, std::memory_order_release); }
  void SetUnknown() { v_.store(kUnknown, std::memory_order_release); }
  void SetBool(bool b) { v_.store(b ? kTrue : kFalse, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> v_{kUninitialized};
};

}  // namespace bw::common
