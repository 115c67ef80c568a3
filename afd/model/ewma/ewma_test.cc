#include "afd/model/ewma/ewma.h"

#include <cmath>

#include <gtest/gtest.h>

namespace bw::afd::model::ewma {
namespace {

TEST(HoltModelTest, FirstObservationSetsOnlyTheLevel) {
  Model m(0.5, 0.5, 0.5, 2);
  EXPECT_TRUE(std::isnan(m.Mean()));
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  EXPECT_TRUE(std::isnan(m.Trend()));
  EXPECT_TRUE(std::isnan(m.SquareError()));
  EXPECT_EQ(m.Coverage(), 0);
  // Nothing lies in an interval that is not a number yet.
  EXPECT_FALSE(m.PredictionInterval().Contains(10));
}

// Hand-worked updates: alpha 0.5, error decay 0.5, multiplier 2.
TEST(HoltModelTest, UpdatesFollowTheSmoothingRules) {
  Model m(0.5, 0, 0.5, 2);
  m.Update(10);
  m.Update(14);  // errors = (10-14)^2, level 12, trend 0 (beta 0), not covered
  EXPECT_EQ(m.Mean(), 12);
  EXPECT_EQ(m.Trend(), 0);
  EXPECT_EQ(m.ErrorBelow(), 16);
  EXPECT_EQ(m.ErrorAbove(), 16);
  EXPECT_EQ(m.Coverage(), 0);
  auto in = m.PredictionInterval();  // 12 -/+ 2*ceil(4)
  EXPECT_EQ(in.lower, 4);
  EXPECT_EQ(in.upper, 20);

  m.Update(13);  // covered; above the forecast 12: only the upper error moves
  EXPECT_EQ(m.Coverage(), 0.5);
  EXPECT_EQ(m.Mean(), 12.5);
  EXPECT_EQ(m.ErrorAbove(), 8.5);
  EXPECT_EQ(m.ErrorBelow(), 16);
  EXPECT_EQ(m.SquareError(), 24.5);
  in = m.PredictionInterval();  // lower floor(12.5 - 2*4), upper ceil(12.5 + 2*ceil(sqrt 8.5))
  EXPECT_EQ(in.lower, 4);
  EXPECT_EQ(in.upper, 19);

  m.Update(2);  // below the interval: not covered; at or below the forecast: lower error
  EXPECT_EQ(m.Coverage(), 0.25);
  EXPECT_EQ(m.ErrorBelow(), 0.5 * 110.25 + 0.5 * 16);
  EXPECT_EQ(m.ErrorAbove(), 8.5);
  EXPECT_EQ(m.Mean(), 7.25);
  EXPECT_TRUE(m.PredictionInterval().Below(-100));
  EXPECT_TRUE(m.PredictionInterval().Above(100));
}

TEST(HoltModelTest, TrendFollowsBeta) {
  Model m(0.5, 0.5, 0.5, 2);
  m.Update(10);
  m.Update(14);  // level 12, trend beta*(14-12) = 1
  EXPECT_EQ(m.Mean(), 12);
  EXPECT_EQ(m.Trend(), 1);
  m.Update(13);  // forecast 13 = x: level 13, trend 0.5*(13-12) + 0.5*1 = 1, error 0 below
  EXPECT_EQ(m.Mean(), 13);
  EXPECT_EQ(m.Trend(), 1);
  EXPECT_EQ(m.ErrorBelow(), 8);
  EXPECT_EQ(m.ErrorAbove(), 16);
}

TEST(HoltModelTest, CoverageOfACoveredSeriesApproachesOne) {
  // Each covered observation moves coverage the fraction alpha towards 1;
  // the second observation is never covered.
  const double alpha = 0.0244140625;
  Model m(alpha, 0, 0.03686635944700463, 2.1);
  m.Update(5);
  m.Update(5);
  for (int i = 0; i < 65; ++i) m.Update(5);
  EXPECT_NEAR(m.Coverage(), 1 - std::pow(1 - alpha, 65), 1e-12);
  EXPECT_LT(m.Coverage(), 0.8);
  m.Update(5);
  EXPECT_GT(m.Coverage(), 0.8);
}

TEST(HoltModelTest, TextForm) {
  Model m(0.5, 0, 0.5, 2);
  m.Update(10);
  m.Update(14);
  EXPECT_EQ(m.String(), "(a=0.5000, b=0.0000, m=2.0000){l=12.0000 t=0.0000 e=(16.0000, 16.0000) c=0.0000}");
  EXPECT_EQ(m.PredictionInterval().String(), "(4.000000, 20.000000)");
}

}  // namespace
}  // namespace bw::afd::model::ewma
