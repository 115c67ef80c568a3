#pragma once
// Process uptime in whole seconds.
//
// The counter does not tick on its own: the program calls Start() once, early
// in main (no thread is started during static initialisation). Until the
// ticker has run for two seconds, Get() reads 1; after that it follows the
// whole seconds elapsed since Start(). Get() is an atomic read and may be
// called from any thread, before or after Start().

#include <atomic>
#include <cstdint>

namespace bw::core::uptime {

// Starts the one ticking thread. Idempotent and thread-safe; the thread stops
// and is joined when the process runs its static destructors.
void Start();

// The current uptime in seconds (1 before the first increment).
uint32_t Get();

// The counting rule, separate from the thread that drives it so it can be
// exercised without waiting on real time. Tick() is called by one thread,
// once per second; Get() from any thread.
class Counter {
 public:
  constexpr Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  uint32_t Get() const { return seconds_.load(std::memory_order_relaxed); }

  // The first tick (one second in) is discarded, so the counter reads 1 for
  // the first two seconds; each later tick adds 1.
  void Tick() {
    if (first_) {
      first_ = false;
      return;
    }
    seconds_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> seconds_{1};
  bool first_ = true;  // touched only by the ticking thread
};

}  // namespace bw::core::uptime
