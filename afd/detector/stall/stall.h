#pragma once
// The stall detector: throughput falls below the range its models predict
// while concurrency rises above its own predicted range and is high in
// absolute terms. Each series has its own bank of Holt models and an
// optimizer choosing among them; the test always uses models that have not
// yet seen the observation under test.
//
// No fault for the first 31 observations (the optimizers warm up). One task
// only; no lock. Every update touches every model of both banks and
// allocates nothing unless a fault is reported.

#include <memory>
#include <optional>

#include "afd/detector/detector.h"
#include "afd/model/optimizer/optimizer.h"

namespace bw::afd::detector::stall {

inline constexpr char kName[] = "stall";

struct Config {
  double ErrorDecay;
  double LevelFactorMin;  // the first alpha of the bank
  double LevelFactorMax;  // alphas stay strictly below
  double LevelFactorInc;  // factor between successive alphas
  double MultFactorMin;   // the first multiplier; the concurrency floor is 4 times this
  double MultFactorMax;   // multipliers stay strictly below
  double MultFactorInc;
  double TrendFactor;     // every model's beta
  double MinCoverage;     // the optimizers' coverage threshold
  double MinSeverityThreshold;
};

// The default table: 5 alphas by 5 multipliers, 25 models per series.
inline constexpr Config kDefaultConfig{0.03686635944700463, 0.01, 0.03, 1.25, 2.1, 6.0, 1.25, 0.0, 0.8, 6.0};
// The "disk" table, for slow-moving servers: 8 by 5, 40 models per series.
inline constexpr Config kDiskConfig{0.03686635944700463, 0.0002, 0.001, 1.25, 3.0, 8.0, 1.25, 0.00089, 0.85, 6.0};

class Detector final : public detector::Detector {
 public:
  // Two banks made by NewBank(config).
  explicit Detector(const Config& config);
  // Over the given optimizers (tests hand in their own models).
  Detector(const Config& config, std::unique_ptr<model::optimizer::Optimizer> throughput,
           std::unique_ptr<model::optimizer::Optimizer> concurrency);

  // See the header comment. A fault names "stall" and carries the severity
  // |t - mean_t| / sqrt(error_t) + |c - mean_c| / sqrt(error_c); a chosen
  // model whose square error is 0 (a series that never varied) makes the
  // severity meaningless, and no fault is reported then.
  std::optional<Fault> Update(double throughput, double concurrency) override;

  const model::optimizer::Optimizer& Throughput() const { return *tputOptimizer_; }
  const model::optimizer::Optimizer& Concurrency() const { return *concOptimizer_; }

 private:
  std::optional<Fault> test(double t, double c) const;

  std::unique_ptr<model::optimizer::Optimizer> tputOptimizer_;
  std::unique_ptr<model::optimizer::Optimizer> concOptimizer_;
  Config config_;
};

// A bank of Holt models: for each alpha (outer) and each multiplier (inner)
// of config, one model with beta TrendFactor and ErrorDecay.
std::vector<std::unique_ptr<model::Model>> NewBank(const Config& config);

// A detector with config, or the default table when none is given.
std::unique_ptr<Detector> New(std::optional<Config> config = std::nullopt);

}  // namespace bw::afd::detector::stall
