#pragma once
// Caps important samples: n a minute (and n audited ones), and one per query
// identifier per minute. The minute each identifier was last sampled lives in
// a fixed-size sketch.

#include <cstdint>
#include <memory>

#include "core/stats/sketch/lastseen32.h"
#include "errors/errors.h"
#include "queryagent/filter/filter.h"

namespace bw::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  LimitFilter(uint32_t n, core::stats::sketch::lastseen32::Sketch sketch);
  Result Check(TimePoint now, const Event& event, Result r) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // last minute sampled per identifier
  uint32_t last_ = 0;                                // the Unix minute of the budgets
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// The DummyFilter when n is 0 or less; an n the sketch cannot hold fails
// with the sketch's error.
bw::Result<std::shared_ptr<Filter>> New(int64_t n);

}  // namespace bw::queryagent::filter::limit
