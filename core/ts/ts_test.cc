/*
 * Tests Ts arithmetic: floor and ceil at period edges, wrapping Add, Sub and Ceil, and the
 * per-period fixed second with its salting rules. Also covers the zero-period throw and conversion
 * to and from wall-clock time.
 */
#include "core/ts/ts.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace bw::core::ts {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The UINT32_MAX row shows that Ceil wraps: the next multiple of 60 lies past 2^32.
TEST(Ts, PeriodArithmetic) {
  struct Case {
    uint32_t ts, period, floor, ceil;
  } cases[] = {
      {120, 60, 120, 120},
      {121, 60, 120, 180},
      {0, 60, 0, 0},
      {59, 60, 0, 60},
      {7, 1, 7, 7},
      {UINT32_MAX, 60, UINT32_MAX - UINT32_MAX % 60, UINT32_MAX - UINT32_MAX % 60 + 60},  // wraps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.ts).Floor(c.period), Ts(c.floor)) << c.ts << " / " << c.period;
    EXPECT_EQ(Ts(c.ts).Ceil(c.period), Ts(c.ceil)) << c.ts << " / " << c.period;
  }
  // UINT32_MAX + 2 wraps to 1.
  EXPECT_EQ(Ts(UINT32_MAX).Add(2), Ts(1));
  EXPECT_EQ(Ts(5).Sub(Ts(7)), UINT32_MAX - 1);
  EXPECT_EQ(Ts(7).Sub(Ts(5)), 2u);
}

TEST(Ts, RandomlyWithinIsFixedPerPeriod) {
  // Seconds 0 to 59 all floor to 0 and 60 to 119 to 60, so each range hashes one input and gives
  // one second. Both expected seconds are fixed by the hash.
  for (uint32_t t = 0; t < 60; t++) EXPECT_EQ(Ts(t).RandomlyWithin(60), Ts(44)) << t;
  for (uint32_t t = 60; t < 120; t++) EXPECT_EQ(Ts(t).RandomlyWithin(60), Ts(94)) << t;
}

TEST(Ts, RandomlyWithinStaysInsideThePeriod) {
  const uint32_t periods[] = {1, 7, 60, 3600, 86400};
  const uint32_t salts[] = {0, 1, 0xdeadbeef, UINT32_MAX};
  for (uint32_t period : periods) {
    for (uint32_t salt : salts) {
      for (uint32_t t : {0u, 59u, 1500000000u, UINT32_MAX - 100000u}) {
        const Ts start = Ts(t).Floor(period);
        const Ts got = Ts(t).RandomlyWithin(period, salt);
        EXPECT_EQ(got.Sub(start) < period, true) << t << " " << period << " " << salt;
        // The last second of the period must give the same result as any other second in it.
        EXPECT_EQ(Ts(t).Floor(period).Add(period - 1).RandomlyWithin(period, salt), got);
      }
    }
  }
}

TEST(Ts, SaltUsesOnlyItsFirstElementAndWraps) {
  const Ts t(1500000000);
  const std::vector<uint32_t> one = {12345};
  const std::vector<uint32_t> more = {12345, 1, 2};
  EXPECT_EQ(t.RandomlyWithinNext(3600, one), t.RandomlyWithinNext(3600, more));
  EXPECT_EQ(t.RandomlyWithinNext(3600, one), t.RandomlyWithinNext(3600, 12345u));
  // The salt is added to the second before hashing, so moving both keeps the hash.
  const uint32_t delta = 3600 * 5;
  // With t moved by delta and the salt by -delta, the hashed sum is unchanged, so the offset
  // within the period is the same.
  EXPECT_EQ(t.RandomlyWithinNext(3600, 12345u).Sub(t),
            t.Add(delta).RandomlyWithinNext(3600, 12345u - delta).Sub(t.Add(delta)));
  // An empty salt is no salt; salt 0 hashes the same value.
  EXPECT_EQ(t.RandomlyWithinNext(3600), t.RandomlyWithinNext(3600, 0u));
  // For second 0, RandomlyWithinNext equals RandomlyWithin, since Floor(60) of 0 is 0. That
  // matches the value expected for the first period above.
  EXPECT_EQ(Ts(0).RandomlyWithinNext(60), Ts(44));
}

TEST(Ts, ZeroPeriodIsABug) {
  const Ts t(100);
  EXPECT_THROW(t.Floor(0), std::invalid_argument);
  EXPECT_THROW(t.Ceil(0), std::invalid_argument);
  EXPECT_THROW(t.RandomlyWithin(0), std::invalid_argument);
  EXPECT_THROW(t.RandomlyWithinNext(0, 3u), std::invalid_argument);
}

TEST(Ts, ConvertsWallClockTime) {
  struct Case {
    system_clock::time_point in;
    uint32_t want;
  } cases[] = {
      {system_clock::time_point(seconds(1500000000) + nanoseconds(999999999)), 1500000000},
      {system_clock::time_point(seconds(0)), 0},
      {system_clock::time_point(nanoseconds(-1)), UINT32_MAX},      // 1969: the second before
      {system_clock::time_point(seconds(4294967296LL + 5)), 5},      // low 32 bits
  };
  // A time one nanosecond before the epoch floors to second -1, which wraps to UINT32_MAX. A time
  // 2^32 + 5 seconds in keeps only its low 32 bits, 5.
  for (const auto& c : cases) EXPECT_EQ(FromTime(c.in).Seconds(), c.want);
  EXPECT_EQ(Ts(1500000000).Time(), system_clock::time_point(seconds(1500000000)));
  // Round trip: converting a whole second to a time point and back gives the same Ts.
  EXPECT_EQ(FromTime(Ts(1500000000).Time()), Ts(1500000000));
}

}  // namespace
}  // namespace bw::core::ts
