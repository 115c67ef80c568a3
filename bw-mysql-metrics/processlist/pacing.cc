/*
 * Times the processlist task's passes and sizes each pass's connection-info budget. Wait rebuilds
 * the adaptive throttler when needed and blocks in it, budget turns the pass time into a record
 * count, and Done records the pass time and any pause. The pause starts at construction, so the
 * first 60 s give 0.
 */
#include "bw-mysql-metrics/processlist/pacing.h"

#include <algorithm>
#include <cmath>

namespace bw::bw_mysql_metrics::processlist {

Pacer::Pacer(const clock::Clock& clk, std::function<bool()> highAlert)
    : clock_(clk), highAlert_(std::move(highAlert)), pausedSince_(clk.Now()) {}

Result<Pacer::Next> Pacer::Wait(const chan::Signal& stop) {
  const bool alert = highAlert_ && highAlert_();
  // remake_ starts true and then takes the alert value, so every alerted Wait rebuilds, and the
  // first Wait after the alert clears rebuilds once more.
  if (alert || remake_ || !throttler_) {
    remake_ = alert;
    auto t = sys::taskthrottler::NewAdaptiveMAThrottler(kTargetInterval, kMaxInterval, kDutyCycle, kThrottlerAge,
                                                        clock_);
    if (!t) return Fail(t.error());
    throttler_ = std::move(*t);
  }
  const sys::taskthrottler::ThrottleResult r = throttler_->Throttle(&stop);
  if (r.stopped) return Next{r.start, 0, true};
  return Next{r.start, budget(r.start), false};
}

uint32_t Pacer::budget(clock::TimePoint t) {
  if (pausedSince_) {
    // Inside the pause no records go out; once it has passed it is cleared until Done reports a
    // full channel.
    if (t - *pausedSince_ < kConninfoPause) return 0;
    pausedSince_.reset();
  }
  if (!previous_) return kMinBudget;
  const double seconds = std::chrono::duration<double>(t - *previous_).count();
  // 66 per second since the previous pass, floored and clamped to 66..132: a 1.5 s gap gives 99, 2
  // s or more 132, and a negative gap 66.
  const double n = std::floor(kMinBudget * std::max(seconds, 0.0));
  return static_cast<uint32_t>(std::clamp(n, static_cast<double>(kMinBudget), static_cast<double>(kMaxBudget)));
}

void Pacer::Done(clock::TimePoint t, bool channelFull) {
  if (channelFull) pausedSince_ = t;
  previous_ = t;
}

}  // namespace bw::bw_mysql_metrics::processlist
