// The status task over scripted checkers: what reaches the queues on
// failures, restarts and the edge cases the real server cannot be made to
// show.

#include "bw-mysql-metrics/collectors/status.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "bw-mysql-metrics/status/fault_registry.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using core::ts::Ts;
using testkit::read;
using testkit::Rig;

// Each test queues scripted status reads in rig.status->script and replica variables in
// rig.replica, then run drives one Status collector through the ticks it is given. Log lines from
// info level up are captured in sink, and exits counts restart exits.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The restart exit is replaced by a counter, so tests can check how often it fired without
    // acting on it.
    rig.env.hooks.restartExit = [this] { ++exits; };
  }
  // The collector runs under kStatusTask, the same key the tests later read in the check-in table.
  void run(std::function<void(Rig::Ticking&)> body) { rig.Run<Status>(std::move(body), kStatusTask); }

  std::shared_ptr<log::logtest::CaptureSink> sink =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  Rig rig;
  int exits = 0;
};

// The status read fails, but the sample still goes out. It carries exactly one point, the
// replica's delay, and no event is queued. The error is logged and the task's check-in becomes
// "Error".
TEST_F(StatusTest, FailedStatusReadStillSendsTheSampleWithTheDelay) {
  rig.status->script.push_back({Fail("Error 2013 (HY000): Lost connection"), {}});
  rig.replica->vars = {{"Seconds_Behind_Master", "15"}};
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    auto s = rig.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, Rig::kHost);
    EXPECT_EQ(s->Timestamp, Ts(100));
    EXPECT_EQ(s->GetNumMetrics(), 1u);
    // Seconds_Behind_Master of 15 seconds becomes 15 × 1e6 = 15e6 microseconds, sent as a gauge.
    EXPECT_EQ(s->Get(kReplicationDelayMetric).Value, 15e6);
    EXPECT_EQ(s->Get(kReplicationDelayMetric).Type, 'g');
  });
  EXPECT_FALSE(rig.env.eventQueue.TryReceive());
  EXPECT_TRUE(sink->Contains("couldn't update MySQL status variables: Error 2013 (HY000): Lost connection"));
  EXPECT_EQ(checkin::internal::Table()[kStatusTask].Status, "Error");
}

// Each case reruns the task on the same rig. The cases: a plain number gives a point; the same
// number with repl-heartbeat on gives none; an empty value gives no point and no warning; a
// non-number gives no point and a conversion warning.
TEST_F(StatusTest, DelayCases) {
  struct Case {
    std::string value;
    bool heartbeat;
    bool point;
    bool warned;
  } cases[] = {{"15", false, true, false}, {"15", true, false, false}, {"", false, false, false},
               {"soon", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    rig.replica->vars = {{"Seconds_Behind_Master", c.value}};
    rig.env.checkers->replHeartbeat = c.heartbeat;
    // A point of its own, so the sample goes out in every case.
    rig.status->script.push_back({read({}), {{"mysql.status.uptime", 5}}});
    run([&](Rig::Ticking& t) {
      t.Tick(100);
      auto s = rig.env.metricData.Receive();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Has(kReplicationDelayMetric), c.point);
    });
    EXPECT_EQ(sink->Contains("Unable to convert mysqlVariables Seconds_Behind_Master to float64 [soon]"), c.warned);
    // The captured lines are cleared, so the next case's warning check sees only its own output.
    sink->Take();
  }
}

// Uptime falling from 100000 to 5 between the reads at Ts(99) and Ts(100) is read as a restart.
// The event must be on the event queue before the sample arrives, and the restart exit fires
// exactly once.
TEST_F(StatusTest, RestartEventGoesBeforeTheSampleAndArmsTheExit) {
  rig.status->script.push_back({read({{"Uptime", status::detectors::VariableChange{"100000", "5", Ts(99), Ts(100)}}}),
                                {{"mysql.status.uptime", 5}}});
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    auto ev = rig.env.eventQueue.Receive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, "Database Server Restart");
    EXPECT_EQ(ev->Message, "MySQL server restarted: uptime decreased from 100000 to 5");
    ASSERT_TRUE(rig.env.metricData.Receive());
  });
  EXPECT_EQ(exits, 1);
}

// With performance_schema enabled, the first tick has both byte counters positive, so both are
// copied as host counters of type 'd'. On the second tick bytes_sent is 0, so neither host counter
// is added, not even the positive one.
TEST_F(StatusTest, HostByteCountersOnlyWhenBothArePositive) {
  rig.opts.enablePerfSchema = true;
  rig.status->script.push_back({read({}), {{"mysql.status.bytes_received", 10}, {"mysql.status.bytes_sent", 20}}});
  rig.status->script.push_back({read({}), {{"mysql.status.bytes_received", 10}, {"mysql.status.bytes_sent", 0}}});
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    auto s = rig.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get("host.status.bytes_received").Value, 10);
    EXPECT_EQ(s->Get("host.status.bytes_sent").Value, 20);
    EXPECT_EQ(s->Get("host.status.bytes_sent").Type, 'd');
    t.Tick(101);
    s = rig.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Has("host.status.bytes_received"));
  });
}

// With the fault high alert set, the replica read on the one tick is called with force true, and
// the rig records each force flag it receives.
TEST_F(StatusTest, HighAlertForcesTheGatedReads) {
  rig.env.faultHighAlert->Set(true);
  rig.status->script.push_back({read({}), {{"mysql.status.uptime", 5}}});
  run([&](Rig::Ticking& t) {
    t.Tick(100);
    ASSERT_TRUE(rig.env.metricData.Receive());
  });
  EXPECT_EQ(rig.replica->forces, std::vector<bool>{true});
}

// A spec list holding an unknown name makes NewFaultRegistry return null. With a valid list, 60
// identical observations raise a pile-up fault. Forwarding it applies the mutator before queueing,
// and a later observation with a low second value ends it.
TEST(FaultRegistryTest, PileUpThroughTheRegistryAndBadSpecs) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  EXPECT_EQ(status::NewFaultRegistry({"stall", "bogus"}), nullptr);
  auto fd = status::NewFaultRegistry({"stall", "pile-up"});
  ASSERT_NE(fd, nullptr);
  bool fault = false;
  // One observation per second, Ts(1000) through Ts(1059); only the result of the last call is
  // kept.
  for (uint32_t i = 0; i < 60; ++i) fault = fd->AddObservation(10, 150, Ts(1000 + i));
  EXPECT_TRUE(fault);
  status::detectors::Events began = fd->UnrecordedFaults();
  ASSERT_EQ(began.size(), 1u);
  EXPECT_EQ(began[0].Category, "pile-up");
  status::detectors::FaultQueue out(5);
  EXPECT_TRUE(fd->ForwardFaults(began, out, "tracker", [](api_client::Event& e) { e.Type = "MySQL Server Stall"; }));
  EXPECT_EQ(out.TryReceive()->Type, "MySQL Server Stall");
  // The next second's observation clears the fault, and the ended event carries a score of 15.
  EXPECT_FALSE(fd->AddObservation(10, 5, Ts(1060)));
  status::detectors::Events ended = fd->EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Score, 15);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
