#pragma once
// Watches the rate at which units arrive, over 90-second buckets: the
// average per active second of the last completed bucket, how it changed,
// and for how many bucket changes in a row it stayed at or above a
// threshold. Bucket boundaries follow the times handed to Inc; whether the
// detector has run long enough to judge (Primed) follows the clock.
//
// No locking: one owner task.

#include <cstdint>
#include <string>

#include "clock/clock.h"

namespace bw::queryagent::ratedetector {

inline constexpr int64_t kBucketWidth = 90;

class Detector {
 public:
  // threshold: units per second counted as high. The clock must outlive the
  // detector; its current second is the detector's start.
  Detector(double threshold, const clock::Clock& clk);

  // Adds v at time t.
  void Inc(clock::TimePoint t, double v);
  // Whether enough time has passed since construction for the average to
  // mean something: never in the first two buckets, always from the fourth,
  // in between only while no bucket change found a high average.
  bool Primed() const;
  // Three or more bucket changes in a row at or above the threshold, and
  // the average did not fall by 0.5 or more at the last change.
  bool HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }
  // The average of the last completed bucket.
  double PreviousAvgRate() const { return previousAvgRate_; }
  int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }
  double Decay() const { return decay_; }
  // "%0.2f\t%0.2f\t%d\t%v": average, decay, iterations, HighRate (diagnostics).
  std::string String() const;

 private:
  const clock::Clock* clock_;
  double threshold_;
  int64_t bucketWidth_ = kBucketWidth;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

// A detector with that threshold starting at the clock's current second.
Detector New(double threshold, const clock::Clock& clk);

}  // namespace bw::queryagent::ratedetector
