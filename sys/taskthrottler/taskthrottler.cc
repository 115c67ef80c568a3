#include "sys/taskthrottler/taskthrottler.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ewma/ewma.h"

namespace bw::sys::taskthrottler {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
constexpr nanoseconds kMinRuntime = std::chrono::milliseconds(1);
// Below this the average is still warming up (it reads exactly 0 then).
constexpr double kWarmupValue = 0.01;

// floor(interval x percent / 100) without overflowing for long intervals.
nanoseconds dutyOf(nanoseconds interval, std::uint8_t percent) {
  const std::int64_t n = interval.count();
  return nanoseconds((n / 100) * percent + (n % 100) * percent / 100);
}

Status checkDutyCycle(nanoseconds tgtInterval, std::uint8_t dutyCycle) {
  if (dutyCycle < 1 || dutyCycle > 100) {
    return Fail("taskthrottler: duty cycle must be 1 to 100 percent, not " + std::to_string(dutyCycle));
  }
  if (dutyOf(tgtInterval, dutyCycle).count() <= 0) {
    return Fail("taskthrottler: duty cycle " + std::to_string(dutyCycle) + "% of a " +
                std::to_string(tgtInterval.count()) + "ns target interval leaves no run time");
  }
  return Ok();
}

// The remainder of a by b (b > 0) in 0..b-1, also for a negative a.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

class maThrottler final : public AdaptiveThrottler {
 public:
  maThrottler(nanoseconds tgtInterval, nanoseconds maxInterval, std::uint8_t dutyCycle, double ewmaAge,
              const clock::Clock& clk)
      : tgtInterval_(tgtInterval),
        maxInterval_(maxInterval),
        dutyCycle_(dutyCycle),
        ewmaRuntime_(ewma::NewMovingAverage(ewmaAge)),
        clk_(clk) {}

  Counters GetCounters() const override { return counters_; }
  std::uint8_t GetDutyCycle() const override { return dutyCycle_; }
  void ResetCounters() override { counters_ = Counters{}; }

  Status SetDutyCycle(std::uint8_t dutyCycle) override {
    if (auto ok = checkDutyCycle(tgtInterval_, dutyCycle); !ok) return ok;
    dutyCycle_ = dutyCycle;
    maxOkRuntime_ = dutyOf(tgtInterval_, dutyCycle_);
    return Ok();
  }

  ThrottleResult Throttle(const chan::Signal* stop) override {
    const TimePoint now = clk_.Now();
    const nanoseconds wait = taskStartingTS_ ? nextWait(now) : firstWait(now);
    if (!clk_.SleepUntil(now + wait, stop)) {
      taskStartingTS_ = clk_.Now();
      return {*taskStartingTS_, true};
    }
    // The planned start, not the wake-up: lateness in waking is not charged
    // to the next run.
    taskStartingTS_ = now + wait;
    return {*taskStartingTS_, false};
  }

 private:
  nanoseconds firstWait(TimePoint now) {
    ResetCounters();
    maxOkRuntime_ = dutyOf(tgtInterval_, dutyCycle_);
    const std::int64_t tgt = tgtInterval_.count();
    std::int64_t wait = tgt / 10 - floorMod(now.time_since_epoch().count(), tgt);
    if (wait < 0) wait += tgt;
    return nanoseconds(wait);
  }

  nanoseconds nextWait(TimePoint now) {
    const std::int64_t tgt = tgtInterval_.count();
    const std::int64_t max = maxInterval_.count();
    const std::int64_t runtime = std::max(nanoseconds(now - *taskStartingTS_), kMinRuntime).count();

    ewmaRuntime_->Add(static_cast<double>(runtime));
    double avg = ewmaRuntime_->Value();
    if (!(avg >= kWarmupValue)) avg = static_cast<double>(runtime);  // warming up (or not a number)
    // Whole nanoseconds; an average past the range of the type is simply "very long".
    const std::int64_t avg_ns = avg >= 9.0e18 ? kMaxNanos : static_cast<std::int64_t>(avg);

    const std::int64_t intervals = avg_ns / maxOkRuntime_.count() + 1;
    std::int64_t wait = intervals > kMaxNanos / tgt ? kMaxNanos : intervals * tgt - runtime;

    if (wait < 0) {
      // This run was far longer than the average: resume on the target grid
      // of the previous start.
      ++counters_.successfulIntervals;
      return nanoseconds(tgt - runtime % tgt);
    }
    if (wait > max - runtime) {  // runtime + wait > max, without overflow
      if (runtime <= max) {
        ++counters_.missedIntervals;
        return nanoseconds(max - runtime);
      }
      wait = max - runtime % max;
      if (wait < tgt) wait += tgt;
      ++counters_.missedMaxintervals;
      return nanoseconds(wait);
    }
    if (runtime > maxOkRuntime_.count()) {
      ++counters_.missedIntervals;
    } else {
      ++counters_.successfulIntervals;
    }
    return nanoseconds(wait);
  }

  const nanoseconds tgtInterval_;
  const nanoseconds maxInterval_;
  std::uint8_t dutyCycle_;
  nanoseconds maxOkRuntime_{0};  // set at the first Throttle and by SetDutyCycle
  std::unique_ptr<ewma::MovingAverage> ewmaRuntime_;  // run times in nanoseconds
  Counters counters_;
  std::optional<TimePoint> taskStartingTS_;  // none until the first Throttle
  const clock::Clock& clk_;
};

}  // namespace

Result<std::unique_ptr<AdaptiveThrottler>> NewAdaptiveMAThrottler(nanoseconds tgtInterval, nanoseconds maxInterval,
                                                                  std::uint8_t dutyCycle, double ewmaAge,
                                                                  const clock::Clock& clk) {
  if (tgtInterval.count() <= 0) return Fail("taskthrottler: target interval must be positive");
  if (maxInterval.count() <= 0) return Fail("taskthrottler: maximum interval must be positive");
  if (auto ok = checkDutyCycle(tgtInterval, dutyCycle); !ok) return Fail(ok.error());
  if (!std::isfinite(ewmaAge) || ewmaAge < 1) return Fail("taskthrottler: moving-average age must be at least 1");
  return std::unique_ptr<AdaptiveThrottler>(
      std::make_unique<maThrottler>(tgtInterval, maxInterval, dutyCycle, ewmaAge, clk));
}

}  // namespace bw::sys::taskthrottler
