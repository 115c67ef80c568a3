// The status and variables tasks over scripted checkers: what reaches the
// queues on failures, gated calls, restarts and the edge cases the real
// server cannot be made to show.

#include <gtest/gtest.h>

#include <deque>

#include "bw-mysql-metrics/fault_registry.h"
#include "bw-mysql-metrics/status_collector.h"
#include "bw-mysql-metrics/variables_collector.h"
#include "chan/task.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics {
namespace {

using core::ts::Ts;
// Host ID the fixtures place in the env and expect back on each sample.
constexpr uint64_t kHost = 9;

// Answers Update from a script; lookups from vars.
class ScriptedChecker : public VariableChecker {
 public:
  // One scripted answer: the Update result and the points it writes into the sample.
  struct Step {
    Result<Updated> result;
    std::map<std::string, double> points;
  };
  std::deque<Step> script;
  std::map<std::string, std::string> vars;
  // Each force argument Update received, in call order.
  std::vector<bool> forces;

  // Returns ("", false) for a name not in vars, like a variable that was never read.
  std::pair<std::string, bool> GetVariable(std::string_view name) override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::pair<std::string, bool>{"", false} : std::pair{it->second, true};
  }
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>&) override { return vars; }
  // Once the script runs out, every call returns a default Updated, so extra ticks read nothing.
  Result<Updated> Update(Ts, core::telemetry::Sample* sample, bool force) override {
    forces.push_back(force);
    if (script.empty()) return Updated{};
    Step s = std::move(script.front());
    script.pop_front();
    if (sample != nullptr) {
      // Points are added with type 'd', the same type code the byte-counter test expects on host
      // counters.
      for (const auto& [n, v] : s.points) sample->Add(n, v, 'd');
    }
    return std::move(s.result);
  }
  void Wait() override {}
};

// Builds a successful read (read = true) whose change set holds the given variables.
Updated read(std::initializer_list<std::pair<std::string, VariableChange>> list) {
  Updated u;
  u.read = true;
  for (const auto& [n, c] : list) u.changes.Set(n, c);
  return u;
}

// A tick queue of capacity 1 plus the task reading it; the destructor closes and joins, so leaving
// scope waits for the task to end.
struct Ticking {
  core::polytick::TickQueue ticks{1};
  chan::Task task;
  // The tick's time is the given number of seconds, which getStatus turns into Ts(second).
  void tick(uint32_t second) { ticks.Send(clock::TimePoint(std::chrono::seconds(second))); }
  void finish() {
    ticks.Close();
    task.Join();
  }
  ~Ticking() { finish(); }
};

class StatusLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.metricData = &metrics;
    env.events = &events;
    env.faultsToSend = &faults;
    env.hostID = kHost;
    env.mysqlStatus = &status;
    env.slaveStatus = &replica;
    env.mysqlVariables = &variables;
    env.restartExit = [this] { ++exits; };
  }
  // The task runs for the body; when run returns, Ticking is destroyed, so checks after run see
  // the task's final state.
  void run(std::function<void(Ticking&)> body) {
    Ticking t;
    t.task = chan::Go("getStatus", [&](const chan::Signal&) { getStatus(env, t.ticks); });
    body(t);
  }

  std::shared_ptr<log::logtest::CaptureSink> sink =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  ScriptedChecker status, replica, variables;
  // Queue capacities: 4 samples, 40 events, 5 faults.
  sys::SampleQueue metrics{4};
  eventreporter::EventQueue events{40};
  FaultQueue faults{5};
  StatusTaskEnv env;
  int exits = 0;
};

// The status read fails, yet the sample goes out carrying only the delay: "15" is sent as the
// gauge 15e6, no event is queued, and the error is logged.
TEST_F(StatusLoopTest, FailedStatusReadStillSendsTheSampleWithTheDelay) {
  status.script.push_back({Fail("Error 2013 (HY000): Lost connection"), {}});
  replica.vars = {{"Seconds_Behind_Master", "15"}};
  run([&](Ticking& t) {
    t.tick(100);
    auto s = metrics.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp, Ts(100));
    EXPECT_EQ(s->GetNumMetrics(), 1u);
    EXPECT_EQ(s->Get(kReplicationDelayMetric).Value, 15e6);
    EXPECT_EQ(s->Get(kReplicationDelayMetric).Type, 'g');
  });
  EXPECT_FALSE(events.TryReceive());
  EXPECT_TRUE(sink->Contains("couldn't update MySQL status variables: Error 2013 (HY000): Lost connection"));
}

// Each case starts a fresh task: a number gives the point, the heartbeat suppresses it, an empty
// value is skipped silently, and an unparsable one is warned about.
TEST_F(StatusLoopTest, DelayCases) {
  std::atomic<bool> heartbeat{false};
  env.replHeartbeat = &heartbeat;
  struct Case {
    std::string value;
    bool heartbeat;
    bool point;
    bool warned;
  } cases[] = {{"15", false, true, false}, {"15", true, false, false}, {"", false, false, false},
               {"soon", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    replica.vars = {{"Seconds_Behind_Master", c.value}};
    heartbeat = c.heartbeat;
    run([&](Ticking& t) {
      t.tick(100);
      auto s = metrics.Receive();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Has(kReplicationDelayMetric), c.point);
    });
    EXPECT_EQ(sink->Contains("Unable to convert mysqlVariables Seconds_Behind_Master to float64 [soon]"), c.warned);
    // Clears the captured log so the next case's warning check starts empty.
    sink->Take();
  }
}

// Uptime falling from 100000 to 5 yields the restart event, which arrives before the sample and
// runs restartExit once.
TEST_F(StatusLoopTest, RestartEventGoesBeforeTheSampleAndArmsTheExit) {
  status.script.push_back({read({{"Uptime", VariableChange{"100000", "5", Ts(99), Ts(100)}}}),
                           {{"mysql.status.uptime", 5}}});
  run([&](Ticking& t) {
    t.tick(100);
    auto ev = events.Receive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, "Database Server Restart");
    EXPECT_EQ(ev->Message, "MySQL server restarted: uptime decreased from 100000 to 5");
    ASSERT_TRUE(metrics.Receive());
  });
  EXPECT_EQ(exits, 1);
}

// First tick: 10 and 20 are both positive, so host counters appear with type 'd'; second tick:
// bytes_sent is 0, so neither appears.
TEST_F(StatusLoopTest, HostByteCountersOnlyWhenBothArePositive) {
  env.enablePerfSchema = true;
  status.script.push_back({read({}), {{"mysql.status.bytes_received", 10}, {"mysql.status.bytes_sent", 20}}});
  status.script.push_back({read({}), {{"mysql.status.bytes_received", 10}, {"mysql.status.bytes_sent", 0}}});
  run([&](Ticking& t) {
    t.tick(100);
    auto s = metrics.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get("host.status.bytes_received").Value, 10);
    EXPECT_EQ(s->Get("host.status.bytes_sent").Value, 20);
    EXPECT_EQ(s->Get("host.status.bytes_sent").Type, 'd');
    t.tick(101);
    s = metrics.Receive();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->Has("host.status.bytes_received"));
  });
}

// With the alert set, the single tick's replica read is forced.
TEST_F(StatusLoopTest, HighAlertForcesTheGatedReads) {
  auto alert = common::NewAtomicBool(true);
  env.faultHighAlert = alert.get();
  run([&](Ticking& t) {
    t.tick(100);
    ASSERT_TRUE(metrics.Receive());
  });
  EXPECT_EQ(replica.forces, std::vector<bool>{true});
}

// An unknown spec makes the factory return null. Sixty observations at 150 raise one pile-up
// fault, which is forwarded with its type rewritten by the callback. An observation at 5 ends it
// with score 15.
TEST(FaultRegistryTest, PileUpThroughTheRegistryAndBadSpecs) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  EXPECT_EQ(NewFaultRegistry({"stall", "bogus"}), nullptr);
  auto fd = NewFaultRegistry({"stall", "pile-up"});
  ASSERT_NE(fd, nullptr);
  bool fault = false;
  for (uint32_t i = 0; i < 60; ++i) fault = fd->AddObservation(10, 150, Ts(1000 + i));
  EXPECT_TRUE(fault);
  Events began = fd->UnrecordedFaults();
  ASSERT_EQ(began.size(), 1u);
  EXPECT_EQ(began[0].Category, "pile-up");
  FaultQueue out(5);
  EXPECT_TRUE(fd->ForwardFaults(began, out, "tracker", [](api_client::Event& e) { e.Type = "MySQL Server Stall"; }));
  EXPECT_EQ(out.TryReceive()->Type, "MySQL Server Stall");
  EXPECT_FALSE(fd->AddObservation(10, 5, Ts(1060)));
  Events ended = fd->EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Score, 15);
}

// Both tasks return before reading a tick, leaving exactly their two disabled messages in the log.
TEST(StatusLoopOffTest, DisabledTasksEndAtOnce) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  core::polytick::TickQueue ticks(1);
  StatusTaskEnv se;
  se.showStatus = false;
  getStatus(se, ticks);
  VariablesTaskEnv ve;
  ve.showVariables = 0;
  getVariables(ve, ticks);
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{"SHOW STATUS sampling is disabled",
                                                    "SHOW VARIABLES polling is disabled"}));
}

// Same scripted checker, with the sniffer offers and significant-change reasons recorded in
// vectors.
class VariablesLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.vars = &upload;
    env.events = &events;
    env.hostID = kHost;
    env.mysqlVariables = &variables;
    env.offerToSniffer = [this](const std::string& n, const std::string& v) { offered.emplace_back(n, v); };
    env.significantChange = [this](const std::string& why) { restarts.push_back(why); };
  }
  std::shared_ptr<log::logtest::CaptureSink> sink =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  ScriptedChecker variables;
  common::sendstuff::VarsQueue upload{10};
  eventreporter::EventQueue events{40};
  VariablesTaskEnv env;
  std::vector<std::pair<std::string, std::string>> offered;
  std::vector<std::string> restarts;
};

// The failed first read is forced and later reads are not. The first successful read is uploaded
// as full values with no change events. Only the second produces change events and sniffer offers,
// which cover sql_mode and not performance_schema. Only the performance_schema change triggers a
// significant change.
TEST_F(VariablesLoopTest, AFailedFirstReadDoesNotTurnTheFirstSuccessIntoChanges) {
  variables.script.push_back({Fail("Error 2013: lost"), {}});
  variables.script.push_back({Updated{}, {}});  // gated off
  variables.script.push_back(
      {read({{"performance_schema", {"", "ON", Ts(0), Ts(103)}}, {"sql_mode", {"", "STRICT", Ts(0), Ts(103)}}}),
       {}});
  variables.script.push_back({Updated{}, {}});  // gated off
  variables.script.push_back({read({{"sql_mode", {"STRICT", "", Ts(103), Ts(118)}},
                                    {"performance_schema", {"ON", "OFF", Ts(103), Ts(118)}}}),
                              {}});
  Ticking t;
  t.task = chan::Go("getVariables", [&](const chan::Signal&) { getVariables(env, t.ticks); });
  for (uint32_t s : {101u, 102u, 103u, 104u, 118u}) t.tick(s);
  t.finish();

  EXPECT_EQ(variables.forces, (std::vector<bool>{true, false, false, false, false}));
  auto first = upload.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (common::sendstuff::Variables{{"performance_schema", "ON"}, {"sql_mode", "STRICT"}}));
  auto second = upload.TryReceive();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (common::sendstuff::Variables{{"performance_schema", "OFF"}, {"sql_mode", ""}}));
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, std::string>>{{"sql_mode", "STRICT"}, {"sql_mode", ""}}));

  std::vector<std::string> messages;
  while (auto e = events.TryReceive()) messages.push_back(e->Message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "MySQL Configuration Change: sql_mode changed from 'STRICT' to ''",
                          "MySQL Configuration Change: performance_schema changed from 'ON' to 'OFF'"}));
  EXPECT_EQ(restarts, std::vector<std::string>{"performance_schema state changed"});
  EXPECT_TRUE(sink->Contains("Error 2013: lost"));
}

// A change to performance_schema_events_statements_history triggers a significant change only when
// performance-schema capture is enabled.
TEST_F(VariablesLoopTest, ConsumerChangesRestartOnlyWithPerformanceSchemaCapture) {
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    variables.script.clear();
    restarts.clear();
    env.enablePerfSchema = capture;
    env.perfSchemaAvailable = true;
    variables.script.push_back({read({{"x", {"", "1", Ts(0), Ts(1)}}}), {}});
    variables.script.push_back(
        {read({{"performance_schema_events_statements_history", {"YES", "NO", Ts(1), Ts(16)}}}), {}});
    Ticking t;
    t.task = chan::Go("getVariables", [&](const chan::Signal&) { getVariables(env, t.ticks); });
    t.tick(1);
    t.tick(16);
    t.finish();
    if (capture) {
      EXPECT_EQ(restarts, std::vector<std::string>{"performance_schema_events_statements_history state changed"});
    } else {
      EXPECT_TRUE(restarts.empty());
    }
    // Drains the queues so the next loop pass starts empty.
    while (upload.TryReceive()) {
    }
    while (events.TryReceive()) {
    }
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
