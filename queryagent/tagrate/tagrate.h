#pragma once
// Watches how fast new distinct comment tags (name=value pairs) appear: a
// tag counts as new when it was not seen in the last window seconds. The
// seen times live in a fixed-size sketch; the rate of new tags per active
// second goes to a rate detector.
//
// No locking: one owner task (the query-family task).

#include <cstdint>
#include <memory>
#include <string_view>

#include "clock/clock.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/ts/ts.h"
#include "errors/errors.h"
#include "queryagent/ratedetector/ratedetector.h"

namespace bw::queryagent::tagrate {

class Detector {
 public:
  Detector(std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> sketch,
           ratedetector::Detector rate, uint32_t window)
      : sketch_(std::move(sketch)), rateDetector_(rate), timeThreshold_(window) {}

  // Counts the tag when it was not seen within the window before ts.
  void AddTag(std::string_view name, std::string_view value, core::ts::Ts ts);
  bool Primed() const { return rateDetector_.Primed(); }
  bool HighRate() const { return rateDetector_.HighRate(); }
  // New distinct tags per active second over the last completed bucket.
  double RealRate() const { return rateDetector_.PreviousAvgRate(); }
  const ratedetector::Detector& RateDetector() const { return rateDetector_; }

 private:
  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> sketch_;  // last second per tag
  ratedetector::Detector rateDetector_;
  uint32_t timeThreshold_;  // seconds a tag stays known
};

// A sketch of capacity max(slots, trunc(2 * rate * window)), a rate detector
// with threshold rate. Fails with the sketch's error for a capacity the
// sketch cannot hold.
Result<std::unique_ptr<Detector>> NewDetector(int64_t slots, uint32_t window, double rate,
                                              const clock::Clock& clk);

}  // namespace bw::queryagent::tagrate
