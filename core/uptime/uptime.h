#pragma once
// Process uptime in whole seconds.
//
// The program calls Start() once, early in main. Until two seconds have
// passed since then, Get() reads 1; after that it follows the whole seconds
// elapsed since Start() on the monotonic clock. Get() may be called from any
// thread, before (it reads 1) or after Start().
//
// The value is worked out from the clock when read rather than counted by a
// thread woken every second: the same numbers, one thread and one wake-up a
// second fewer, and no lag when the machine is too busy to run a ticker on
// time.

#include <chrono>
#include <cstdint>

namespace bw::core::uptime {

// Notes the start. Idempotent and thread-safe; the first call counts.
void Start();

// The current uptime in seconds (1 before Start).
uint32_t Get();

// The counting rule: a counter that skips the tick at one second and adds 1
// at every later whole second, i.e. 1 for the first two seconds, then the
// whole seconds elapsed (kept to 32 bits).
constexpr uint32_t FromElapsed(std::chrono::steady_clock::duration elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return whole < 2 ? 1 : static_cast<uint32_t>(whole);
}

}  // namespace bw::core::uptime
