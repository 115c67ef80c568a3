/*
 * Inc closes a bucket whenever t falls in a different 90-second bucket than the previous call,
 * turning the bucket's total into an average per active second. Primed counts whole buckets
 * elapsed on the clock since construction.
 */
#include "queryagent/ratedetector/ratedetector.h"

#include <chrono>
#include <cstdio>

#include "core/ts/unix_seconds.h"

namespace bw::queryagent::ratedetector {

Detector::Detector(double threshold, const clock::Clock& clk)
    : clock_(&clk), threshold_(threshold), startingTime_(core::ts::UnixSeconds(clk.Now())) {}

Detector New(double threshold, const clock::Clock& clk) { return Detector(threshold, clk); }

void Detector::Inc(clock::TimePoint t, double v) {
  const int64_t s = core::ts::UnixSeconds(t);
  if (s / bucketWidth_ != currentTime_ / bucketWidth_) {
    const double prev = previousAvgRate_;
    // The count tests the average stored at the change before, so a high bucket shows up one
    // change later.
    if (prev >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - prev;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += v;
  // A second counts only when t moves past the previous call's second; a repeated or earlier time
  // adds its value without adding a second.
  if (currentTime_ < s) numSeconds_ += 1;
  currentTime_ = s;
}

bool Detector::Primed() const {
  const int64_t b = (core::ts::UnixSeconds(clock_->Now()) - startingTime_) / bucketWidth_;
  if (b <= 1) return false;
  if (b >= 4) return true;
  return iterationsOverThreshold_ == 0;
}

std::string Detector::String() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%0.2f\t%0.2f\t%lld\t%s", previousAvgRate_, decay_,
                static_cast<long long>(iterationsOverThreshold_), HighRate() ? "true" : "false");
  return buf;
}

}  // namespace bw::queryagent::ratedetector
