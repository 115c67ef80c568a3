#include "core/uptime/uptime.h"

#include <atomic>

namespace bw::core::uptime {
namespace {

using Clock = std::chrono::steady_clock;

// The start on the monotonic clock, in its ticks; 0 until Start. Trivially
// destructible, so readers are safe even while statics are torn down.
constinit std::atomic<Clock::rep> g_start{0};

}  // namespace

void Start() {
  // A start at the clock's tick 0 cannot happen: the monotonic clock counts
  // from boot.
  Clock::rep unset = 0;
  g_start.compare_exchange_strong(unset, Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

uint32_t Get() {
  const Clock::rep start = g_start.load(std::memory_order_relaxed);
  if (start == 0) return 1;
  return FromElapsed(Clock::now().time_since_epoch() - Clock::duration(start));
}

}  // namespace bw::core::uptime
