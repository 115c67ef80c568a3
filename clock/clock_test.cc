/*
 * Tests the fake clock's behaviour: time moves only through Advance or Set, sleeps end at once
 * when their deadline has passed or their stop has fired, sleeper threads wake in deadline order,
 * a backward Set leaves sleepers asleep, a stop ends a sleep without moving time, SelectUntil
 * measures its limit on fake time, and periodic tasks can be driven round by round. The threaded
 * tests call WaitForSleepers before moving time, so each Advance finds its sleepers already
 * registered. One test checks the real clock's sleeps and stop.
 */
#include "clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chan/queue.h"
#include "chan/signal.h"

namespace bw::clock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock c;
  EXPECT_EQ(c.Now(), FakeClock::kDefaultStart);
  c.Advance(1500ms);
  EXPECT_EQ(c.Now(), FakeClock::kDefaultStart + 1500ms);
  // A negative step is ignored, while Set may move time backward.
  c.Advance(-1s);
  EXPECT_EQ(c.Now(), FakeClock::kDefaultStart + 1500ms);
  c.Set(FakeClock::kDefaultStart - 1h);
  EXPECT_EQ(c.Now(), FakeClock::kDefaultStart - 1h);
  FakeClock at(TimePoint(42s));
  EXPECT_EQ(at.Now(), TimePoint(42s));
}

TEST(FakeClock, ImmediateOutcomes) {
  FakeClock c;
  chan::Signal fired;
  fired.Fire();
  EXPECT_TRUE(c.SleepFor(0s));
  // A deadline at or before Now() returns true at once and registers no sleeper, as the Sleepers
  // count at the end shows.
  EXPECT_TRUE(c.SleepFor(std::chrono::nanoseconds::min()));
  EXPECT_TRUE(c.SleepUntil(c.Now() - 1s));
  EXPECT_FALSE(c.SleepUntil(c.Now() - 1s, &fired)) << "a fired stop wins over a passed deadline";
  EXPECT_FALSE(c.SleepFor(1h, &fired));
  EXPECT_EQ(c.Sleepers(), 0u);
}

// Sleepers registered in the order 3 s, 1 s, 2 s wake as time reaches each
// deadline, one step at a time; equal deadlines wake together.
TEST(FakeClock, WakesSleepersInDeadlineOrder) {
  FakeClock c;
  const TimePoint t0 = c.Now();
  chan::Queue<int> woke(10);
  std::vector<std::thread> sleepers;
  for (int s : {3, 1, 2, 2}) {
    sleepers.emplace_back([&, s] {
      EXPECT_TRUE(c.SleepUntil(t0 + std::chrono::seconds(s)));
      woke.Send(s);
    });
  }
  // All four must be registered before time moves; a thread arriving after its deadline would
  // return at once and spoil the order checked below.
  c.WaitForSleepers(4);
  c.Advance(999ms);
  EXPECT_EQ(c.Sleepers(), 4u);
  // 999 ms plus 501 ms is 1.5 s, past only the 1 s deadline; Receive blocks until that sleeper has
  // sent.
  c.Advance(501ms);  // 1.5 s
  EXPECT_EQ(woke.Receive(), 1);
  EXPECT_EQ(c.Sleepers(), 3u);
  c.Advance(1s);  // 2.5 s
  // Both 2 s sleepers wake within the one step to 2.5 s, the earlier registered first.
  EXPECT_EQ(woke.Receive(), 2);
  EXPECT_EQ(woke.Receive(), 2);
  EXPECT_EQ(c.Sleepers(), 1u);
  c.Advance(1h);
  EXPECT_EQ(woke.Receive(), 3);
  EXPECT_EQ(c.Sleepers(), 0u);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woke.Size(), 0u);
  // 1.5 s plus 1 s is 2.5 s, then the 1 h step lands exactly where Advance was told, not at the
  // last deadline.
  EXPECT_EQ(c.Now(), t0 + 2500ms + 1h);
}

TEST(FakeClock, SetBackwardKeepsSleepersAsleep) {
  FakeClock c;
  const TimePoint t0 = c.Now();
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    c.SleepUntil(t0 + 10s);
    done = true;
  });
  c.WaitForSleepers(1);
  // From t0 - 1 h, a step of 1 h + 9 s lands at t0 + 9 s, still a second short of the 10 s
  // deadline.
  c.Set(t0 - 1h);
  c.Advance(1h + 9s);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(c.Sleepers(), 1u);
  c.Set(t0 + 10s);
  sleeper.join();
  EXPECT_TRUE(done.load());
}

TEST(FakeClock, StopEndsSleep) {
  FakeClock c;
  chan::Signal stop;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = c.SleepFor(std::chrono::nanoseconds::max(), &stop) ? 1 : 0; });
  c.WaitForSleepers(1);
  stop.Fire();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(c.Sleepers(), 0u);
  EXPECT_EQ(c.Now(), FakeClock::kDefaultStart) << "no time passed";
}

TEST(FakeClock, SelectUntilOnFakeTime) {
  FakeClock c;
  chan::Queue<int> q(1);
  std::optional<std::size_t> got;
  std::thread waiter([&] { got = chan::SelectUntil({&q}, c.Now() + 5s, c); });
  c.WaitForSleepers(1);
  q.Send(1);
  waiter.join();
  EXPECT_EQ(got, 0u) << "a value ends the wait before the time";
  EXPECT_EQ(q.TryReceive(), 1);

  waiter = std::thread([&] { got = chan::SelectUntil({&q}, c.Now() + 5s, c); });
  c.WaitForSleepers(1);
  // A step to exactly the deadline counts as reaching it, so SelectUntil returns no index.
  c.Advance(5s);
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

// Several tasks each sleeping a period at a time, driven round by round: each
// round wakes every one of them exactly once.
TEST(FakeClock, DrivesPeriodicTasksDeterministically) {
  constexpr int kTasks = 6, kRounds = 20;
  FakeClock c;
  chan::Signal stop;
  std::vector<int> wakes(kTasks, 0);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      while (c.SleepFor(1s, &stop)) ++wakes[i];
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    // Waiting for every task to be asleep again before each step makes each Advance wake each task
    // once; a task still between sleeps would sleep from the new time and miss a round.
    c.WaitForSleepers(kTasks);
    c.Advance(1s);
  }
  // Without this wait the stop could reach a task before its last wake was counted.
  c.WaitForSleepers(kTasks);
  stop.Fire();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wakes, std::vector<int>(kTasks, kRounds));
}

TEST(RealClock, SleepsAndStops) {
  const Clock& real = Real();
  EXPECT_EQ(&real, &Real());
  chan::Signal stop;
  EXPECT_TRUE(real.SleepFor(1ms, &stop));
  EXPECT_TRUE(real.SleepUntil(real.Now() - 1s));
  // The minimum time point lies before now, so the real clock returns true without waiting.
  EXPECT_TRUE(real.SleepUntil(TimePoint::min()));
  EXPECT_TRUE(real.SleepFor(std::chrono::nanoseconds::min()));
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = real.SleepFor(std::chrono::nanoseconds::max(), &stop) ? 1 : 0; });
  // The stop may fire before or after the thread starts sleeping; a fired stop wins either way, so
  // the result is always 0.
  stop.Fire();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace bw::clock
