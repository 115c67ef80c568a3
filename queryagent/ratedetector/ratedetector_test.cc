#include "queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bw::queryagent::ratedetector {
namespace {

using namespace std::chrono_literals;

// A detector with threshold 10 fed 20 units in each of 5 seconds of every
// bucket averages 20 per active second; each bucket change tests the
// average computed at the change before, so the count of high changes
// reaches 3 at the fifth change.
TEST(Detector, HighRateAtTheFifthBucketChange) {
  clock::FakeClock clk(clock::TimePoint(std::chrono::seconds(90 * 20000000)));  // a bucket start
  Detector d = New(10, clk);
  const auto t0 = clk.Now();
  for (int bucket = 0; bucket < 6; ++bucket) {
    for (int s = 0; s < 5; ++s) {
      d.Inc(t0 + std::chrono::seconds(90 * bucket + s), 20);
      if (s == 0) {
        // After the change at the start of bucket `bucket`.
        const int changes = bucket + 1;
        EXPECT_EQ(d.IterationsOverThreshold(), changes >= 3 ? changes - 2 : 0) << bucket;
        EXPECT_EQ(d.HighRate(), changes >= 5) << bucket;
      }
    }
    if (bucket >= 1) {
      EXPECT_DOUBLE_EQ(d.PreviousAvgRate(), 20) << bucket;
    }
  }
  EXPECT_EQ(d.String(), "20.00\t0.00\t4\ttrue");

  // A fall of 0.5 or more ends the high rate even while iterations stay up.
  d.Inc(t0 + std::chrono::seconds(90 * 6), 1);  // closes bucket 5 at 20
  d.Inc(t0 + std::chrono::seconds(90 * 7), 1);  // bucket 6 averaged 1: decay -19
  EXPECT_GE(d.IterationsOverThreshold(), 3);
  EXPECT_FALSE(d.HighRate());
}

TEST(Detector, SecondsCountOnlyWhenTimeAdvances) {
  clock::FakeClock clk(clock::TimePoint(std::chrono::seconds(90 * 20000000)));
  Detector d = New(1, clk);
  const auto t0 = clk.Now();
  d.Inc(t0, 3);
  d.Inc(t0, 3);  // the same second again
  d.Inc(t0 + 1s, 3);
  d.Inc(t0 + 90s, 0);  // closes the bucket: 9 units over 2 active seconds
  EXPECT_DOUBLE_EQ(d.PreviousAvgRate(), 4.5);
  EXPECT_DOUBLE_EQ(d.Decay(), 4.5);
}

TEST(Detector, PrimedFollowsTheClock) {
  clock::FakeClock clk;
  Detector idle = New(10, clk);
  Detector high = New(10, clk);
  const auto t0 = clk.Now();
  // Four bucket changes with a high average before them.
  for (int b = 0; b < 4; ++b) high.Inc(t0 + std::chrono::seconds(90 * b), 100);
  ASSERT_GT(high.IterationsOverThreshold(), 0);

  clk.Advance(100s);
  EXPECT_FALSE(idle.Primed());
  EXPECT_FALSE(high.Primed());
  clk.Advance(100s);  // 200 s
  EXPECT_TRUE(idle.Primed());
  EXPECT_FALSE(high.Primed());
  clk.Advance(160s);  // 360 s
  EXPECT_TRUE(idle.Primed());
  EXPECT_TRUE(high.Primed());
}

}  // namespace
}  // namespace bw::queryagent::ratedetector
