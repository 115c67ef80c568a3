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
  // Gives back the unit of the second's budget that the latest Check took,
  // when it took one: for a chosen event that a later filter of the same
  // chain dropped, so that it does not cost a sample of the second. Later
  // calls do nothing until a Check takes a unit again.
  void GiveBackLatest();

 private:
  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;  // last second considered per identifier
  RandomSource random_;                             // this filter's own source
  uint32_t rateLimitTime_ = 0;                      // the second of the budget below
  uint32_t rateLimitRemaining_ = 0;
  bool latestTookUnit_ = false;                     // the latest Check took a unit of the budget
};

// Wraps a filter that comes after the probability filter in one chain: when
// the wrapped filter drops an event, the unit of the second's budget that the
// probability filter took for that same event is given back. Belongs to the
// chain's one task, as the probability filter does.
class GiveBackOnDrop final : public Filter {
 public:
  GiveBackOnDrop(std::shared_ptr<Filter> inner, std::shared_ptr<ProbabilityFilter> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {}
  Result Check(TimePoint now, const Event& event, Result r) override;

 private:
  const std::shared_ptr<Filter> inner_;
  const std::shared_ptr<ProbabilityFilter> budget_;
};

// The DummyFilter when the interval is below 1 (or not a number) or the
// capacity is 0 or less; a capacity the sketch cannot hold fails with the
// sketch's error. random: empty for a generator of the filter's own, seeded
// from the system's random device.
bw::Result<std::shared_ptr<Filter>> New(double intervalSeconds, int64_t capacity,
                                    RandomSource random = nullptr);

}  // namespace bw::queryagent::filter::probability
