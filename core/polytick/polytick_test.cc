#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chan/queue.h"
#include "chan/task.h"
#include "clock/clock.h"

namespace bw::core::polytick {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using clock::FakeClock;
using clock::TimePoint;

constexpr TimePoint kStart = FakeClock::kDefaultStart;  // a whole second

// A ticker on a fake clock. The ticker's task is the only thread that sleeps
// on the clock, so "one sleeper" means it is waiting for its next instant and
// has handed out everything that fell due before.
struct Harness {
  explicit Harness(nanoseconds period, nanoseconds offset, TimePoint start = kStart)
      : clk(start), ticker(New(period, offset, clk)) {
    clk.WaitForSleepers(1);
  }
  void Step(nanoseconds d) {
    clk.Advance(d);
    clk.WaitForSleepers(1);
  }

  FakeClock clk;
  std::shared_ptr<Ticker> ticker;  // destroyed (stopped and joined) before clk
};

// New(1s, 0) started on a whole second ticks at kStart + 1s, + 2s, ...
Harness OnTheSecond() { return Harness(1s, 0s); }

struct AlignCase {
  const char* name;
  nanoseconds startPastSecond;
  nanoseconds period;
  nanoseconds offset;
  nanoseconds firstTick;  // after kStart
};

// Ticks arrive exactly at the aligned instants, carry those instants, and
// none arrives before the first.
TEST(PolytickTest, AlignsOnTheWallClock) {
  const AlignCase cases[] = {
      {"whole second (offset = period)", 0ms, 1s, 1s, 2s},
      {"whole second from mid-second", 300ms, 1s, 1s, 2s},
      {"half second", 0ms, 1s, 500ms, 1500ms},
      {"already on the half second", 500ms, 1s, 500ms, 1500ms},
      {"past the half second", 700ms, 1s, 500ms, 2500ms},
      {"offset 0 from mid-second", 300ms, 1s, 0ms, 2s},
      {"offset 0 on the second", 0ms, 1s, 0ms, 1s},
      {"no alignment", 300ms, 1s, -1ns, 1300ms},
      {"short period", 0ms, 250ms, 100ms, 350ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.period, c.offset, kStart + c.startPastSecond);
    auto sub = h.ticker->Subscribe("s");
    auto& q = sub->C();
    const TimePoint until = kStart + c.firstTick + 2 * c.period;
    std::vector<std::pair<TimePoint, TimePoint>> got;  // (arrival, tick value)
    while (h.clk.Now() < until) {
      h.Step(50ms);
      if (auto t = q.TryReceive()) got.emplace_back(h.clk.Now(), *t);
    }
    const TimePoint first = kStart + c.firstTick;
    std::vector<std::pair<TimePoint, TimePoint>> want = {
        {first, first}, {first + c.period, first + c.period}, {until, until}};
    EXPECT_EQ(got, want);
  }
}

TEST(PolytickTest, RealClockStopsWithoutWaiting) {
  auto t = New(1s, 1s);
  auto sub = t->Subscribe("s");
  auto& q = sub->C();
  t->Stop();
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_FALSE(t->FinishCh().Fired());
  sub->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Fired());
}

// A wall clock that can be stepped while waits run in steady time, as on the
// real clock; steady time is a FakeClock the test moves.
class SteppableClock final : public clock::Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return steady.Now() + skew_;
  }
  bool WaitUntil(chan::Notifier& n, TimePoint deadline) const override {
    TimePoint now = Now();
    if (deadline <= now) return true;
    bool reached = steady.WaitUntil(n, steady.Now() + (deadline - now));
    return reached || Now() >= deadline;
  }
  void StepWallClock(nanoseconds d) {
    std::lock_guard lock(mu_);
    skew_ += d;
  }
  void Pass(nanoseconds d) {
    steady.Advance(d);
    steady.WaitForSleepers(1);
  }

  FakeClock steady;

 private:
  mutable std::mutex mu_;
  nanoseconds skew_{0};  // guarded by mu_
};

// Steps of the wall clock neither repeat a tick, nor stall the ticker for
// as long as the clock went back, nor fire the ticks it jumped over.
TEST(PolytickTest, WallClockStepsKeepTheGrid) {
  SteppableClock clk;
  auto t = New(1s, 0s, clk);
  clk.steady.WaitForSleepers(1);
  auto sub = t->Subscribe("s");
  auto& q = sub->C();
  clk.Pass(1s);
  ASSERT_EQ(q.TryReceive(), kStart + 1s);

  // Back 1.3 s while asleep: woken at wall 0.7 s, the ticker waits for 2 s
  // instead of giving 1 s again.
  clk.StepWallClock(-1300ms);
  clk.Pass(1s);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  clk.Pass(300ms);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  clk.Pass(1s);
  EXPECT_EQ(q.TryReceive(), kStart + 2s);

  // Back an hour: ticking resumes on the grid within a period or two.
  clk.StepWallClock(-1h);
  clk.Pass(1s);
  clk.Pass(1s);
  EXPECT_EQ(q.TryReceive(), kStart - 1h + 4s);

  // Ahead an hour: the next tick is on the new second, no burst.
  clk.StepWallClock(1h);
  clk.Pass(1s);
  EXPECT_EQ(q.TryReceive(), kStart + 5s);
  clk.Pass(1s);
  EXPECT_EQ(q.TryReceive(), kStart + 6s);
  EXPECT_EQ(t->Dropped(), 0);
  t->Stop();
}

// A reader loses nothing; a subscriber that sleeps over three ticks loses two
// and then finds only the newest; one that never called C gets nothing and
// loses nothing. The total is reported under "ticker", also when a
// subscription carries that name.
TEST(PolytickTest, BusySubscriberLosesTheOlderTicks) {
  Harness h = OnTheSecond();
  auto reader = h.ticker->Subscribe("reader");
  auto sleepy = h.ticker->Subscribe("sleepy");
  auto idle = h.ticker->Subscribe("idle");
  auto named = h.ticker->Subscribe("ticker");
  auto& rq = reader->C();
  auto& sq = sleepy->C();
  auto& nq = named->C();
  for (int i = 1; i <= 3; ++i) {
    h.Step(1s);
    EXPECT_EQ(rq.TryReceive(), kStart + std::chrono::seconds(i));
    EXPECT_TRUE(nq.TryReceive());
  }
  EXPECT_EQ(sq.TryReceive(), kStart + 3s);
  EXPECT_EQ(sq.TryReceive(), std::nullopt);
  EXPECT_EQ(idle->C().TryReceive(), std::nullopt);
  EXPECT_EQ(h.ticker->Dropped(), 2);
  const std::map<std::string, std::int64_t> want = {
      {"idle", 0}, {"reader", 0}, {"sleepy", 2}, {"ticker", 2}};
  EXPECT_EQ(h.ticker->DroppedDetails(), want);
}

TEST(PolytickTest, EmptyTickerReportsTotal) {
  Harness h = OnTheSecond();
  const std::map<std::string, std::int64_t> want = {{"ticker", 0}};
  EXPECT_EQ(h.ticker->DroppedDetails(), want);
}

struct PeriodCase {
  const char* name;
  std::int64_t n, k;
  bool tickWaiting;  // an unread tick sits in the queue when SetPeriod is called
  std::vector<int> delivered;  // among the next 12 ticks
  std::int64_t dropped;
};

TEST(PolytickTest, SetPeriodAndPhase) {
  const PeriodCase cases[] = {
      {"every fifth", 5, 0, false, {5, 10}, 0},
      {"phase 4 of 5", 5, 4, false, {1, 6, 11}, 0},
      {"phase past the period", 5, 7, false, {1, 6, 11}, 0},
      {"negative phase", 5, -1, false, {1, 6, 11}, 0},
      {"phase 1 of 3", 3, 1, false, {2, 5, 8, 11}, 0},
      {"waiting tick removed, one earlier", 5, 0, true, {4, 9}, 0},
      {"waiting tick removed, period 2", 2, 0, true, {1, 3, 5, 7, 9, 11}, 0},
      {"unchanged period keeps the waiting tick", 1, 0, true,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1},
      {"paused", 0, 0, true, {}, 0},
      {"paused, negative", -3, 0, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = OnTheSecond();
    auto sub = h.ticker->Subscribe("s");
    auto& q = sub->C();
    if (c.tickWaiting) h.Step(1s);
    sub->SetPeriod(c.n, c.k);
    std::vector<int> delivered;
    for (int i = 1; i <= 12; ++i) {
      h.Step(1s);
      if (auto t = q.TryReceive()) {
        EXPECT_EQ(*t, h.clk.Now());
        delivered.push_back(i);
      }
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(h.ticker->Dropped(), c.dropped);
  }
}

TEST(PolytickTest, PausedSubscriptionResumes) {
  Harness h = OnTheSecond();
  auto sub = h.ticker->Subscribe("s");
  auto& q = sub->C();
  sub->SetPeriod(0, 0);
  for (int i = 0; i < 5; ++i) h.Step(1s);
  EXPECT_EQ(q.Size(), 0u);
  sub->SetPeriod(2, 0);
  h.Step(1s);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  h.Step(1s);
  EXPECT_EQ(q.TryReceive(), kStart + 7s);
  EXPECT_EQ(h.ticker->Dropped(), 0);
}

struct RateCase {
  const char* name;
  int percent;
  std::string outcomes;  // per tick: 'T' the previous tick was taken, 'L' it was not
  int closedAt;          // 1-based tick at which the queue is closed; 0 never
  std::int64_t dropped;
};

std::string Pattern(int n, std::vector<int> losses, const std::string& tail = "") {
  std::string s(static_cast<std::size_t>(n), 'T');
  for (int i : losses) s[static_cast<std::size_t>(i)] = 'L';
  return s + tail;
}

std::string Repeat(const std::string& part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

// Drives a started subscription through a sequence of outcomes. Returns the
// tick at which the queue was found closed, 0 if it stayed open.
int Drive(Harness& h, Subscriber& sub, const std::string& outcomes) {
  auto& q = sub.C();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    h.Step(1s);
    if (q.Closed()) return static_cast<int>(i) + 1;
    bool takeNow = i + 1 == outcomes.size() || outcomes[i + 1] == 'T';
    if (takeNow) {
      EXPECT_TRUE(q.TryReceive());
    }
  }
  return 0;
}

TEST(PolytickTest, NukeOnDroppedRate) {
  const RateCase cases[] = {
      // 28 of the last 32 taken: 87 % < 90 %.
      {"28 of 32 closes", 10, Pattern(31, {2, 5, 8}, "L"), 32, 4},
      // 29 of 32: 90 %, not below.
      {"29 of 32 stays", 10, Pattern(31, {2, 5}, "LTT"), 0, 3},
      // Half lost, but nothing is judged before 31 outcomes: the loss that
      // is the 31st outcome passes, the next one closes.
      {"first 31 never close", 10, "T" + Repeat("TL", 16), 33, 16},
      // Only the first loss of a run is recorded.
      {"a run of losses is one", 10, "T" + std::string(40, 'L'), 0, 40},
      // Losses older than the last 32 outcomes no longer count.
      {"old losses age out", 10, Pattern(63, {2, 5, 8}, "L"), 0, 4},
      {"rule off at 100", 100, Pattern(31, {2, 5, 8}, "L"), 0, 4},
      {"rule off at 0", 0, Pattern(31, {2, 5, 8}, "L"), 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = OnTheSecond();
    auto sub = h.ticker->Subscribe("s");
    sub->NukeOnDroppedRate(c.percent);
    EXPECT_EQ(Drive(h, *sub, c.outcomes), c.closedAt);
    EXPECT_EQ(sub->NukedByDroppedRate(), c.closedAt != 0);
    EXPECT_EQ(h.ticker->Dropped(), c.dropped);
    EXPECT_TRUE(h.ticker->IsSubscribed("s"));
  }
}

TEST(PolytickTest, NukeClosesButKeepsTheName) {
  Harness h = OnTheSecond();
  auto sub = h.ticker->Subscribe("s");
  auto& q = sub->C();
  h.Step(1s);
  sub->Nuke();
  EXPECT_EQ(q.Receive(), kStart + 1s);  // what was in the queue is still read
  EXPECT_EQ(q.Receive(), std::nullopt);
  h.Step(1s);
  EXPECT_TRUE(h.ticker->IsSubscribed("s"));
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_EQ(h.ticker->Dropped(), 0);
}

TEST(PolytickTest, SubscribingAgainReplacesAndInheritsTheCount) {
  for (bool nukedFirst : {false, true}) {
    SCOPED_TRACE(nukedFirst ? "replacing a nuked subscription" : "replacing an open one");
    Harness h = OnTheSecond();
    auto old = h.ticker->Subscribe("x");
    auto& oq = old->C();
    for (int i = 0; i < 3; ++i) h.Step(1s);
    if (nukedFirst) old->Nuke();

    auto neu = h.ticker->Subscribe("x");
    EXPECT_EQ(oq.Receive(), kStart + 3s);
    EXPECT_EQ(oq.Receive(), std::nullopt);
    EXPECT_EQ(h.ticker->DroppedDetails().at("x"), 2);

    // The replaced owner letting go must not take the name from the new one.
    old->Unsubscribe();
    EXPECT_TRUE(h.ticker->IsSubscribed("x"));
    auto& nq = neu->C();
    h.Step(1s);
    EXPECT_EQ(nq.TryReceive(), kStart + 4s);
    neu->Unsubscribe();
    EXPECT_FALSE(h.ticker->IsSubscribed("x"));
    EXPECT_TRUE(nq.Closed());
  }
}

TEST(PolytickTest, DrySubscribeRegistersWithoutTicks) {
  Harness h = OnTheSecond();
  auto first = h.ticker->Subscribe("d");
  first->C();
  h.Step(1s);
  h.Step(1s);
  auto dry = h.ticker->DrySubscribe("d");
  auto& q = dry->C();
  h.Step(1s);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_TRUE(h.ticker->IsSubscribed("d"));
  EXPECT_EQ(h.ticker->DroppedDetails().at("d"), 1);
  EXPECT_EQ(dry->Name(), "d");
}

TEST(PolytickTest, StopWithoutSubscribers) {
  Harness h = OnTheSecond();
  EXPECT_FALSE(h.ticker->Stopped());
  h.ticker->Stop();
  EXPECT_TRUE(h.ticker->Stopped());
  EXPECT_TRUE(h.ticker->StopCh().Fired());
  EXPECT_TRUE(h.ticker->FinishCh().Fired());
  h.ticker->Stop();
  auto late = h.ticker->Subscribe("late");
  EXPECT_EQ(late->C().Receive(), std::nullopt);
}

TEST(PolytickTest, FinishWaitsForEveryUnsubscribe) {
  Harness h = OnTheSecond();
  auto a = h.ticker->Subscribe("a");
  auto b = h.ticker->Subscribe("b");  // never started
  auto& aq = a->C();
  h.ticker->Stop();
  EXPECT_TRUE(aq.Closed());
  EXPECT_FALSE(h.ticker->FinishCh().Fired());
  a->Unsubscribe();
  a->Unsubscribe();
  EXPECT_FALSE(h.ticker->FinishCh().Fired());
  b->Unsubscribe();
  EXPECT_TRUE(h.ticker->FinishCh().Fired());
}

TEST(PolytickTest, StopDuringAlignment) {
  Harness h(1s, 1s);  // asleep until the next whole second
  auto sub = h.ticker->Subscribe("s");
  auto& q = sub->C();
  h.ticker->Stop();
  EXPECT_EQ(q.Receive(), std::nullopt);
  h.ticker.reset();  // the task has ended: nothing to wait for
  sub->Unsubscribe();
}

// Readers on their own tasks take every tick; Stop ends every wait, and
// FinishCh fires once all of them have unsubscribed.
TEST(PolytickTest, StopReleasesEveryWaiter) {
  Harness h = OnTheSecond();
  constexpr int kReaders = 3;
  chan::Queue<int> ready(kReaders);
  chan::Queue<std::pair<int, TimePoint>> seen(100);
  std::vector<chan::Task> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(chan::Go("reader", [&, r] {
      auto sub = h.ticker->Subscribe("reader" + std::to_string(r));
      auto& q = sub->C();
      ready.Send(r);
      while (auto t = q.Receive()) seen.Send({r, *t});
      sub->Unsubscribe();
    }));
  }
  for (int r = 0; r < kReaders; ++r) ready.Receive();
  std::vector<std::vector<TimePoint>> got(kReaders);
  for (int i = 1; i <= 3; ++i) {
    h.Step(1s);
    for (int r = 0; r < kReaders; ++r) {
      auto [who, t] = *seen.Receive();
      got[static_cast<std::size_t>(who)].push_back(t);
    }
  }
  h.ticker->Stop();
  h.ticker->FinishCh().Wait();
  for (auto& t : readers) t.Join();
  const std::vector<TimePoint> want = {kStart + 1s, kStart + 2s, kStart + 3s};
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_EQ(h.ticker->Dropped(), 0);
  EXPECT_FALSE(h.ticker->IsSubscribed("reader0"));
}

// Subscription handles may outlive the ticker; destroying the ticker stops
// it and releases a blocked reader.
TEST(PolytickTest, DestroyingTheTickerStopsIt) {
  FakeClock clk;
  auto t = New(1s, 0s, clk);
  auto sub = t->Subscribe("s");
  auto& q = sub->C();
  chan::Task reader = chan::Go("reader", [&] { EXPECT_EQ(q.Receive(), std::nullopt); });
  t.reset();
  reader.Join();
  sub->SetPeriod(3, 0);
  sub->Unsubscribe();
}

TEST(PolytickTest, PeriodMustBePositive) {
  FakeClock clk;
  EXPECT_THROW(New(0s, 0s, clk), std::invalid_argument);
  EXPECT_THROW(New(-1s, 1s, clk), std::invalid_argument);
}

// Subscribers come, go, change rate and read at their own pace while the
// ticker fans out; the per-name counts always add up to the total.
TEST(PolytickTest, ConcurrentSubscribersKeepCountsConsistent) {
  Harness h = OnTheSecond();
  constexpr int kReaders = 4;
  chan::Queue<int> ready(kReaders);
  std::vector<chan::Task> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(chan::Go("reader", [&, r] {
      const std::string name = "r" + std::to_string(r % 2);  // two share a name
      auto sub = h.ticker->Subscribe(name);
      if (r == 3) sub->NukeOnDroppedRate(50);
      auto& q = sub->C();
      ready.Send(r);
      int n = 0;
      while (auto t = q.Receive()) {
        if (++n % 3 == 0) sub->SetPeriod(1 + n % 2, 0);
        (void)h.ticker->DroppedDetails();
        (void)h.ticker->IsSubscribed(name);
      }
      sub->Unsubscribe();
    }));
  }
  for (int r = 0; r < kReaders; ++r) ready.Receive();
  for (int i = 0; i < 50; ++i) h.Step(1s);
  auto details = h.ticker->DroppedDetails();
  std::int64_t sum = 0;
  for (const auto& [name, n] : details) {
    if (name != "ticker") sum += n;
  }
  EXPECT_LE(sum, details.at("ticker"));  // replaced names hand on their count
  h.ticker->Stop();
  h.ticker->FinishCh().Wait();
  for (auto& t : readers) t.Join();
}

}  // namespace
}  // namespace bw::core::polytick
