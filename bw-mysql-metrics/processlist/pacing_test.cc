#include "bw-mysql-metrics/processlist/pacing.h"

#include <gtest/gtest.h>

#include "chan/queue.h"
#include "chan/task.h"
#include "common/atomic_bool.h"

namespace bw::bw_mysql_metrics::processlist {
namespace {

using namespace std::chrono_literals;

constexpr clock::TimePoint kStart{1700000000s};

class PacerTest : public ::testing::Test {
 protected:
  // Waits for the next pass on a task of its own while the fake time moves
  // on in 10 ms steps, then spends runtime in the pass.
  Pacer::Next next(Pacer& p, std::chrono::nanoseconds runtime = 10ms) {
    chan::Queue<Result<Pacer::Next>> out(1);
    chan::Task t = chan::Go("pacer", [&] { out.Send(p.Wait(stop_)); });
    clk_.WaitForSleepers(1);
    while (clk_.Sleepers() > 0) clk_.Advance(10ms);
    auto r = *out.Receive();
    t.Join();
    EXPECT_TRUE(r);
    clk_.Advance(runtime);
    return *r;
  }
  static double sinceStart(const Pacer::Next& n) { return std::chrono::duration<double>(n.time - kStart).count(); }

  clock::FakeClock clk_{kStart};
  chan::Signal stop_;
  std::unique_ptr<common::AtomicBool> alert_ = common::NewAtomicBool(false);
};

// Silent for the first 60 s and for 60 s after a full sibling queue; then
// 66 records a second since the previous pass, at most 132.
TEST_F(PacerTest, TheBudgetFollowsThePauseAndTheGap) {
  Pacer p(clk_, [this] { return alert_->Get(); });
  Pacer::Next n = next(p);
  EXPECT_DOUBLE_EQ(sinceStart(n), 0.1);  // one tenth into the second
  EXPECT_EQ(n.budget, 0u);
  p.Done(n.time, false);
  for (int i = 1; i < 60; ++i) {
    n = next(p);
    EXPECT_DOUBLE_EQ(sinceStart(n), i + 0.1);
    EXPECT_EQ(n.budget, 0u) << i;
    p.Done(n.time, false);
  }
  n = next(p);
  EXPECT_DOUBLE_EQ(sinceStart(n), 60.1);
  EXPECT_EQ(n.budget, 66u);
  p.Done(n.time, true);  // queue full: another 60 s of silence
  for (int i = 61; i < 120; ++i) {
    n = next(p);
    EXPECT_EQ(n.budget, 0u) << i;
    p.Done(n.time, false);
  }
  n = next(p);
  EXPECT_DOUBLE_EQ(sinceStart(n), 120.1);
  EXPECT_EQ(n.budget, 66u);
}

// Passes of 60 ms come every 2 s (more than 5 % of one second), and each
// may then send twice as many records.
TEST_F(PacerTest, ALongerGapGivesALargerBudget) {
  Pacer p(clk_, [this] { return alert_->Get(); });
  Pacer::Next n = next(p, 60ms);
  while (n.budget == 0) {
    p.Done(n.time, false);
    n = next(p, 60ms);
  }
  EXPECT_DOUBLE_EQ(sinceStart(n), 60.1);
  EXPECT_EQ(n.budget, 132u);
}

// Slow passes (200 ms) are spread 5 s apart; while the fault high-alert
// flag is set every pass gets a fresh throttler and so comes a second
// after the previous one; once it clears the spacing returns.
TEST_F(PacerTest, AFaultHighAlertBringsPassesBackToOneASecond) {
  Pacer p(clk_, [this] { return alert_->Get(); });
  Pacer::Next a = next(p, 200ms);
  Pacer::Next b = next(p, 200ms);
  EXPECT_EQ(b.time - a.time, 5s);
  alert_->Set(true);
  Pacer::Next c = next(p, 200ms);
  Pacer::Next d = next(p, 200ms);
  EXPECT_EQ(c.time - b.time, 1s);
  EXPECT_EQ(d.time - c.time, 1s);
  alert_->Set(false);
  Pacer::Next e = next(p, 200ms);  // made afresh once more
  Pacer::Next f = next(p, 200ms);
  EXPECT_EQ(e.time - d.time, 1s);
  EXPECT_EQ(f.time - e.time, 5s);
}

TEST_F(PacerTest, TheStopSignalEndsTheWait) {
  Pacer p(clk_, {});
  stop_.Fire();
  auto r = p.Wait(stop_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::processlist
