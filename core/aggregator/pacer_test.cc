// The pacing of the datagram sender, driven with explicit times.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "core/aggregator/sender_internal.h"
#include "core/ts/ts.h"

namespace {

using namespace std::chrono_literals;
using bw::clock::FakeClock;
using bw::clock::TimePoint;
using bw::core::aggregator::internal::Pacer;
using bw::core::telemetry::Sample;
using bw::core::ts::Ts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const TimePoint kSecond = FakeClock::kDefaultStart;  // a whole second
const uint32_t kSec = bw::core::ts::FromTime(kSecond).Seconds();

// A sample of the given second with n points; its first point names it.
Sample sample(std::string id, uint32_t second, int n) {
  Sample s;
  s.Timestamp = Ts(second);
  s.Add(id, 0, 'g');
  for (int i = 1; i < n; ++i) s.Add(id + "." + std::to_string(i), i, 'g');
  return s;
}

class PacerTest : public ::testing::Test {
 protected:
  std::vector<std::string> Written() {
    auto w = written_;
    written_.clear();
    return w;
  }
  std::vector<std::string> written_;
  Pacer pacer_{[this](const Sample& s) { written_.push_back(s.Points().front().Name.String()); }};
};

TEST_F(PacerTest, HoldsTheCurrentSecondAndWritesEarlierSecondsAtOnce) {
  pacer_.OnSample(sample("a", kSec, 2), kSecond + 10ms);
  pacer_.OnSample(sample("future", kSec + 1, 3), kSecond + 20ms);  // not earlier: held too
  EXPECT_THAT(Written(), IsEmpty());
  EXPECT_EQ(pacer_.Pending(), 2u);
  EXPECT_EQ(pacer_.PendingCount(), 5);
  pacer_.OnSample(sample("old", kSec - 1, 4), kSecond + 30ms);
  EXPECT_THAT(Written(), ElementsAre("old"));
  EXPECT_EQ(pacer_.Pending(), 2u);
  EXPECT_EQ(pacer_.PendingCount(), 5);
  EXPECT_EQ(pacer_.SentCount(), 0);
}

TEST_F(PacerTest, ALateSampleForcesThePendingOutThenUpdatesTheAverage) {
  for (std::string id : {"a", "b", "c"}) pacer_.OnSample(sample(id, kSec, 10), kSecond + 100ms);
  pacer_.OnSample(sample("late", kSec, 1), kSecond + 725ms);
  EXPECT_THAT(Written(), ElementsAre("a", "b", "c", "late"));
  EXPECT_DOUBLE_EQ(pacer_.PointAverage(), (100.0 * 14 + 30) / 15);
  EXPECT_EQ(pacer_.PendingCount(), 0);
  EXPECT_EQ(pacer_.SentCount(), 0);
  // With nothing pending the average stays.
  pacer_.OnSample(sample("late2", kSec, 1), kSecond + 900ms);
  EXPECT_THAT(Written(), ElementsAre("late2"));
  EXPECT_DOUBLE_EQ(pacer_.PointAverage(), (100.0 * 14 + 30) / 15);
}

TEST_F(PacerTest, TicksUpTo29msDoNothing) {
  pacer_.OnSample(sample("a", kSec, 1), kSecond + 1ms);
  pacer_.OnTick(kSecond);
  pacer_.OnTick(kSecond + 29ms);
  EXPECT_THAT(Written(), IsEmpty());
  pacer_.OnTick(kSecond + 29ms + 1ns);
  EXPECT_THAT(Written(), ElementsAre("a"));
}

TEST_F(PacerTest, EachTickWritesAtLeastOneSampleWithinItsCap) {
  for (int i = 0; i < 20; ++i) pacer_.OnSample(sample("s" + std::to_string(i), kSec, 1), kSecond + 5ms);
  // elapsed 1 ms: budget 0, still one sample.
  pacer_.OnTick(kSecond + 30ms);
  EXPECT_THAT(Written(), ElementsAre("s0"));
  EXPECT_EQ(pacer_.SentCount(), 1);
  // Budget 0.27 - 1 truncates to 0: one more.
  pacer_.OnTick(kSecond + 31ms);
  EXPECT_THAT(Written(), ElementsAre("s1"));
  // Half the window: budget 50 - 2 = 48, capped at (300 + 25) / 50 = 6 points.
  pacer_.OnTick(kSecond + 29ms + 362500us);
  EXPECT_THAT(Written(), ElementsAre("s2", "s3", "s4", "s5", "s6", "s7"));
  EXPECT_EQ(pacer_.SentCount(), 8);
  // A sample bigger than the budget still goes whole, alone.
  pacer_.OnSample(sample("big", kSec, 50), kSecond + 400ms);
  EXPECT_EQ(pacer_.Pending(), 13u);
  // The first tick after 725 ms writes all that remain and starts the count
  // afresh.
  pacer_.OnTick(kSecond + 725ms);  // elapsed 696 ms, not yet forced: capped
  EXPECT_EQ(Written().size(), 6u);
  pacer_.OnTick(kSecond + 725ms + 1ns);
  auto rest = Written();
  EXPECT_EQ(rest.size(), 7u);
  EXPECT_EQ(rest.back(), "big");
  EXPECT_EQ(pacer_.SentCount(), 0);
  EXPECT_EQ(pacer_.Pending(), 0u);
}

TEST_F(PacerTest, TheCountStartsAfreshAtTheEndOfEveryWindow) {
  pacer_.OnSample(sample("a", kSec, 50), kSecond + 5ms);
  pacer_.OnTick(kSecond + 100ms);
  EXPECT_THAT(Written(), ElementsAre("a"));
  EXPECT_EQ(pacer_.SentCount(), 50);
  pacer_.OnTick(kSecond + 750ms);  // nothing pending, but the window is over
  EXPECT_EQ(pacer_.SentCount(), 0);
  // Next second, a tenth into the window: budget 10, capped at 6 points, so
  // both go. A count carried over (50) would have let only one through.
  pacer_.OnSample(sample("b", kSec + 1, 1), kSecond + 1s + 1ms);
  pacer_.OnSample(sample("c", kSec + 1, 1), kSecond + 1s + 2ms);
  pacer_.OnTick(kSecond + 1s + 29ms + 72500us);
  EXPECT_THAT(Written(), ElementsAre("b", "c"));
  EXPECT_EQ(pacer_.SentCount(), 2);
}

// Ticks slept through with nothing pending do what they would have done:
// only a tick past 725 ms into its second changes anything.
TEST_F(PacerTest, SkippedTicksEndTheWindowOnlyWhenOneWasPastIt) {
  const struct {
    const char* name;
    std::chrono::nanoseconds first, until;
    bool ended;
  } cases[] = {
      {"inside the window", 100ms, 700ms, false},
      {"last tick at 716 ms", 600ms, 724ms, false},
      {"a tick at exactly 725 ms is not past it", 725ms, 725ms, false},
      {"a tick at 729 ms", 700ms, 729ms, true},
      {"until before the tick past it", 700ms, 728ms, false},
      {"a tick at 990 ms, then into the next second", 990ms, 1020ms, true},
      {"within the next second's window", 1010ms, 1700ms, false},
      {"a whole second", 10ms, 1010ms, true},
      {"hours", 10ms, 3h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer pacer([](const Sample&) {});
    pacer.OnSample(sample("a", kSec, 30), kSecond + 5ms);
    pacer.OnTick(kSecond + 40ms);  // writes it: 30 points sent, 30 held this second
    ASSERT_EQ(pacer.Pending(), 0u);
    ASSERT_EQ(pacer.SentCount(), 30);
    pacer.OnSkippedTicks(kSecond + c.first, kSecond + c.until);
    EXPECT_EQ(pacer.SentCount(), c.ended ? 0 : 30);
    EXPECT_EQ(pacer.PendingCount(), c.ended ? 0 : 30);
    EXPECT_DOUBLE_EQ(pacer.PointAverage(), c.ended ? (100.0 * 14 + 30) / 15 : 100.0);
  }
  pacer_.OnSample(sample("held", kSec, 1), kSecond + 5ms);
  EXPECT_THROW(pacer_.OnSkippedTicks(kSecond + 10ms, kSecond + 20ms), std::logic_error);
}

TEST_F(PacerTest, TheAverageFollowsThePointsHeldPerSecond) {
  // 20 samples of 22 points each second: 440 points a second.
  for (uint32_t k = 0; k < 60; ++k) {
    TimePoint second = kSecond + std::chrono::seconds(k);
    for (int i = 0; i < 20; ++i) pacer_.OnSample(sample("s" + std::to_string(i), kSec + k, 22), second + 2ms);
    for (auto t = 39ms; t < 1s; t += 29ms) pacer_.OnTick(second + t);
    ASSERT_EQ(pacer_.Pending(), 0u);
    EXPECT_EQ(pacer_.PendingCount(), 0);
  }
  EXPECT_NEAR(pacer_.PointAverage(), 440, 10);
  // A late sample after a long run does not find a pile of old points.
  pacer_.OnSample(sample("late", kSec + 60, 1), kSecond + 60s + 900ms);
  EXPECT_NEAR(pacer_.PointAverage(), 440, 10);
  // With the average at 440 a tick may write up to (1320 + 25) / 50 = 26
  // points, and most of a second's samples leave before 725 ms.
  Written();
  TimePoint second = kSecond + 61s;
  for (int i = 0; i < 20; ++i) pacer_.OnSample(sample("t" + std::to_string(i), kSec + 61, 22), second + 2ms);
  for (auto t = 39ms; t <= 725ms; t += 29ms) pacer_.OnTick(second + t);
  EXPECT_GE(Written().size(), 18u);
}

TEST_F(PacerTest, CloseWritesEverythingPending) {
  pacer_.OnSample(sample("a", kSec, 1), kSecond + 5ms);
  pacer_.OnSample(sample("b", kSec, 1), kSecond + 6ms);
  pacer_.OnClose();
  EXPECT_THAT(Written(), ElementsAre("a", "b"));
  EXPECT_EQ(pacer_.Pending(), 0u);
}

}  // namespace
