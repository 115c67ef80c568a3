/*
 * Implements the Holt model's update and interval. NaN state fields mark what the first two
 * observations have not yet set, and NaN carries into the interval until then.
 */
#include "afd/model/ewma/ewma.h"

#include <cmath>
#include <limits>

#include "log/format.h"

namespace bw::afd::model::ewma {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

Model::Model(double alpha, double beta, double errorDecay, double multiplier)
    : alpha_(alpha),
      beta_(beta),
      errorDecay_(errorDecay),
      levelValue_(kNaN),
      trendValue_(kNaN),
      errorValueBelow_(kNaN),
      errorValueAbove_(kNaN),
      multiplier_(multiplier) {}

interval::Interval Model::PredictionInterval() const {
  // While the trend or either error is NaN, both bounds are NaN and Contains is false for every x.
  const double f = levelValue_ + trendValue_;
  // Whole-number widths keep a nearly flat series from flagging every
  // fractional wobble.
  return {std::floor(f - multiplier_ * std::ceil(std::sqrt(errorValueBelow_))),
          std::ceil(f + multiplier_ * std::ceil(std::sqrt(errorValueAbove_)))};
}

void Model::Update(double x) {
  const double a = alpha_;
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }
  // Coverage judges the interval predicted before x was seen.
  const double covered = PredictionInterval().Contains(x) ? 1.0 : 0.0;
  coverageProportion_ = a * covered + (1 - a) * coverageProportion_;
  if (std::isnan(trendValue_)) {
    // Both sides start from the same squared difference: 10 then 14 gives 16 each, and the level
    // becomes 12 at alpha 0.5.
    const double e = (levelValue_ - x) * (levelValue_ - x);
    errorValueAbove_ = e;
    errorValueBelow_ = e;
    levelValue_ = a * x + (1 - a) * levelValue_;
    trendValue_ = beta_ == 0 ? 0 : beta_ * (x - levelValue_);
    return;
  }
  const double b = beta_;
  const double d = errorDecay_;
  const double f = levelValue_ + trendValue_;
  const double level = a * x + (1 - a) * f;
  const double trend = b * (level - levelValue_) + (1 - b) * trendValue_;
  const double e = (f - x) * (f - x);
  // An observation equal to the forecast updates the lower error, so only strictly higher values
  // widen the upper side.
  if (x > f) {
    errorValueAbove_ = d * e + (1 - d) * errorValueAbove_;
  } else {
    errorValueBelow_ = d * e + (1 - d) * errorValueBelow_;
  }
  levelValue_ = level;
  trendValue_ = trend;
}

std::string Model::String() const {
  return log::Sprintf("(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}", alpha_, beta_,
                      multiplier_, levelValue_, trendValue_, errorValueBelow_, errorValueAbove_,
                      coverageProportion_);
}

}  // namespace bw::afd::model::ewma
