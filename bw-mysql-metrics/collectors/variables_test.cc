// The variables task over a scripted checker: uploads, sibling records,
// configuration events and restarts, also after a failed first read.

#include "bw-mysql-metrics/collectors/variables.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/status.h"
#include "bw-mysql-metrics/collectors/innodb_metrics.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using core::ts::Ts;
using testkit::read;
using testkit::Rig;

class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sibling offers (sql_mode) land in this queue of capacity 10; offered() drains it after a
    // run.
    rig.env.serverInfo = std::make_unique<common::MetricAgentDataQueue>(10);
    // Restarts are recorded rather than performed, so a test can count them and the collector's
    // pass keeps running.
    rig.env.hooks.significantChange = [this](const std::string& why) { restarts.push_back(why); };
  }
  // RunCollector's Ticking closes the ticks and joins the task when body returns, so every tick
  // has been handled once run returns.
  void run(const std::vector<uint32_t>& seconds) {
    rig.Run<Variables>(
        [&](Rig::Ticking& t) {
          for (uint32_t s : seconds) t.Tick(s);
        },
        kVariablesTask);
  }
  std::vector<std::pair<std::string, std::string>> offered() {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto d = rig.env.serverInfo->TryReceive()) {
      EXPECT_EQ(d->Type, common::kMetricAgentDataVariable);
      out.emplace_back(d->Name, d->Value);
    }
    return out;
  }

  std::shared_ptr<log::logtest::CaptureSink> sink =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  Rig rig;
  std::vector<std::string> restarts;
};

// The failed read returns before anything is loaded, and the gated call that follows returns
// Quiet, so the detector's first-run skip is spent only on the read at 103. That read uploads both
// variables but raises no events and no restart; only the read at 118 yields events and a restart.
TEST_F(VariablesTest, AFailedFirstReadDoesNotTurnTheFirstSuccessIntoChanges) {
  auto& script = rig.variables->script;
  script.push_back({Fail("Error 2013: lost"), {}});
  script.push_back({status::detectors::Updated{}, {}});  // gated off
  script.push_back(
      {read({{"performance_schema", {"", "ON", Ts(0), Ts(103)}}, {"sql_mode", {"", "STRICT", Ts(0), Ts(103)}}}),
       {}});
  script.push_back({status::detectors::Updated{}, {}});  // gated off
  script.push_back({read({{"sql_mode", {"STRICT", "", Ts(103), Ts(118)}},
                          {"performance_schema", {"ON", "OFF", Ts(103), Ts(118)}}}),
                    {}});
  run({101, 102, 103, 104, 118});

  // Only the first Update is forced: forceNextRead_ starts true and is cleared before the error
  // check, so the failure at 101 does not force the retry.
  EXPECT_EQ(rig.variables->forces, (std::vector<bool>{true, false, false, false, false}));
  auto first = rig.env.vars.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (common::sendstuff::Variables{{"performance_schema", "ON"}, {"sql_mode", "STRICT"}}));
  auto second = rig.env.vars.TryReceive();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (common::sendstuff::Variables{{"performance_schema", "OFF"}, {"sql_mode", ""}}));
  // Only sql_mode is in SnifferVariables, so performance_schema is uploaded but never offered.
  EXPECT_EQ(offered(), (std::vector<std::pair<std::string, std::string>>{{"sql_mode", "STRICT"}, {"sql_mode", ""}}));

  std::vector<std::string> messages;
  while (auto e = rig.env.eventQueue.TryReceive()) messages.push_back(e->Message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "MySQL Configuration Change: sql_mode changed from 'STRICT' to ''",
                          "MySQL Configuration Change: performance_schema changed from 'ON' to 'OFF'"}));
  // One restart: the change at 103 comes before loadedOnce_ is set, and no consumer variable
  // changes.
  EXPECT_EQ(restarts, std::vector<std::string>{"performance_schema state changed"});
  EXPECT_TRUE(sink->Contains("Error 2013: lost"));
}

TEST_F(VariablesTest, ConsumerChangesRestartOnlyWithPerformanceSchemaCapture) {
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    rig.variables->script.clear();
    restarts.clear();
    rig.opts.enablePerfSchema = capture;
    rig.env.probes.perfSchemaAvailable = true;
    // A first read loads the collector, so the consumer change at 16 counts as a change.
    rig.variables->script.push_back({read({{"x", {"", "1", Ts(0), Ts(1)}}}), {}});
    rig.variables->script.push_back(
        {read({{"performance_schema_events_statements_history", {"YES", "NO", Ts(1), Ts(16)}}}), {}});
    run({1, 16});
    if (capture) {
      EXPECT_EQ(restarts, std::vector<std::string>{"performance_schema_events_statements_history state changed"});
    } else {
      EXPECT_TRUE(restarts.empty());
    }
    // Empties what this round queued, so the second round starts from queues like the first's.
    while (rig.env.vars.TryReceive()) {
    }
    while (rig.env.eventQueue.TryReceive()) {
    }
  }
}

// An option that turns a collector off starts its task, which logs why
// and ends before its first tick.
TEST(OptionsOffTest, DisabledCollectorsEndAtOnce) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  Rig rig;
  rig.opts.showStatus = false;
  rig.opts.showVariables = 0;
  // Start returns false for each, so the task ends without a tick and the body only joins it; the
  // log lines come in run order.
  rig.Run<Status>([](Rig::Ticking& t) { t.task.Join(); });
  rig.Run<InnodbMetrics>([](Rig::Ticking& t) { t.task.Join(); });
  rig.Run<Variables>([](Rig::Ticking& t) { t.task.Join(); });
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{kStatusDisabled, kInnodbMetricsDisabled, kVariablesDisabled}));
  EXPECT_FALSE(rig.env.metricData.TryReceive());
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
