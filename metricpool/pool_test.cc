/*
 * Checks the expiry boundary and its 60 s default on a fake clock, and runs writers and a reader
 * at once on the real clock.
 */
#include "metricpool/pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace bw::metricpool {
namespace {

using namespace std::chrono_literals;

TEST(Pool, ValuesLeaveThePoolExactlyAtTheCutoff) {
  clock::FakeClock clk;
  auto pool = New({.HostID = 7, .MetricTimeout = 360s, .Now = &clk});
  pool->Update("a", 'g', 1);
  clk.Advance(1ms);
  pool->Update("b", 'g', 2);
  pool->Update("b", 'c', 3);  // the later update wins, type and all
  // Now is t0 + 360 s, so the cutoff is t0: a, updated at t0, is not strictly after it and leaves,
  // while b at t0 + 1 ms stays.
  clk.Advance(360s - 1ms);    // "a" was updated exactly at the cutoff now

  auto s = pool->Sample();
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp.Seconds(), std::chrono::duration_cast<std::chrono::seconds>(
                                       clk.Now().time_since_epoch()).count());
  ASSERT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Get("b").Value, 3);
  EXPECT_EQ(s.Get("b").Type, 'c');
  // The cutoff moves to t0 + 1 ms, exactly b's update time, so b leaves too.
  clk.Advance(1ms);
  EXPECT_EQ(pool->Sample().GetNumMetrics(), 0u);
  pool->Update("b", 'g', 4);  // a removed name comes back with its next update
  EXPECT_EQ(pool->Sample().Get("b").Value, 4);
}

TEST(Pool, DefaultExpiryIsOneMinute) {
  clock::FakeClock clk;
  auto pool = New({.HostID = 1, .Now = &clk});
  pool->Update("a", 'g', 1);
  clk.Advance(59s);
  EXPECT_TRUE(pool->Sample().Has("a"));
  // At 60 s the update time equals the cutoff, so a is gone.
  clk.Advance(1s);
  EXPECT_FALSE(pool->Sample().Has("a"));
}

TEST(Pool, WritersAndAReaderAtOnce) {
  auto pool = New({.HostID = 1});
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) pool->Update("m" + std::to_string(w), 'g', i);
    });
  }
  // These samples race with the writers and are not checked; only the final state is.
  for (int i = 0; i < 200; i++) pool->Sample();
  for (auto& t : writers) t.join();
  auto s = pool->Sample();
  EXPECT_EQ(s.GetNumMetrics(), 4u);
  // Each writer's last update is i = 1999, and on the real clock it is well within the 60 s
  // default.
  EXPECT_EQ(s.Get("m3").Value, 1999);
}

}  // namespace
}  // namespace bw::metricpool
