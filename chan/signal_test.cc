/*
 * Checks that a fired Signal wakes every kind of waiter, that late waiters return at once, and how
 * timed waits and SleepFor behave without a firing or with one.
 */
#include "chan/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chan/queue.h"

namespace bw::chan {
namespace {

using namespace std::chrono_literals;

TEST(Signal, BroadcastsToEveryKindOfWaiter) {
  Signal s;
  Queue<int> never(1);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] { s.Wait(); ++woken; });
    // nanoseconds::max() goes through SteadyDeadline's saturation, so the wait ends only on the
    // firing.
    waiters.emplace_back([&] { if (s.WaitFor(std::chrono::nanoseconds::max())) ++woken; });
    waiters.emplace_back([&] { if (s.WaitUntil(std::chrono::system_clock::now() + 1h)) ++woken; });
    waiters.emplace_back([&] { if (Select({&never, &s}) == 1) ++woken; });
    waiters.emplace_back([&] { if (!SleepFor(1h, s)) ++woken; });
  }
  EXPECT_FALSE(s.Fired());
  s.Fire();
  s.Fire();  // idempotent
  for (auto& t : waiters) t.join();
  // Four rounds of five waiter kinds give 20.
  EXPECT_EQ(woken.load(), 20);
  EXPECT_TRUE(s.Fired());
  // Late waiters return at once.
  s.Wait();
  EXPECT_TRUE(s.WaitFor(0ms));
  // The epoch is long past, yet the result is still true because the predicate is checked before
  // the deadline.
  EXPECT_TRUE(s.WaitUntil(std::chrono::system_clock::time_point()));
}

TEST(Signal, TimedWaitsWithoutFire) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(2ms));
  // nanoseconds::min() takes the d <= 0 branch, so the deadline is now and nothing overflows.
  EXPECT_FALSE(s.WaitFor(std::chrono::nanoseconds::min()));
  EXPECT_FALSE(s.WaitUntil(std::chrono::system_clock::now() - 1s));
}

TEST(SleepFor, Outcomes) {
  Signal open, fired;
  fired.Fire();
  EXPECT_TRUE(SleepFor(1ms, open)) << "full time passed";
  // A zero duration on an open signal counts as the whole time having passed.
  EXPECT_TRUE(SleepFor(0ms, open));
  EXPECT_FALSE(SleepFor(0ms, fired)) << "stopped before the call";
  EXPECT_FALSE(SleepFor(1h, fired));
}

TEST(SleepFor, EndedByStop) {
  Signal stop;
  std::atomic<bool> result{true};
  std::thread sleeper([&] { result = SleepFor(24h, stop); });
  stop.Fire();
  sleeper.join();
  EXPECT_FALSE(result.load());
}

}  // namespace
}  // namespace bw::chan
