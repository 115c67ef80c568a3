#pragma once
// When the processlist task runs its passes, and how many connection-info
// records each pass may send.
//
// Passes are paced by the adaptive throttler (1 s target, at most 60 s
// apart, 5 % of wall time querying; moving-average age 40). The throttler
// is made before the first pass, again before every pass while the fault
// high-alert flag is set, and once more on the first pass after it cleared,
// so that passes come back to one a second while the host's agents look at
// a fault.
//
// The connection-info budget is 0 for the task's first 60 s and for 60 s
// after a pass found the sibling queue full; otherwise 66 records per second
// since the previous pass, 66 to 132.
//
//   processlist::Pacer pacer(clock, [&] { return highAlert.Get(); });
//   for (;;) {
//     auto next = pacer.Wait(stop);
//     if (!next) fail(next.error());
//     if (next->stopped) return;
//     Status s = pass(next->time, next->budget);
//     pacer.Done(next->time, !s && s.error().Is(errMetricDataChannelFull));
//   }
//
// One task; no locking.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"
#include "sys/taskthrottler/taskthrottler.h"

namespace bw::bw_mysql_metrics::processlist {

inline constexpr std::chrono::seconds kTargetInterval{1};
inline constexpr std::chrono::seconds kMaxInterval{60};
inline constexpr uint8_t kDutyCycle = 5;
inline constexpr double kThrottlerAge = 40;
inline constexpr std::chrono::seconds kConninfoPause{60};
inline constexpr uint32_t kMinBudget = 66;
inline constexpr uint32_t kMaxBudget = 132;

class Pacer {
 public:
  // The task's start is the start of the first pause. highAlert reads the
  // fault high-alert flag; empty: never set.
  Pacer(const clock::Clock& clk, std::function<bool()> highAlert);

  struct Next {
    clock::TimePoint time;  // the pass's time
    uint32_t budget = 0;
    bool stopped = false;  // the stop signal fired; no pass
  };
  // Waits for the next pass. Fails only when the throttler cannot be made.
  Result<Next> Wait(const chan::Signal& stop);
  // After the pass at time t; channelFull: its records found the sibling
  // queue full, which pauses the feed.
  void Done(clock::TimePoint t, bool channelFull);

  // The current throttler (null before the first Wait), for its counters.
  const sys::taskthrottler::AdaptiveThrottler* Throttler() const { return throttler_.get(); }

 private:
  uint32_t budget(clock::TimePoint t);

  const clock::Clock& clock_;
  const std::function<bool()> highAlert_;
  std::unique_ptr<sys::taskthrottler::AdaptiveThrottler> throttler_;
  bool remake_ = true;
  std::optional<clock::TimePoint> pausedSince_;
  std::optional<clock::TimePoint> previous_;
};

}  // namespace bw::bw_mysql_metrics::processlist
