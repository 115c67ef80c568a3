#include "sys/taskthrottler/taskthrottler.h"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "chan/queue.h"
#include "chan/select.h"
#include "chan/task.h"

namespace bw::sys::taskthrottler {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A fake clock that also tells the test each deadline a sleeper asks for, so
// the test can move time straight to it (or see that nobody waited at all)
// without guessing.
class TellingClock final : public clock::Clock {
 public:
  TimePoint Now() const override { return fake.Now(); }
  bool WaitUntil(chan::Notifier& n, TimePoint deadline) const override {
    deadlines.TrySend(deadline);
    return fake.WaitUntil(n, deadline);
  }

  clock::FakeClock fake;
  mutable chan::Queue<TimePoint> deadlines{1024};
};

class ThrottlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<AdaptiveThrottler> Make(nanoseconds tgt = 1s, nanoseconds max = 60s, std::uint8_t duty = 5,
                                          double age = 40) {
    auto t = NewAdaptiveMAThrottler(tgt, max, duty, age, clk_);
    EXPECT_TRUE(t.has_value());
    return t ? std::move(*t) : nullptr;
  }

  // Calls Throttle on a task of its own and lets the fake time run to the
  // deadline it waits for; returns what Throttle returned and how long it
  // waited. With fire_stop, the stop signal fires instead of time passing.
  std::pair<ThrottleResult, nanoseconds> Throttle(AdaptiveThrottler& t, const chan::Signal* stop = nullptr,
                                                  chan::Signal* fire_stop = nullptr) {
    while (clk_.deadlines.TryReceive()) {
    }
    const TimePoint before = clk_.Now();
    chan::Queue<ThrottleResult> out(1);
    chan::Task task = chan::Go("throttled", [&] { out.Send(t.Throttle(stop)); });
    if (chan::Select({&out, &clk_.deadlines}) == 1) {
      const TimePoint deadline = *clk_.deadlines.TryReceive();
      if (fire_stop != nullptr) {
        clk_.fake.WaitForSleepers(1);
        fire_stop->Fire();
      } else if (deadline > clk_.Now()) {
        clk_.fake.Advance(deadline - clk_.Now());
      }
    }
    const ThrottleResult r = *out.Receive();
    task.Join();
    return {r, clk_.Now() - before};
  }

  // Advances the fake time by a run of the given length, then throttles:
  // returns the wait before the next run and checks the planned start.
  nanoseconds RunFor(AdaptiveThrottler& t, nanoseconds runtime) {
    clk_.fake.Advance(runtime);
    const TimePoint called = clk_.Now();
    auto [r, waited] = Throttle(t);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.start, called + waited) << "the returned start is the planned one";
    return waited;
  }

  TellingClock clk_;
};

TEST_F(ThrottlerTest, FirstRunStartsATenthIntoTheTargetInterval) {
  struct Case {
    nanoseconds offset;  // fake time past a whole second at the first call
    nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{{0ms, 100ms}, {50ms, 50ms}, {350ms, 750ms}, {999ms, 101ms}}) {
    clk_.fake.Set(clock::FakeClock::kDefaultStart + c.offset);
    auto t = Make();
    auto [r, waited] = Throttle(*t);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(waited, c.want) << c.offset.count();
    EXPECT_EQ(r.start.time_since_epoch() % 1s, 100ms);
  }
}

// With 1 s, 60 s and 5 % (maxOkRuntime 50 ms), runs of a steady length are
// spaced by whole target intervals after the previous planned start, both
// while the average warms up (the run time stands in for it) and after.
TEST_F(ThrottlerTest, SpacesRunsByTheirAverageLength) {
  struct Case {
    const char* name;
    nanoseconds runtime;
    nanoseconds wait;  // after each run
    Counters counted;  // after 12 runs
  };
  const std::vector<Case> cases = {
      {"fits the duty cycle: every second", 20ms, 980ms, {12, 0, 0}},
      {"under 1 ms counts as 1 ms", 0ms, 999ms, {12, 0, 0}},
      {"60 ms: every 2 s", 60ms, 1940ms, {0, 12, 0}},
      {"120 ms: every 3 s", 120ms, 2880ms, {0, 12, 0}},
      {"4 s: 81 s, cut to 60 s after the start", 4s, 56s, {0, 12, 0}},
  };
  for (const Case& c : cases) {
    auto t = Make();
    (void)Throttle(*t);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(RunFor(*t, c.runtime), c.wait) << c.name << ", run " << i;
    const Counters got = t->GetCounters();
    EXPECT_EQ(got.successfulIntervals, c.counted.successfulIntervals) << c.name;
    EXPECT_EQ(got.missedIntervals, c.counted.missedIntervals) << c.name;
    EXPECT_EQ(got.missedMaxintervals, c.counted.missedMaxintervals) << c.name;
  }
}

// A single long run after many short ones: the average stays short, so the
// next start goes on the target grid of the previous start.
TEST_F(ThrottlerTest, LongRunAfterShortOnesResumesOnTheTargetGrid) {
  auto t = Make();
  (void)Throttle(*t);
  for (int i = 0; i < 20; ++i) RunFor(*t, 20ms);
  t->ResetCounters();
  EXPECT_EQ(RunFor(*t, 70300ms), 700ms);  // 1 s - (70.3 s mod 1 s)
  const Counters got = t->GetCounters();
  EXPECT_EQ(got.successfulIntervals, 1u);
  EXPECT_EQ(got.missedIntervals, 0u);
  EXPECT_EQ(got.missedMaxintervals, 0u);
}

// Runs longer than the maximum interval while the average is long: the next
// start goes on the maximum grid, at least one target interval away.
TEST_F(ThrottlerTest, RunsBeyondTheMaximumGoOnTheMaximumGrid) {
  struct Case {
    nanoseconds runtime;
    nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{{61s, 59s}, {119500ms, 1500ms}, {120s, 60s}}) {
    auto t = Make();
    (void)Throttle(*t);
    EXPECT_EQ(RunFor(*t, c.runtime), c.want) << c.runtime.count();
    EXPECT_EQ(t->GetCounters().missedMaxintervals, 1u);
  }
}

TEST_F(ThrottlerTest, StopEndsTheWait) {
  auto t = Make();
  chan::Signal stop;
  const TimePoint called = clk_.Now();
  auto [r, waited] = Throttle(*t, &stop, &stop);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.start, called);
  EXPECT_EQ(waited, 0ns);

  // Already fired: no wait at all.
  auto [again, waited_again] = Throttle(*t, &stop);
  EXPECT_TRUE(again.stopped);
  EXPECT_EQ(waited_again, 0ns);
}

TEST_F(ThrottlerTest, DutyCycleCanChange) {
  auto t = Make();
  EXPECT_EQ(t->GetDutyCycle(), 5);
  (void)Throttle(*t);
  EXPECT_EQ(RunFor(*t, 120ms), 3s - 120ms);
  // 15 % of 1 s: 150 ms runs fit.
  ASSERT_TRUE(t->SetDutyCycle(15).has_value());
  EXPECT_EQ(t->GetDutyCycle(), 15);
  EXPECT_EQ(RunFor(*t, 120ms), 1s - 120ms);
  for (std::uint8_t bad : {0, 101}) {
    EXPECT_FALSE(t->SetDutyCycle(bad).has_value()) << int(bad);
    EXPECT_EQ(t->GetDutyCycle(), 15);
  }
  EXPECT_EQ(RunFor(*t, 120ms), 1s - 120ms);
}

TEST(NewAdaptiveMAThrottler, RefusesValuesThatCannotPace) {
  struct Case {
    const char* name;
    nanoseconds tgt, max;
    std::uint8_t duty;
    double age;
  };
  const std::vector<Case> cases = {
      {"zero target", 0s, 60s, 5, 40},
      {"negative target", -1s, 60s, 5, 40},
      {"zero maximum", 1s, 0s, 5, 40},
      {"negative maximum", 1s, -60s, 5, 40},
      {"zero duty cycle", 1s, 60s, 0, 40},
      {"duty cycle above 100", 1s, 60s, 101, 40},
      {"no run time left", 50ns, 60s, 1, 40},
      {"age below 1", 1s, 60s, 5, 0},
      {"age not a number", 1s, 60s, 5, std::nan("")},
  };
  clock::FakeClock fake;
  for (const Case& c : cases) {
    EXPECT_FALSE(NewAdaptiveMAThrottler(c.tgt, c.max, c.duty, c.age, fake).has_value()) << c.name;
  }
  EXPECT_TRUE(NewAdaptiveMAThrottler(100ns, 1s, 1, 1, fake).has_value());
}

}  // namespace
}  // namespace bw::sys::taskthrottler
