#include "core/uptime/uptime.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace bw::core::uptime {
namespace {

// Trivially destructible, so readers are safe even while statics are torn down.
constinit Counter g_counter;

void run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Ticks at whole seconds after the start on the monotonic clock, so wall
  // clock steps do not bend the count.
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    g_counter.Tick();
    next += std::chrono::seconds(1);
  }
}

}  // namespace

void Start() {
  static std::jthread ticker(run);
}

uint32_t Get() { return g_counter.Get(); }

}  // namespace bw::core::uptime
