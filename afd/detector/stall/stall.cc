/*
 * Detects a stall: throughput below its predicted interval while concurrency is above its own.
 * Each series has its own optimizer over a bank of EWMA models spanning a grid of level and
 * multiplier factors. Update judges an observation against the models selected before it, then
 * feeds it to both optimizers. The severity sums how many error deviations each value strays from
 * its model's mean.
 */
#include "afd/detector/stall/stall.h"

#include <cmath>
#include <utility>

#include "afd/model/ewma/ewma.h"
#include "log/format.h"

namespace bw::afd::detector::stall {

std::vector<std::unique_ptr<model::Model>> NewBank(const Config& config) {
  std::vector<std::unique_ptr<model::Model>> bank;
  // Both factors step geometrically with the maximum excluded: min 0.1, inc 2, max 1 gives 0.1,
  // 0.2, 0.4 and 0.8. The bank holds one model per pair.
  for (double alpha = config.LevelFactorMin; alpha < config.LevelFactorMax; alpha *= config.LevelFactorInc) {
    for (double mult = config.MultFactorMin; mult < config.MultFactorMax; mult *= config.MultFactorInc) {
      bank.push_back(std::make_unique<model::ewma::Model>(alpha, config.TrendFactor, config.ErrorDecay, mult));
    }
  }
  return bank;
}

Detector::Detector(const Config& config)
    : Detector(config, model::optimizer::New(config.MinCoverage, NewBank(config)),
               model::optimizer::New(config.MinCoverage, NewBank(config))) {}

Detector::Detector(const Config& config, std::unique_ptr<model::optimizer::Optimizer> throughput,
                   std::unique_ptr<model::optimizer::Optimizer> concurrency)
    : tputOptimizer_(std::move(throughput)), concOptimizer_(std::move(concurrency)), config_(config) {}

std::optional<Fault> Detector::Update(double throughput, double concurrency) {
  // Tested before updating, so the observation is judged against a prediction made without it.
  std::optional<Fault> fault = test(throughput, concurrency);
  concOptimizer_->Update(concurrency);
  tputOptimizer_->Update(throughput);
  return fault;
}

std::optional<Fault> Detector::test(double t, double c) const {
  auto tm = tputOptimizer_->Select();
  auto cm = concOptimizer_->Select();
  if (!tm || !cm) return std::nullopt;
  const model::interval::Interval ti = (*tm)->PredictionInterval();
  const model::interval::Interval ci = (*cm)->PredictionInterval();
  if (!ti.Below(t)) return std::nullopt;
  if (!ci.Above(c)) return std::nullopt;
  if ((*cm)->Mean() < 4.0 * config_.MultFactorMin) return std::nullopt;
  const double te = (*tm)->SquareError();
  const double ce = (*cm)->SquareError();
  // A zero error would make the severity infinite (or not a number); such a
  // value must not reach an event, and a series that never varied says
  // nothing about how far this observation strays.
  if (!(te > 0) || !(ce > 0)) return std::nullopt;
  // With t 10, mean 50, error 100 the term is 40 / 10 = 4; with c 30, mean 10, error 25 it is 20 /
  // 5 = 4; severity 8.
  const double severity =
      std::fabs((t - (*tm)->Mean()) / std::sqrt(te)) + std::fabs((c - (*cm)->Mean()) / std::sqrt(ce));
  if (!std::isfinite(severity) || severity < config_.MinSeverityThreshold) return std::nullopt;
  Fault f;
  f.Detector = kName;
  f.Severity = severity;
  f.Diagnostics = log::Sprintf("{t: %f %v, c: %f %v} ms{t: [%v], c: [%v]", t, ti.String(), c, ci.String(),
                               (*tm)->String(), (*cm)->String());
  return f;
}

std::unique_ptr<Detector> New(std::optional<Config> config) {
  return std::make_unique<Detector>(config.value_or(kDefaultConfig));
}

}  // namespace bw::afd::detector::stall
