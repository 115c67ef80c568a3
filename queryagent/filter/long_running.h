#pragma once
// Executions longer than a threshold are important and sampled; those of 0
// or exactly 1 microsecond are unimportant.

#include <memory>

#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(TimePoint now, const Event& event, Result r) override;

 private:
  double threshold_;
};

// The DummyFilter when the threshold is not greater than 0.
std::shared_ptr<Filter> New(double thresholdSeconds);

}  // namespace bw::queryagent::filter::long_running
