// The periodic runner's shell around a scripted collector: stamping, the
// order of events and sample, health, the error log, pauses, the end, and
// the task's stop.

#include "bw-mysql-metrics/collectors/runner.h"

#include <gtest/gtest.h>

#include <deque>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using core::ts::Ts;
using testkit::Rig;

// Each pass runs the next step of a script shared by the test.
using Step = std::function<Next(Pass&)>;
std::deque<Step>* steps = nullptr;

class Scripted final : public PeriodicCollector {
 public:
  explicit Scripted(Context&) : PeriodicCollector(options) {}
  Next Collect(Pass& pass) override {
    Step s = std::move(steps->front());
    steps->pop_front();
    return s(pass);
  }
  static inline RunnerOptions options;
};

Step points(double v) {
  return [v](Pass& p) {
    p.Sample().Add("x.value", v, core::telemetry::kTypeGauge);
    return Next::Ok();
  };
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    steps = &script;
    Scripted::options = {};
    checkin::internal::ResetForTesting();
  }
  void TearDown() override { steps = nullptr; }
  std::string health() { return checkin::internal::Table()["scripted"].Status; }
  std::string healthText() { return checkin::internal::Table()["scripted"].Event; }
  void run(std::function<void(Rig::Ticking&)> body) { rig.Run<Scripted>(std::move(body), "scripted"); }

  std::shared_ptr<log::logtest::CaptureSink> sink =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  Rig rig;
  std::deque<Step> script;
};

TEST_F(RunnerTest, StampsSendsEventsBeforeTheSampleAndStoresHealth) {
  script.push_back([](Pass& p) {
    EXPECT_EQ(p.Ts(), Ts(100));
    p.Event(api_client::Event{.Type = "first"});
    p.Event(api_client::Event{.Type = "second"});
    p.Sample().Add("x.value", 1, core::telemetry::kTypeGauge);
    return Next::Warn("half way");
  });
  script.push_back([](Pass&) { return Next::Quiet(); });  // nothing to send, health kept
  script.push_back(points(3));
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    EXPECT_EQ(rig.env.eventQueue.Receive()->Type, "first");
    EXPECT_EQ(rig.env.eventQueue.Receive()->Type, "second");
    auto s = rig.env.metricData.Receive();
    EXPECT_EQ(s->Host, Rig::kHost);
    EXPECT_EQ(s->Timestamp, Ts(100));
    EXPECT_EQ(health(), "Warn");
    EXPECT_EQ(healthText(), "half way");
    t.Tick(101);
    t.Tick(102);
    s = rig.env.metricData.Receive();
    EXPECT_EQ(s->Timestamp, Ts(102));
    EXPECT_EQ(health(), "OK");
  });
  EXPECT_FALSE(rig.env.metricData.TryReceive());
}

TEST_F(RunnerTest, FailedPassesAreLoggedOncePerCodeAndDropTheirSample) {
  auto failing = [](Pass& p) {
    p.Sample().Add("x.partial", 1, core::telemetry::kTypeGauge);
    return Next::Failed(Error("Error 1205: lock wait timeout", 1205));
  };
  script = {failing, failing, points(1)};
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    t.Tick(101);
    t.Tick(102);
    EXPECT_EQ(rig.env.metricData.Receive()->Timestamp, Ts(102));
  });
  // Warned once; the repeat goes to the debug level, below this sink's.
  EXPECT_EQ(sink->LinesWith("lock wait timeout"), std::vector<std::string>{"scripted: Error 1205: lock wait timeout"});
  EXPECT_EQ(health(), "OK");
}

TEST_F(RunnerTest, APassLogsThroughTheRunnersLoggerAndLearnsWhetherTheErrorWasNew) {
  Scripted::options.errorSticky = false;
  std::vector<bool> fresh;
  auto failing = [&fresh](Pass& p) {
    fresh.push_back(p.LogError(Error("Error 1142: UPDATE command denied", 1142)));
    return Next::Ok();  // a logged pass does not forget its error
  };
  script = {failing, failing, [](Pass&) { return Next::Ok(); }, failing};
  run([&](Rig::Ticking& t) {
    for (uint32_t s = 100; s <= 103; ++s) t.Tick(s);
    t.Finish();
  });
  // New, repeated, forgotten by the success, new again.
  EXPECT_EQ(fresh, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(sink->LinesWith("command denied").size(), 2u);
}

TEST_F(RunnerTest, PausedTicksRepeatTheLastSampleWithTheirOwnStamp) {
  Scripted::options.repeatLast = true;
  script.push_back([](Pass& p) {
    p.Sample().Add("x.value", 7, core::telemetry::kTypeGauge);
    return Next::Ok().Pause(2);
  });
  script.push_back([](Pass&) { return Next::Failed(Error("Error 1146: no table", 1146)).Pause(1); });
  script.push_back(points(8));
  run([&](Rig::Ticking& t) {
    std::vector<core::telemetry::Sample> got;
    for (uint32_t s = 100; s <= 105; ++s) t.Tick(s);
    t.Finish();
    while (auto s = rig.env.metricData.TryReceive()) got.push_back(*s);
    // 100 read, 101 and 102 repeated, 103 failed (nothing), 104 paused
    // (repeats the last sample sent: 100's), 105 read.
    ASSERT_EQ(got.size(), 5u);
    std::vector<uint32_t> stamps;
    for (auto& s : got) stamps.push_back(s.Timestamp.Seconds());
    EXPECT_EQ(stamps, (std::vector<uint32_t>{100, 101, 102, 104, 105}));
    // Each carries points of its own: what the sender adds to one sample
    // shows in no other.
    got[0].Add("agents.sent", 1, core::telemetry::kTypeCount);
    EXPECT_EQ(got[1].GetNumMetrics(), 1u);
    EXPECT_EQ(got[3].Get("x.value").Value, 7);
    EXPECT_EQ(got[4].Get("x.value").Value, 8);
  });
}

TEST_F(RunnerTest, PassesRepeatKeepOrForgetTheKeptSampleAndSendAheadOfSlowWork) {
  Scripted::options.repeatLast = true;
  script.push_back([](Pass& p) {
    EXPECT_FALSE(p.Repeat());  // nothing kept yet
    p.Sample().Add("x.value", 7, core::telemetry::kTypeGauge);
    p.Event(api_client::Event{.Type = "read"});
    p.SendNow();  // sent and kept before the pass goes on
    return Next::Ok();
  });
  script.push_back([](Pass& p) {
    EXPECT_TRUE(p.Repeat());
    return Next::Quiet();
  });
  script.push_back([](Pass& p) {
    p.Sample().Add("x.partial", 1, core::telemetry::kTypeGauge);
    p.Keep();  // repeated later although this pass drops it
    return Next::Failed(Error("Error 1205: lock wait timeout", 1205));
  });
  script.push_back([](Pass& p) {
    EXPECT_TRUE(p.Repeat());
    return Next::Quiet();
  });
  script.push_back([](Pass& p) {
    p.Keep();  // an empty sample: nothing left to repeat
    return Next::Failed(Error("Error 1146: no table", 1146)).Pause(1);
  });
  script.push_back([](Pass& p) {
    EXPECT_FALSE(p.Repeat());
    return Next::Quiet();
  });
  run([&](Rig::Ticking& t) {
    for (uint32_t s = 100; s <= 106; ++s) t.Tick(s);
    t.Finish();
  });
  // 100 read, 101 repeats it, 102 keeps its dropped sample and 103
  // repeats that; 104 forgets, so the paused 105 and 106 send nothing.
  std::vector<core::telemetry::Sample> got;
  while (auto s = rig.env.metricData.TryReceive()) got.push_back(*s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Timestamp, Ts(100));
  EXPECT_EQ(got[1].Timestamp, Ts(101));
  EXPECT_EQ(got[1].Get("x.value").Value, 7);
  EXPECT_EQ(got[2].Timestamp, Ts(103));
  EXPECT_EQ(got[2].Get("x.partial").Value, 1);
  EXPECT_FALSE(got[2].Has("x.value"));
  EXPECT_EQ(rig.env.eventQueue.TryReceive()->Type, "read");
}

TEST_F(RunnerTest, EndStopsForGoodAndStopEndsTheLoop) {
  script.push_back([](Pass&) { return Next::Warn("no privilege").End(); });
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    t.task.Join();  // ended without the ticks closing
  });
  EXPECT_EQ(health(), "Warn");
  EXPECT_TRUE(script.empty());

  // The task's stop ends the loop while the ticks stay open.
  chan::Signal stop;
  core::polytick::TickQueue ticks(1);
  chan::Task task = chan::Go("scripted", [&](const chan::Signal&) {
    Context ctx(rig.env, "scripted", clock::Real(), stop);
    Scripted c(ctx);
    RunPeriodic(c, ctx, ticks);
  });
  stop.Fire();
  task.Join();
}

TEST(StatementTest, FormsCarryTheTagAndSwitchInOrder) {
  Rig rig;
  chan::Signal stop;
  Context ctx(rig.env, "getThings", clock::Real(), stop);
  Statement s(ctx, "Query things", {"SELECT a", "SELECT b"});
  EXPECT_EQ(s.SQL(), "/*test*/ SELECT a");
  EXPECT_EQ(s.TimerName(), "Query things");
  EXPECT_TRUE(s.Switch());
  EXPECT_EQ(s.SQL(), "/*test*/ SELECT b");
  EXPECT_EQ(s.Form(), 1u);
  EXPECT_FALSE(s.Switch());
  EXPECT_EQ(s.SQL(), "/*test*/ SELECT b");
}

TEST(PassTest, OncePerPeriodWorkIsDueAtItsSecondOrUnderHighAlert) {
  Rig rig;
  chan::Signal stop;
  Context ctx(rig.env, "getThings", clock::Real(), stop);
  auto at = [](uint32_t s) { return clock::TimePoint(std::chrono::seconds(s)); };
  const uint32_t period = 60, salt = static_cast<uint32_t>(Rig::kHost);
  const Ts chosen = Ts(6000).RandomlyWithin(period, salt);
  int due = 0;
  for (uint32_t s = 6000; s < 6060; ++s) due += Pass(ctx, at(s)).Due(period, salt);
  EXPECT_EQ(due, 1);
  EXPECT_TRUE(Pass(ctx, at(chosen.Seconds())).Due(period, salt));
  rig.env.faultHighAlert->Set(true);
  EXPECT_TRUE(Pass(ctx, at(chosen.Seconds() + 1)).Due(period, salt));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
