/*
 * Applies the per-minute cap only to results carrying both SAMPLE and IMPORTANT. A limited result
 * loses SAMPLE, gains RATELIMITED, and keeps its other bits.
 */
#include "queryagent/filter/limit.h"

#include <chrono>

#include "log/log.h"

namespace bw::queryagent::filter::limit {

LimitFilter::LimitFilter(uint32_t n, core::stats::sketch::lastseen32::Sketch sketch)
    : sampled_(std::move(sketch)), remaining_(n), auditedRemaining_(n), max_(n) {}

bw::Result<std::shared_ptr<Filter>> New(int64_t n) {
  if (n <= 0) return Dummy();
  auto sketch = core::stats::sketch::lastseen32::NewSketch(n);
  if (!sketch) return Fail(sketch.error());
  return std::shared_ptr<Filter>(
      std::make_shared<LimitFilter>(static_cast<uint32_t>(n), std::move(*sketch)));
}

Result LimitFilter::Check(TimePoint now, const Event& e, Result r) {
  if (!(r.Sample() && r.Important())) return r;
  const bool audit = r.Audit();
  uint32_t& budget = audit ? auditedRemaining_ : remaining_;
  // The Unix minute: seconds 120 through 179 all give minute 2.
  const auto m = static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() / 60);
  // The first counted check of a new minute refills both budgets, so that check is never limited
  // by count.
  if (m != last_) {
    last_ = m;
    remaining_ = auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return r.Without(Result::kSample).With(Result::kRateLimited);
  }
  // Audited samples skip the per-identifier rule. A repeat within the minute is limited before the
  // decrement, so it spends no budget.
  if (!audit) {
    if (sampled_.Lookup(e.QueryID()) == last_) {
      return r.Without(Result::kSample).With(Result::kRateLimited);
    }
    sampled_.Update(e.QueryID(), last_);
  }
  --budget;
  return r;
}

}  // namespace bw::queryagent::filter::limit
