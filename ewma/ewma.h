#pragma once
// Exponentially weighted moving averages of a series of 64-bit floats.
//
// Two kinds sit behind one interface:
//   - SimpleEWMA: fixed decay for an age of 30 values, no warm-up. The first
//     value added to an average that is exactly 0 replaces it.
//   - VariableEWMA: decay 2 / (age + 1) with a warm-up. Value() reads 0 until
//     more than ten values were added (or Set was called); the 11th Add turns
//     the sum of the first ten into their mean and blends itself in.
//
// Callers that pace or judge work by an average (restart wrapper, task
// throttler, action timers) must expect the warm-up zeros of the variable
// kind: any age other than exactly 30 yields it.
//
// Results are reproducible bit for bit: each step uses exactly the
// multiplications and additions documented on Add, in that order.
//
// Thread safety: none. An average is a plain value owned by one task; share
// it only under the owner's own lock. All operations are constant time and
// never allocate.

#include <cstdint>
#include <memory>
#include <optional>

namespace bw::ewma {

// The age (in values) of the simple average and of NewMovingAverage() without
// an age.
inline constexpr double kAvgMetricAge = 30;
// The simple average's weights: 2/31 for the new value and 1 - 2/31 (both as
// rounded 64-bit floats) for the current average.
inline constexpr double kDecay = 0.06451612903225806;
inline constexpr double kKeep = 0.935483870967742;
// Values a VariableEWMA sums before it starts averaging.
inline constexpr std::uint8_t kWarmupSamples = 10;

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  // Records one value.
  virtual void Add(double v) = 0;
  // Replaces the current average (and ends a warm-up).
  virtual void Set(double v) = 0;
  // The current average (0 during a warm-up).
  virtual double Value() const = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  // value == 0 (exactly): value = v;
  // otherwise:            value = v * kDecay + value * kKeep.
  void Add(double v) override;
  void Set(double v) override { value_ = v; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  // decay is the weight of each new value, 2 / (age + 1) for an age in
  // values. It is used as given: a decay outside (0, 1] (from an age of 1 or
  // less) makes a meaningless average, so pass a sensible age.
  explicit VariableEWMA(double decay) : decay_(decay) {}

  // Adds 1 to 10: value += v.
  // Add 11:       value = value / 10, then the blend below.
  // Later:        value = v * decay + value * (1 - decay).
  void Add(double v) override;
  // value = v; a running warm-up ends at once.
  void Set(double v) override;
  double Value() const override;

  double Decay() const { return decay_; }

 private:
  double decay_;
  double value_ = 0;        // the warm-up sum, then the average
  std::uint8_t count_ = 0;  // values seen, stops at kWarmupSamples + 1
};

// No age, or an age of exactly 30: a SimpleEWMA. Any other age: a
// VariableEWMA with decay 2 / (age + 1). Never fails.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace bw::ewma
