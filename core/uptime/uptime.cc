#include "core/uptime/uptime.h"

#include <chrono>
#include <thread>

#include "chan/signal.h"

namespace bw::core::uptime {
namespace {

// Trivially destructible, so readers are safe even while statics are torn down.
constinit Counter g_counter;

void run(const chan::Signal& stop) {
  // Ticks at whole seconds after the start on the monotonic clock, so wall
  // clock steps do not bend the count.
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (stop.WaitFor(next - std::chrono::steady_clock::now())) return;
    g_counter.Tick();
    next += std::chrono::seconds(1);
  }
}

// The ticking thread, stopped and joined when the process's statics go.
struct Ticker {
  chan::Signal stop;
  std::thread thread{[this] { run(stop); }};
  ~Ticker() {
    stop.Fire();
    thread.join();
  }
};

}  // namespace

void Start() { static Ticker ticker; }

uint32_t Get() { return g_counter.Get(); }

}  // namespace bw::core::uptime
