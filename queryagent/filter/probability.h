#pragma once
// Samples each query identifier about once per interval: one never seen for
// a whole interval is always chosen, one seen k seconds ago with probability
// k / interval, at most five chosen events per second. The last second an
// identifier was considered lives in a fixed-size sketch.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/stats/sketch/lastseen32.h"
#include "errors/errors.h"
#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter::probability {

// A uniform draw from [0, 1).
using RandomSource = std::function<double()>;

// Chosen events allowed per second.
inline constexpr uint32_t kPerSecond = 5;

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double intervalSeconds, core::stats::sketch::lastseen32::Sketch sketch,
                    RandomSource random);
  Result Check(TimePoint now, const Event& event, Result r) override;

 private:
  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;  // last second considered per identifier
  RandomSource random_;                             // this filter's own source
  uint32_t rateLimitTime_ = 0;                      // the second of the budget below
  uint32_t rateLimitRemaining_ = 0;
};

// The DummyFilter when the interval is below 1 (or not a number) or the
// capacity is 0 or less; a capacity the sketch cannot hold fails with the
// sketch's error. random: empty for a generator of the filter's own, seeded
// from the system's random device.
bw::Result<std::shared_ptr<Filter>> New(double intervalSeconds, int64_t capacity,
                                    RandomSource random = nullptr);

}  // namespace bw::queryagent::filter::probability
