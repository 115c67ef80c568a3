/*
 * Tests the stall detector in two ways: with one-model optimizers whose answers are fixed, so each
 * severity can be worked by hand, and with the real banks fed a seeded noisy series. The fixed
 * detectors are first run past the 31-observation warm-up on zeros, which their models ignore, so
 * the observation under test is the 32nd. Bank tests check the alpha and multiplier grids each
 * table yields.
 */
#include "afd/detector/stall/stall.h"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "afd/model/ewma/ewma.h"

namespace bw::afd::detector::stall {
namespace {

// A model with fixed answers, always covering.
class FixedModel final : public model::Model {
 public:
  FixedModel(double mean, double error, model::interval::Interval in) : mean_(mean), error_(error), in_(in) {}
  double Coverage() const override { return 1; }
  double Mean() const override { return mean_; }
  model::interval::Interval PredictionInterval() const override { return in_; }
  double SquareError() const override { return error_; }
  void Update(double) override {}
  std::string String() const override { return "fixed"; }

 private:
  double mean_;
  double error_;
  model::interval::Interval in_;
};

// With a single model in the bank, that model is the only one the optimizer can choose; it reports
// coverage 1, above the 0.8 threshold passed here.
std::unique_ptr<model::optimizer::Optimizer> fixed(double mean, double error, model::interval::Interval in) {
  std::vector<std::unique_ptr<model::Model>> bank;
  bank.push_back(std::make_unique<FixedModel>(mean, error, in));
  return model::optimizer::New(0.8, std::move(bank));
}

// Past the optimizers' warm-up with models that ignore what they are fed.
std::unique_ptr<Detector> warmed(const Config& config, std::unique_ptr<model::optimizer::Optimizer> t,
                                 std::unique_ptr<model::optimizer::Optimizer> c) {
  auto d = std::make_unique<Detector>(config, std::move(t), std::move(c));
  // Observations 1 to 31 must all stay silent; the caller's next observation is the first that can
  // fault.
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(d->Update(0, 0));
  return d;
}

TEST(StallDetectorTest, TestWithChosenModels) {
  // Throughput model: mean 100, error 100 (sd 10), interval [80, 120].
  // Concurrency model: error 1, interval [5, 11].
  struct Case {
    const char* name;
    double t, c, concMean, concError;
    double want;  // severity, 0: no fault
  };
  // First case worked: |60 - 100| / sqrt(100) = 4 and |12 - 9| / sqrt(1) = 3, so 7, above the
  // threshold 6. The second case fails only the concurrency floor 4 x 2.1 = 8.4. In the third, 80
  // sits on the lower bound, which counts as inside.
  const Case cases[] = {
      {"stall of severity 7", 60, 12, 9, 1, 7},            // 4 + 3
      {"concurrency mean below 4 x 2.1", 60, 12, 8, 1, 0},  // 8 < 8.4
      {"throughput inside its interval", 80, 20, 9, 1, 0},
      {"concurrency inside its interval", 10, 11, 9, 1, 0},
      {"concurrency series that never varied", 10, 20, 9, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh detector for each case, so no case sees another's observations.
    auto d = warmed(kDefaultConfig, fixed(100, 100, {80, 120}), fixed(k.concMean, k.concError, {5, 11}));
    auto f = d->Update(k.t, k.c);
    if (k.want == 0) {
      EXPECT_FALSE(f) << f->Severity;
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Detector, "stall");
    EXPECT_EQ(f->Duration, 0);
    EXPECT_DOUBLE_EQ(f->Severity, k.want);
    EXPECT_EQ(f->Diagnostics,
              "{t: 60.000000 (80.000000, 120.000000), c: 12.000000 (5.000000, 11.000000)} ms{t: [fixed], c: [fixed]");
  }
}

TEST(StallDetectorTest, SeverityJustBelowTheThreshold) {
  // 3 + 2.9 = 5.9 < 6.
  auto d = warmed(kDefaultConfig, fixed(100, 100, {80, 120}), fixed(9, 1, {5, 11}));
  EXPECT_FALSE(d->Update(70, 11.9));
  auto d2 = warmed(kDefaultConfig, fixed(100, 100, {80, 120}), fixed(9, 1, {5, 11}));
  EXPECT_TRUE(d2->Update(70, 12.1));  // 3 + 3.1
}

TEST(StallDetectorTest, BanksFollowTheTables) {
  struct Case {
    Config config;
    size_t models;
    double firstAlpha, lastAlpha, lastMult;
  };
  const Case cases[] = {
      {kDefaultConfig, 25, 0.01, 0.0244140625, 5.126953125},
      {kDiskConfig, 40, 0.0002, 0.0002 * std::pow(1.25, 7), 7.32421875},
  };
  // Default: alphas 0.01 x 1.25^k stay below 0.03 for k = 0 to 4 (the next is 0.0305), and
  // multipliers run from 2.1 to 5.126953125 (the next is 6.41), so 5 x 5. Disk: 0.0002 x 1.25^7 ≈
  // 0.00095 is the last alpha below 0.001, and 7.32421875 is the last multiplier below 8, so 8 x
  // 5.
  for (const Case& c : cases) {
    auto bank = NewBank(c.config);
    ASSERT_EQ(bank.size(), c.models);
    // The casts rely on NewBank making ewma models with alpha outer and multiplier inner, so the
    // last model holds both the largest alpha and the largest multiplier.
    auto* first = static_cast<model::ewma::Model*>(bank.front().get());
    auto* last = static_cast<model::ewma::Model*>(bank.back().get());
    EXPECT_DOUBLE_EQ(first->Alpha(), c.firstAlpha);
    EXPECT_DOUBLE_EQ(first->Multiplier(), c.config.MultFactorMin);
    EXPECT_DOUBLE_EQ(last->Alpha(), c.lastAlpha);
    EXPECT_DOUBLE_EQ(last->Multiplier(), c.lastMult);
  }
}

// A deterministic noisy series around a level.
double noisy(uint64_t& state, double level, double spread) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  // The top 53 bits scaled by 2^-53 give u in [0, 1), so the result lies in [level - spread, level
  // + spread).
  const double u = static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);  // [0, 1)
  return level + spread * (2 * u - 1);
}

TEST(StallDetectorTest, ConstantSeriesNeverFault) {
  auto d = New();
  // With a constant series every model's errors are 0 from the second observation on, so its
  // interval is [500, 500] and still contains each observation.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(d->Update(500, 20)) << i;
}

TEST(StallDetectorTest, StallDuringWarmUpIsNotReported) {
  auto d = New();
  uint64_t s = 1;
  // Only 19 observations come before the tested one, well inside the warm-up, so even this sharp
  // drop and rise goes unreported.
  for (int i = 1; i < 20; ++i) d->Update(noisy(s, 1000, 50), noisy(s, 12, 2));
  EXPECT_FALSE(d->Update(10, 200));  // observation 20
}

TEST(StallDetectorTest, ThroughputDropWithConcurrencyRiseIsAStall) {
  // The "disk" table's slow alphas need thousands of covered observations
  // before any model passes its coverage threshold.
  for (auto [config, n] : {std::pair{kDefaultConfig, 600}, std::pair{kDiskConfig, 4000}}) {
    auto d = New(config);
    uint64_t s = 7;
    // Each steady observation must stay silent, so the single (50, 150) observation is the first
    // fault.
    for (int i = 0; i < n; ++i) ASSERT_FALSE(d->Update(noisy(s, 1000, 50), noisy(s, 15, 2))) << i;
    auto f = d->Update(50, 150);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Detector, "stall");
    EXPECT_TRUE(std::isfinite(f->Severity));
    EXPECT_GE(f->Severity, config.MinSeverityThreshold);
    // The faulty observation was fed afterwards: the next one is tested
    // against models that have seen it.
    EXPECT_EQ(d->Throughput().Observed(), n + 1);
    EXPECT_EQ(d->Concurrency().Observed(), n + 1);
  }
}

TEST(StallDetectorTest, LowConcurrencyIsNeverAStall) {
  auto d = New();
  uint64_t s = 3;
  for (int i = 0; i < 600; ++i) d->Update(noisy(s, 1000, 50), noisy(s, 3, 1));
  EXPECT_FALSE(d->Update(50, 8));  // concurrency level ~3 < 8.4
}

}  // namespace
}  // namespace bw::afd::detector::stall
