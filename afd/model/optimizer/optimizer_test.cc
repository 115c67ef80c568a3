/*
 * Checks the warm-up count, the choice among fixed-answer models, and that a single ewma::Model
 * fed a constant series stays unsuitable until its coverage passes the threshold.
 */
#include "afd/model/optimizer/optimizer.h"

#include <gtest/gtest.h>

#include "afd/model/ewma/ewma.h"

namespace bw::afd::model::optimizer {
namespace {

// A model with fixed answers.
class FixedModel final : public Model {
 public:
  FixedModel(double coverage, double error) : coverage_(coverage), error_(error) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  interval::Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return error_; }
  // Counts calls so a test can check that the optimizer forwards every observation.
  void Update(double) override { ++updates; }
  std::string String() const override { return "fixed"; }
  int updates = 0;

 private:
  double coverage_;
  double error_;
};

TEST(OptimizerTest, WarmsUpForThirtyObservations) {
  std::vector<std::unique_ptr<Model>> bank;
  bank.push_back(std::make_unique<FixedModel>(1, 1));
  auto* m = static_cast<FixedModel*>(bank[0].get());
  auto o = New(0.8, std::move(bank));
  // Thirty observations equal kWarmUpObservations, which is not more than it, so Select must still
  // refuse.
  for (int i = 0; i < 30; ++i) o->Update(1);
  auto s = o->Select();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kWarmingUp));
  EXPECT_EQ(s.error().Text(), "optimizer: warming up");
  // The thirty-first ends the warm-up, and the lone model, with coverage 1 above 0.8, is chosen.
  o->Update(1);
  EXPECT_EQ(m->updates, 31);
  ASSERT_TRUE(o->Select());
  EXPECT_EQ(*o->Select(), m);
}

TEST(OptimizerTest, PicksTheSmallestErrorAmongCoveringModels) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> bank;  // (coverage, square error)
    int want;                                     // index, -1: all unsuitable
  };
  const Case cases[] = {
      {"smallest error wins", {{0.9, 5}, {0.95, 3}, {0.85, 4}}, 1},
      {"coverage must pass the threshold", {{0.9, 5}, {0.5, 1}}, 0},
      {"coverage equal to the threshold is not enough", {{0.8, 1}, {0.81, 9}}, 1},
      {"tie: the earlier model", {{0.9, 2}, {0.9, 2}}, 0},
      {"none covers", {{0.1, 1}, {0.8, 1}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Model>> bank;
    std::vector<const Model*> ptrs;
    for (auto [cov, err] : c.bank) {
      bank.push_back(std::make_unique<FixedModel>(cov, err));
      ptrs.push_back(bank.back().get());
    }
    Optimizer o(0.8, std::move(bank));
    // 31 updates end the warm-up, so each case tests only the coverage and error rules.
    for (int i = 0; i < 31; ++i) o.Update(0);
    auto s = o.Select();
    if (c.want < 0) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(kAllModelsUnsuitable));
      EXPECT_EQ(s.error().Text(), "optimizer: all models unsuitable");
    } else {
      ASSERT_TRUE(s);
      // Compared by address: Select returns a pointer into the bank, not a copy.
      EXPECT_EQ(*s, ptrs[c.want]);
    }
  }
}

TEST(OptimizerTest, HoltBankOfAConstantSeriesIsUnsuitableUntilCovered) {
  // The fastest default alpha needs 66 covered observations to pass 0.8.
  std::vector<std::unique_ptr<Model>> bank;
  bank.push_back(std::make_unique<ewma::Model>(0.0244140625, 0, 0.03686635944700463, 2.1));
  Optimizer o(0.8, std::move(bank));
  // After 67 observations the warm-up is long over, yet the model's coverage is still at or below
  // 0.8; the 68th lifts it above.
  for (int i = 0; i < 67; ++i) o.Update(7);
  EXPECT_TRUE(o.Select().error().Is(kAllModelsUnsuitable));
  o.Update(7);
  EXPECT_TRUE(o.Select());
}

}  // namespace
}  // namespace bw::afd::model::optimizer
