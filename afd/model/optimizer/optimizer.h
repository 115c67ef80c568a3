#pragma once
// Picks, observation by observation, the model of a bank that has covered its
// series well and predicted it best. One task only; no lock.

#include <cstdint>
#include <memory>
#include <vector>

#include "afd/model/model.h"
#include "errors/errors.h"

namespace bw::afd::model::optimizer {

// Select's two refusals, compared by identity.
inline constexpr errors::Sentinel kWarmingUp{"optimizer: warming up"};
inline constexpr errors::Sentinel kAllModelsUnsuitable{"optimizer: all models unsuitable"};

// Observations an optimizer must have seen before Select answers: more than
// this many.
inline constexpr int64_t kWarmUpObservations = 30;

class Optimizer {
 public:
  Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models);

  // Feeds x to every model, in bank order.
  void Update(double x);
  // kWarmingUp until more than kWarmUpObservations were fed; then, among the
  // models whose coverage is strictly above the threshold, the one with the
  // smallest square error (the earliest in bank order on a tie), or
  // kAllModelsUnsuitable when none qualifies. The model stays owned here and
  // valid as long as the optimizer.
  Result<const Model*> Select() const;

  int64_t Observed() const { return observed_; }
  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }

 private:
  double coverageThreshold_;
  std::vector<std::unique_ptr<Model>> models_;
  int64_t observed_ = 0;
};

// An optimizer over models (the constructor, under its usual name).
std::unique_ptr<Optimizer> New(double coverageThreshold, std::vector<std::unique_ptr<Model>> models);

}  // namespace bw::afd::model::optimizer
