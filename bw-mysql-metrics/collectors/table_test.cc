#include "bw-mysql-metrics/collectors/table.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/fault_tracker.h"
#include "bw-mysql-metrics/collectors/replication_checks.h"
#include "bw-mysql-metrics/collectors/status.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using namespace std::chrono_literals;
using testkit::Rig;

// The gates run in table order, each once, and only the rows they let
// through start; a row without a gate always starts.
TEST(StartCollectors, GatesDecideInTableOrder) {
  std::vector<std::string> calls;
  auto row = [&calls](std::string name, int gate) {
    Row r;
    r.name = name;
    r.gate = "test";
    if (gate >= 0) {
      r.enabled = [&calls, name, gate](Context& ctx) {
        EXPECT_EQ(ctx.Name(), name);
        calls.push_back("gate " + name);
        return gate == 1;
      };
    }
    r.start = [&calls, name](AgentEnv&) { calls.push_back("start " + name); };
    return r;
  };
  Rig rig;
  chan::Signal stop;
  StartCollectors(rig.env, {row("a", 1), row("b", 0), row("c", -1), row("d", 1)}, stop);
  EXPECT_EQ(calls, (std::vector<std::string>{"gate a", "start a", "gate b", "start c", "gate d", "start d"}));
}

TEST(Table, RowsAreNamedOnceAndStartSomething) {
  std::set<std::string> names;
  for (const Row& r : Table()) {
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    EXPECT_FALSE(r.gate.empty()) << r.name;
    EXPECT_TRUE(r.start) << r.name;
  }
  EXPECT_TRUE(names.count("SendVarsToAPI"));
  EXPECT_TRUE(names.count(kStatusTask));
  // The fault tracker is no collector: it starts before the connection.
  EXPECT_FALSE(names.count(kFaultTrackerTask));
}

const Row& tableRow(const std::string& name) {
  for (const Row& r : Table()) {
    if (r.name == name) return r;
  }
  throw std::logic_error("no row " + name);
}

// The replication row's gate off: its line, and no task.
TEST(Table, AGateThatIsOffStartsNothing) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  Rig rig;
  metricagent::Tasks tasks(clock::Real());
  rig.env.tasks = &tasks;
  rig.opts.replHeartbeat = false;
  chan::Signal stop;
  StartCollectors(rig.env, {tableRow(kReplicationChecksTask)}, stop);
  EXPECT_TRUE(tasks.Names().empty());
  EXPECT_EQ(sink->Take(), std::vector<std::string>{kReplicationDisabled});
}

// A periodic row starts one task under its name, subscribed under that
// name; the task's stop ends it, and its check-in with it.
TEST(Table, APeriodicRowRunsUntilItsTaskIsStopped) {
  checkin::internal::ResetForTesting();
  Rig rig;
  rig.env.oneSecondTicker = core::polytick::New(1s, 1s);
  metricagent::Tasks tasks(clock::Real());
  rig.env.tasks = &tasks;
  chan::Signal stop;
  StartCollectors(rig.env, {tableRow(kStatusTask)}, stop);
  EXPECT_EQ(tasks.Names(), std::vector<std::string>{kStatusTask});
  tasks.StopAll();
  EXPECT_EQ(checkin::internal::Table()[kStatusTask].Status, "ExitedOK");
  rig.env.oneSecondTicker->Stop();
}

TEST(ReplicationReadOnly, EitherVariableTrueMakesTheServerReadOnly) {
  struct Case {
    const char* readOnly;
    const char* innodbReadOnly;
    bool want;
  } cases[] = {
      {"OFF", "OFF", false}, {"ON", "OFF", true}, {"0", "1", true},
      {"off", "", false},    {"", "YES", true},   {"2", "true", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replicationReadOnly(c.readOnly, c.innodbReadOnly), c.want) << c.readOnly << "/" << c.innodbReadOnly;
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
