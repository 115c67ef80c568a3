#include "ewma/ewma.h"

namespace bw::ewma {

void SimpleEWMA::Add(double v) {
  // An exact zero means "nothing seen yet" (or Set(0)); taking the first
  // value as is avoids a long ramp up from 0.
  if (value_ == 0) {
    value_ = v;
  } else {
    value_ = v * kDecay + value_ * kKeep;
  }
}

void VariableEWMA::Add(double v) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += v;
  } else if (count_ == kWarmupSamples) {
    // Seed the average with the plain mean of the warm-up values so a single
    // early outlier does not dominate a slowly decaying average.
    ++count_;
    value_ = value_ / kWarmupSamples;
    value_ = v * decay_ + value_ * (1 - decay_);
  } else {
    value_ = v * decay_ + value_ * (1 - decay_);
  }
}

void VariableEWMA::Set(double v) {
  value_ = v;
  if (count_ <= kWarmupSamples) {
    count_ = kWarmupSamples + 1;
  }
}

double VariableEWMA::Value() const {
  if (count_ <= kWarmupSamples) {
    return 0;
  }
  return value_;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kAvgMetricAge) {
    return std::make_unique<SimpleEWMA>();
  }
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace bw::ewma
