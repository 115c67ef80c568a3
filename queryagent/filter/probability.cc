/*
 * Chooses each identifier about once per interval from the second it was last considered, with a
 * budget of kPerSecond chosen events per second. It records whether the latest Check spent a unit.
 * GiveBackOnDrop calls GiveBackLatest after a later filter drops the same event, so the unit
 * returns to the budget.
 */
#include "queryagent/filter/probability.h"

#include <chrono>
#include <random>

namespace bw::queryagent::filter::probability {

namespace {

RandomSource ownSource() {
  std::random_device rd;
  // Two 32-bit device draws form a 64-bit seed. The generator sits behind a shared_ptr, so every
  // copy of the returned function advances one shared state.
  auto gen = std::make_shared<std::mt19937_64>((static_cast<uint64_t>(rd()) << 32) | rd());
  return [gen]() { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

uint32_t unixSeconds(TimePoint t) {
  return static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

ProbabilityFilter::ProbabilityFilter(double intervalSeconds,
                                     core::stats::sketch::lastseen32::Sketch sketch,
                                     RandomSource random)
    : sampleInterval_(intervalSeconds), sketch_(std::move(sketch)), random_(std::move(random)) {}

bw::Result<std::shared_ptr<Filter>> New(double intervalSeconds, int64_t capacity, RandomSource random) {
  // The negated comparison also sends NaN to the Dummy.
  if (!(intervalSeconds >= 1.0) || capacity <= 0) return Dummy();
  auto sketch = core::stats::sketch::lastseen32::NewSketch(capacity);
  if (!sketch) return Fail(sketch.error());
  if (!random) random = ownSource();
  return std::shared_ptr<Filter>(
      std::make_shared<ProbabilityFilter>(intervalSeconds, std::move(*sketch), std::move(random)));
}

Result ProbabilityFilter::Check(TimePoint now, const Event& e, Result r) {
  // Cleared first, so GiveBackLatest can only return a unit taken by this very call.
  latestTookUnit_ = false;
  const uint64_t id = e.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  const uint32_t t = unixSeconds(now);
  if (t == last) return r;  // an identifier is considered once per second
  const double elapsed = static_cast<double>(t - last);
  // An unimportant event within the interval returns before the sketch update, so it does not push
  // back the identifier's next due time.
  if (r.Unimportant() && sampleInterval_ > elapsed) return r;
  const double u = random_();
  // The event is chosen with probability elapsed/interval, capped at 1. For example, with 90 s
  // elapsed of 360, it is chosen when u ≥ 0.75, which is a chance of 0.25.
  if (elapsed / sampleInterval_ >= 1 - u) {
    // The budget is refilled lazily, at the first chosen event of a new second.
    if (rateLimitTime_ != t) {
      rateLimitTime_ = t;
      rateLimitRemaining_ = kPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      latestTookUnit_ = true;
      r = r.With(Result::kSample);
    }
  }
  // The second is stored even when the event is not chosen or the budget is spent, so the next
  // check measures from now.
  sketch_.Update(id, t);
  return r;
}

void ProbabilityFilter::GiveBackLatest() {
  if (!latestTookUnit_) return;
  latestTookUnit_ = false;
  // The unit was taken from the budget of rateLimitTime_, which only a later
  // Check can move on.
  if (rateLimitRemaining_ < kPerSecond) ++rateLimitRemaining_;
}

Result GiveBackOnDrop::Check(TimePoint now, const Event& e, Result r) {
  const Result out = inner_->Check(now, e, r);
  // Only a DROP added by the wrapped filter counts. An event that arrived already dropped gives
  // nothing back.
  if (out.Drop() && !r.Drop()) budget_->GiveBackLatest();
  return out;
}

}  // namespace bw::queryagent::filter::probability
