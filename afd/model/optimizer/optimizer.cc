/*
 * Feeds each observation to every model of a bank and, once more than kWarmUpObservations have
 * arrived, picks the covering model with the smallest square error. Update changes state; Select
 * only reads, and the pointer it returns points into the bank the optimizer owns.
 */
#include "afd/model/optimizer/optimizer.h"

#include <utility>

namespace bw::afd::model::optimizer {

Optimizer::Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models)
    : coverageThreshold_(coverageThreshold), models_(std::move(models)) {}

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

Result<const Model*> Optimizer::Select() const {
  if (observed_ <= kWarmUpObservations) return errors::Fail(kWarmingUp);
  const Model* best = nullptr;
  for (const auto& m : models_) {
    // Negated so that a NaN coverage is skipped as well.
    if (!(m->Coverage() > coverageThreshold_)) continue;
    // Strictly smaller: the earlier model wins a tie.
    if (best == nullptr || m->SquareError() < best->SquareError()) best = m.get();
  }
  if (best == nullptr) return errors::Fail(kAllModelsUnsuitable);
  return best;
}

std::unique_ptr<Optimizer> New(double coverageThreshold, std::vector<std::unique_ptr<Model>> models) {
  return std::make_unique<Optimizer>(coverageThreshold, std::move(models));
}

}  // namespace bw::afd::model::optimizer
