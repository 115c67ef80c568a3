#pragma once
// The adaptive task throttler: paces a repeating task so that its average run
// time stays within a duty cycle of a target interval.
//
//   auto t = sys::taskthrottler::NewAdaptiveMAThrottler(1s, 60s, 5, 40);
//   if (!t) ...;  // refused values
//   for (;;) {
//     auto [start, stopped] = (*t)->Throttle(&stop);
//     if (stopped) return;
//     poll();
//   }
//
// The task calls Throttle once before each run; the time between two calls
// is the run time it measures. The first call waits until one tenth into an
// interval of the wall clock's target grid (x.100 s for a 1 s target). Each
// later call feeds the run time (at least 1 ms) to a moving average and starts
// the next run (floor(average / maxOkRuntime) + 1) target intervals after the
// previous planned start, where maxOkRuntime = target x dutyCycle / 100. So
// with 1 s, 60 s, 5 %: runs averaging 20 ms start every second, runs
// averaging 120 ms every 3 s, and nothing waits longer than 60 s after the
// previous start. A run much longer than the average puts the next start on
// the target grid of the previous start (counted as successful); a run longer
// than the maximum interval puts it on the maximum grid (at least one target
// interval away; counted in missedMaxintervals). The moving average is
// ewma::NewMovingAverage(age): for an age other than 30 it reads 0 during
// its first ten values, and the run time itself stands in for it then.
//
// Time is read and waited on through the clock handed in (clock::Real() in
// the program, a FakeClock in tests).
//
// Thread safety: none. A throttler belongs to one task.

#include <chrono>
#include <cstdint>
#include <memory>

#include "chan/signal.h"
#include "clock/clock.h"
#include "errors/errors.h"

namespace bw::sys::taskthrottler {

using TimePoint = std::chrono::system_clock::time_point;

struct Counters {
  std::uint32_t successfulIntervals = 0;
  std::uint32_t missedIntervals = 0;
  std::uint32_t missedMaxintervals = 0;
};

struct ThrottleResult {
  // The planned start of the next run, or the time the stop signal was seen.
  TimePoint start;
  // True when the stop signal fired during (or before) the wait.
  bool stopped = false;
};

class AdaptiveThrottler {
 public:
  virtual ~AdaptiveThrottler() = default;

  virtual Counters GetCounters() const = 0;
  virtual std::uint8_t GetDutyCycle() const = 0;
  virtual void ResetCounters() = 0;
  // Stores the duty cycle and recomputes maxOkRuntime. Refuses (and keeps the
  // old value) a duty cycle outside 1..100 or one that makes maxOkRuntime 0.
  virtual Status SetDutyCycle(std::uint8_t dutyCycle) = 0;
  // Waits until the next run may start; see above. stop may be null.
  virtual ThrottleResult Throttle(const chan::Signal* stop = nullptr) = 0;
};

// Stores the values and a new moving average of the given age. Refuses a
// target or maximum interval that is not positive, a duty cycle outside
// 1..100, one that makes maxOkRuntime 0, and an age below 1 or not finite.
Result<std::unique_ptr<AdaptiveThrottler>> NewAdaptiveMAThrottler(std::chrono::nanoseconds tgtInterval,
                                                                  std::chrono::nanoseconds maxInterval,
                                                                  std::uint8_t dutyCycle, double ewmaAge,
                                                                  const clock::Clock& clk = clock::Real());

}  // namespace bw::sys::taskthrottler
