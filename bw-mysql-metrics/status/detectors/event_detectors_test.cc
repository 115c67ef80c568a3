/*
 * Exercises the event detectors one at a time, feeding each hand-built ChangeSets of previous and
 * current variable values with timestamps and, for the fault detector, telemetry samples.
 * FakeChecker stands in for a VariableChecker snapshot and counts forced updates. FakeRegistry
 * scripts what a FaultRegistry reports and records what it is given. Where one detector serves a
 * whole table of cases, the rows run in order, so a row can depend on the state earlier rows left
 * behind. A death test checks the delayed process exit that restart detection schedules, and two
 * tests check how ReplicaStatusMeta masks quoted values in replica status columns.
 */
#include "bw-mysql-metrics/status/detectors/event_detectors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>

#include "api-client/records_json.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::status::detectors {
namespace {

using core::ts::Ts;
// Host id every detector is built with; expectCommon and the JSON check expect it copied onto each
// event.
constexpr uint64_t kHost = 77;

// A checker whose snapshot the test sets; counts forced updates.
class FakeChecker : public VariableChecker {
 public:
  // Values that GetVariable and GetVariables serve; a name not in the map reads as ("", false).
  std::map<std::string, std::string> vars;
  // Counts Update calls made with force set; the replication test resets it before each case and
  // expects exactly one per event.
  int forced = 0;
  std::pair<std::string, bool> GetVariable(std::string_view name) override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::pair<std::string, bool>{"", false} : std::pair{it->second, true};
  }
  // Ignores the requested names and returns the whole map.
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>&) override { return vars; }
  // Answers every call with an empty Updated; only the force flag leaves a trace.
  Result<Updated> Update(const chan::Signal&, Ts, core::telemetry::Sample*, bool force) override {
    if (force) ++forced;
    return Updated{};
  }
};

// Builds a ChangeSet from name/change pairs in the order given.
ChangeSet changes(std::initializer_list<std::pair<std::string, VariableChange>> list) {
  ChangeSet c;
  for (const auto& [n, v] : list) c.Set(n, v);
  return c;
}
// By default the previous read is at 1000 and the current one at 1001, a one-second gap; cases
// pass an empty prev for a first read and prevTs 0 for a missing previous timestamp.
VariableChange change(std::string prev, std::string cur, uint32_t prevTs = 1000, uint32_t curTs = 1001) {
  return VariableChange{std::move(prev), std::move(cur), Ts(prevTs), Ts(curTs)};
}

// Checks what every emitted event carries: the detection time as Start, kHost, and a 32-character
// UUID.
void expectCommon(const api_client::Event& e, uint32_t start) {
  EXPECT_EQ(e.Start, start);
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.UUID.size(), 32u);
}

TEST(ConfigurationChangeDetectorTest, FirstCallArmsThenOneEventPerChange) {
  ConfigurationChangeDetector d(kHost);
  ChangeSet first;
  // 300 variables all seen for the first time at once: the first call only arms the detector and
  // emits nothing, however many variables arrive.
  for (int i = 0; i < 300; ++i) first.Set("v" + std::to_string(i), change("", "x", 0, 1000));
  EXPECT_TRUE(d.DetectEvent(Ts(1000), first, nullptr).empty());
  EXPECT_TRUE(d.SkippedFirstRun());

  // Once armed, each changed variable becomes its own event; a variable whose current value is
  // empty still reports, with '' as the new value.
  Events ev = d.DetectEvent(Ts(1015), changes({{"max_connections", change("151", "500")},
                                               {"gone", change("1", "")}}),
                            nullptr);
  ASSERT_EQ(ev.size(), 2u);
  expectCommon(ev[0], 1015);
  EXPECT_EQ(ev[0].Type, "Database Configuration Change");
  EXPECT_EQ(ev[0].Level, "info");
  EXPECT_EQ(ev[0].Message, "MySQL Configuration Change: max_connections changed from '151' to '500'");
  EXPECT_EQ(ev[1].Message, "MySQL Configuration Change: gone changed from '1' to ''");
  EXPECT_TRUE(ev[0].Metric.empty());
  // The wire form lists every field, unset ones included with their defaults: empty group, metric
  // and meta, zero duration and score, and digest "0".
  EXPECT_EQ(api_client::ToJSON(ev[0]),
            R"({"start":1015,"uuid":")" + ev[0].UUID +
                R"(","host":77,"type":"Database Configuration Change","group":"","metric":"","duration":0,)"
                R"("level":"info","score":0,"digest":"0","message":"MySQL Configuration Change: max_connections )"
                R"(changed from '151' to '500'","meta":""})");
}

TEST(AuroraEventDetectorTest, KnownValuesOnly) {
  AuroraEventDetector d(kHost);
  // A primary seen for the first time, with an empty previous value, is not an event.
  EXPECT_TRUE(d.DetectEvent(Ts(5), changes({{"current_primary", change("", "db-1")}}), nullptr).empty());
  // current_primary and num_replicas changing in the same set give two events, each in its own
  // wording.
  Events ev = d.DetectEvent(
      Ts(6), changes({{"current_primary", change("db-1", "db-2")}, {"num_replicas", change("2", "1")}}), nullptr);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Type, "Aurora Replication");
  EXPECT_EQ(ev[0].Level, "info");
  EXPECT_EQ(ev[0].Message, "Aurora primary changed from \"db-1\" to \"db-2\"");
  EXPECT_EQ(ev[1].Message, "Aurora replica count changed from \"2\" to \"1\"");
}

TEST(RestartDetectorTest, UptimeCases) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  // Captures info-level log text so each case can check the line the detector writes alongside its
  // event.
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  struct Case {
    std::string name;
    RestartDetector::Options opts;
    VariableChange uptime;
    std::string type;  // empty: no event
    std::string message;
  } cases[] = {
      {"restart", {60, 300}, change("100000", "5"), "Database Server Restart",
       "MySQL server restarted: uptime decreased from 100000 to 5"},
      {"failover down", {60, 300}, change("100000", "5000"), "Database Server Failover",
       "MySQL server failover: uptime decreased from 100000 to 5000"},
      {"failover up", {60, 300}, change("100", "500"), "Database Server Failover",
       "MySQL server failover: uptime increased from 100 to 500"},
      {"small rise", {60, 300}, change("100", "400"), "", ""},
      {"small drop", {60, 300}, change("100", "41"), "", ""},
      {"R off", {0, 300}, change("100000", "5"), "", ""},
      {"F off", {60, 0}, change("100000", "5000"), "Database Server Restart",
       "MySQL server restarted: uptime decreased from 100000 to 5000"},
      {"first read", {60, 300}, change("", "5", 0, 1001), "", ""},
      {"no previous ts", {60, 300}, change("100000", "5", 0, 1001), "", ""},
      {"ts backwards", {60, 300}, change("100000", "5", 1002, 1001), "", ""},
      {"not a number", {60, 300}, change("x", "5"), "", ""},
      // Ten seconds between the reads widen the drop needed.
      {"long gap", {60, 300}, change("100", "31", 1000, 1010), "", ""},
  };
  // Each case gets a fresh detector and exit counter, so no state carries between rows. With
  // options {60, 300} and reads one second apart, 100000 dropping to 5 is a restart. 100000
  // dropping to 5000, or 100 rising to 500, is a failover. 100 rising to 400 or falling to 41
  // stays quiet. A first option of 0 silences 100000→5 entirely, and a second option of 0 turns
  // the 100000→5000 drop into a restart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int exits = 0;
    RestartDetector d(kHost, c.opts, [&] { ++exits; });
    // Detection time 1001 equals the current read's timestamp, which the log line reports both as
    // now and as ts(uptime).
    Events ev = d.DetectEvent(Ts(1001), changes({{"Uptime", c.uptime}}), nullptr);
    if (c.type.empty()) {
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(exits, 0);
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    expectCommon(ev[0], 1001);
    EXPECT_EQ(ev[0].Type, c.type);
    EXPECT_EQ(ev[0].Level, "warn");
    EXPECT_EQ(ev[0].Metric, "mysql.status.uptime");
    EXPECT_EQ(ev[0].Message, c.message);
    // Every event must call the exit callback exactly once; silent cases must not call it at all.
    EXPECT_EQ(exits, 1);
    // deltaNows=1 is the one-second gap between the previous read at 1000 and the current one at
    // 1001.
    EXPECT_TRUE(sink->Contains(c.message + " with deltaNows=1 for now=1001 and ts(uptime)=1001"));
  }
  // With default options and no exit callback, a set without Uptime yields no events.
  RestartDetector d(kHost, {}, nullptr);
  EXPECT_TRUE(d.DetectEvent(Ts(1), ChangeSet(), nullptr).empty());
}

TEST(RestartExitDeathTest, EndsTheProcessWithStatus31FiveSecondsLater) {
  // The threadsafe style starts the child by re-running the test binary rather than by a bare
  // fork, because the scheduled exit waits on another thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two schedules leave a single sleeper on the fake clock. After 4999 ms the child is still
  // running and prints, and the final millisecond makes it exit with status 31 and the logged
  // reason. The pause loop keeps the main thread idle, so only the scheduled exit can end the
  // child.
  EXPECT_EXIT(
      {
        clock::FakeClock clk;
        ScheduleRestartExit(clk);
        ScheduleRestartExit(clk);  // a second event schedules nothing more
        clk.WaitForSleepers(1);
        clk.Advance(std::chrono::milliseconds(4999));
        std::fprintf(stderr, "still running\n");
        clk.Advance(std::chrono::milliseconds(1));
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(31), "still running.*database server restart/failover detected; exiting");
}

TEST(ReplicationStoppedDetectorTest, StopAndStartWithAndWithoutStatements) {
  FakeChecker replica;
  // Replica status that becomes each event's Meta; the quoted value in Last_Error and the embedded
  // double quotes test masking and JSON escaping.
  replica.vars = {{"Slave_IO_Running", "No"},
                  {"Slave_IO_State", "x \"y\""},
                  {"Last_Error", "Duplicate entry 'c' for key 'uk1'"}};
  // A signal that is never fired, handed to the detector along with the checker.
  chan::Signal never;
  ReplicationStoppedDetector d(kHost, replica, never);
  // A stop counter may be named Com_slave_stop, Com_stop_slave or Com_replica_stop; any of them
  // moving alongside Slave_running makes the message name the statement.
  struct Case {
    std::string name;
    ChangeSet set;
    std::string type, message;
  } cases[] = {
      {"stop statement",
       changes({{"Slave_running", change("ON", "OFF")}, {"Com_slave_stop", change("0", "1")}}),
       "MySQL Replication Stopped", "MySQL slave has stopped because STOP SLAVE was executed"},
      {"stop statement, MariaDB counter",
       changes({{"Slave_running", change("ON", "OFF")}, {"Com_stop_slave", change("0", "1")}}),
       "MySQL Replication Stopped", "MySQL slave has stopped because STOP SLAVE was executed"},
      {"stop statement, MySQL 8 counter",
       changes({{"Slave_running", change("ON", "OFF")}, {"Com_replica_stop", change("0", "1")}}),
       "MySQL Replication Stopped", "MySQL slave has stopped because STOP SLAVE was executed"},
      {"stopped by itself", changes({{"Slave_running", change("ON", "OFF")}}), "MySQL Replication Stopped",
       "MySQL slave has stopped without STOP SLAVE command"},
      {"started by itself", changes({{"Slave_running", change("OFF", "ON")}}), "MySQL Replication Started",
       "MySQL slave has started without START SLAVE command"},
      {"start statement",
       changes({{"Slave_running", change("OFF", "ON")}, {"Com_start_slave", change("3", "4")}}),
       "MySQL Replication Started", "MySQL slave has started because START SLAVE was executed"},
      {"first read", changes({{"Slave_running", change("", "ON")}}), "", ""},
      {"gone", changes({{"Slave_running", change("ON", "")}}), "", ""},
      {"no change", changes({{"Com_slave_stop", change("0", "1")}}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replica.forced = 0;
    // Slave_running appearing (empty before), disappearing (empty now) or not changing at all
    // yields no event, even when a stop counter moves.
    Events ev = d.DetectEvent(Ts(50), c.set, nullptr);
    if (c.type.empty()) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    expectCommon(ev[0], 50);
    EXPECT_EQ(ev[0].Type, c.type);
    EXPECT_EQ(ev[0].Level, "warn");
    EXPECT_EQ(ev[0].Metric, "mysql.status.slave_running");
    EXPECT_EQ(ev[0].Message, c.message);
    // Meta comes from the checker's variables. Last_Error has no Last_Errno beside it, so its
    // quoted entry shrinks to '<secret>' and its key part is dropped, while the other columns go
    // as read.
    EXPECT_EQ(ev[0].Meta,
              R"({"slaveStatus":{"Last_Error":"Duplicate entry '<secret>'","Slave_IO_Running":"No",)"
              R"("Slave_IO_State":"x \"y\""}})");
    // Each event forces exactly one checker update.
    EXPECT_EQ(replica.forced, 1);
  }
}

// s filled up with 'b' to n bytes.
std::string sized(std::string s, size_t n) {
  // n must be at least s's length; the padding brings a value to an exact byte count for the
  // truncation boundary tested below.
  s.append(n - s.size(), 'b');
  return s;
}

// Each error column is read with the number of the errno column beside it
// (Last_SQL_Errno for Last_SQL_Error): what the number's message holds as a
// name stays, its value goes; without the number the message's quoted part
// goes whole.
TEST(ReplicaStatusMetaTest, EachErrorIsReadWithTheNumberBesideIt) {
  // Wrapped in the on-query text with 1062 beside it: the entry value and the query's literal 7
  // are masked, while key uk1 and database rpl stay.
  const std::string statement =
      "Error 'Duplicate entry '7' for key 'uk1'' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES (7)'";
  // With 1045 beside it, the IO error passes unchanged, user and host included.
  const std::string io =
      "error connecting to master 'repl@127.0.0.1:3306' - retry-time: 60  maximum-retries: 86400  message: Access "
      "denied for user 'repl'@'127.0.0.1' (using password: YES)";
  // With 1146 beside it, the row error's table name stays.
  const std::string row = "Error executing row event: 'Table 'rpl.tok' doesn't exist'";
  const nlohmann::json meta = nlohmann::json::parse(ReplicaStatusMeta({
      {"Last_Errno", "1146"},
      {"Last_Error", row},
      {"Last_IO_Errno", "1045"},
      {"Last_IO_Error", io},
      {"Last_SQL_Errno", "1062"},
      {"Last_SQL_Error", statement},
      {"Slave_SQL_Running", "No"},
  }));
  // Non-error columns and the errno columns themselves pass through as strings.
  const nlohmann::json& status = meta["slaveStatus"];
  EXPECT_EQ(status["Last_SQL_Error"],
            "Error 'Duplicate entry '<secret>' for key 'uk1'' on query. Default database: 'rpl'. Query: 'INSERT INTO t "
            "VALUES ('<secret>')'");
  EXPECT_EQ(status["Last_IO_Error"], io);
  EXPECT_EQ(status["Last_Error"], row);
  EXPECT_EQ(status["Last_Errno"], "1146");
  EXPECT_EQ(status["Slave_SQL_Running"], "No");

  // The numbers swapped, or none: no message reads as its number's.
  const nlohmann::json other = nlohmann::json::parse(ReplicaStatusMeta({
      {"Last_Errno", "1062"},
      {"Last_Error", row},
      {"Last_SQL_Error", statement},
  }))["slaveStatus"];
  // Read against 1062, the row text matches nothing of that number, so its quoted table name is
  // masked.
  EXPECT_EQ(other["Last_Error"], "Error executing row event: 'Table '<secret>' doesn't exist'");
  // With no Last_SQL_Errno, the inner message loses everything from its first quote, key included;
  // the wrapper's database name still stays and the query literal is still masked.
  EXPECT_EQ(other["Last_SQL_Error"],
            "Error 'Duplicate entry '<secret>'' on query. Default database: 'rpl'. Query: 'INSERT INTO t VALUES "
            "('<secret>')'");
}

// The other columns quote no row data (a thread's state is a stage's name,
// "User sleep", never its statement): they go as read unless a value may
// carry a secret by its words or the server may have cut it.
TEST(ReplicaStatusMetaTest, OtherColumnsGoAsReadUnlessTheyMayCarryASecret) {
  // column is the status column, value the text read, and shown what the meta must hold.
  struct Case {
    std::string column, value, shown;
  } cases[] = {
      {"Slave_SQL_Running_State", "Slave has read all relay log; waiting for more updates",
       "Slave has read all relay log; waiting for more updates"},
      {"Slave_IO_State", "Waiting for master to send event", "Waiting for master to send event"},
      {"Last_SQL_Error_Timestamp", "", ""},
      {"Master_User", "repl", "repl"},
      {"Replicate_Wild_Do_Table", "rpl.it's_%", "rpl.it's_%"},
      {"Master_Host", "x 'c'", "x 'c'"},
      {"Master_Host", sized("x 'c' ", 1022), sized("x 'c' ", 1022)},
      {"Master_Host", sized("x 'c' ", 1023), "x '<secret>'"},
      {"Until_Log_File", "x 'password'", "x '<secret>'"},
      {"Master_Host", "mysql://repl:c@db1", "mysql://repl:<secret>@db1"},
  };
  // Each case builds meta from a single column and compares it with the exact JSON dump. A value
  // of 1022 bytes stays as read, but one of 1023 bytes may have been cut and is reduced to x
  // '<secret>'. A quoted 'password' and the password part of a user:pass URL are masked at any
  // length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + ": " + c.value);
    EXPECT_EQ(ReplicaStatusMeta({{c.column, c.value}}),
              nlohmann::json({{"slaveStatus", {{c.column, c.shown}}}}).dump());
  }
}

TEST(MaxConnectionsDetectorTest, ApproachReachStayClearAgain) {
  FakeChecker vars;
  vars.vars = {{"max_connections", "100"}};
  // A threshold of 95 percent against max_connections 100, read through the checker: counts above
  // 95 approach the limit and 100 reaches it.
  MaxConnectionsDetector d(kHost, vars, 95);
  struct Step {
    std::string prev, cur;
    std::string type;  // empty: none
    std::string message;
  } steps[] = {
      {"90", "96", "Approaching Max MySQL Connections", "Threads connected (96) exceeds 95% of max connections (100)"},
      {"96", "100", "Max MySQL Connections Reached",
       "Threads connected (100) reached MySQL max connections limit (100)"},
      {"100", "99", "", ""},
      {"99", "100", "", ""},
      {"100", "80", "", ""},
      {"80", "100", "Max MySQL Connections Reached",
       "Threads connected (100) reached MySQL max connections limit (100)"},
      {"100", "90", "", ""},
      {"90", "95", "", ""},  // equal to the threshold
      {"96", "97", "", ""},  // already above it
      {"", "97", "", ""},    // first read
  };
  // The steps share one detector and run in order. After a Reached at 100, dropping to 99 and
  // returning does not fire again, but dropping to 80 and returning does. Approaching fires for
  // 90→96, but not for 90→95 (not above 95), 96→97 (already above) or a first read.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.prev + " -> " + s.cur);
    Events ev = d.DetectEvent(Ts(9), changes({{"Threads_connected", change(s.prev, s.cur)}}), nullptr);
    if (s.type.empty()) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Type, s.type);
    EXPECT_EQ(ev[0].Level, "warn");
    EXPECT_EQ(ev[0].Metric, "mysql.status.threads_connected");
    EXPECT_EQ(ev[0].Message, s.message);
  }
}

// Without max_connections, or with a value that does not parse as a number, even 200 connections
// raise nothing.
TEST(MaxConnectionsDetectorTest, NothingWithoutAKnownMaximum) {
  FakeChecker vars;
  MaxConnectionsDetector d(kHost, vars, 95);
  auto set = changes({{"Threads_connected", change("90", "200")}});
  EXPECT_TRUE(d.DetectEvent(Ts(1), set, nullptr).empty());
  vars.vars = {{"max_connections", "lots"}};
  EXPECT_TRUE(d.DetectEvent(Ts(1), set, nullptr).empty());
}

// A registry the test scripts: faults at chosen observations, episodes handed out.
class FakeRegistry : public FaultRegistry {
 public:
  // Each (throughput, concurrency) pair passed to AddObservation, in call order.
  std::vector<std::pair<double, double>> observations;
  // What AddObservation answers: whether a fault is in progress at this observation.
  bool faultNow = false;
  // Each getter hands its list out once and empties it with std::exchange, so a later call gets
  // nothing until the test refills it.
  Events unrecorded, ended;
  // Destination name of each ForwardFaults call.
  std::vector<std::string> destinations;
  bool AddObservation(double t, double c, Ts) override {
    observations.emplace_back(t, c);
    return faultNow;
  }
  Events UnrecordedFaults() override { return std::exchange(unrecorded, {}); }
  Events EndedFaults() override { return std::exchange(ended, {}); }
  // Applies the detector's decoration before queueing, so the queue receives finished events.
  // TrySend's result is ignored and true is returned.
  bool ForwardFaults(Events events, FaultQueue& out, const std::string& destination,
                     const std::function<void(api_client::Event&)>& decorate) override {
    destinations.push_back(destination);
    for (auto& e : events) {
      decorate(e);
      out.TrySend(e);
    }
    return true;
  }
};

// An episode with only start, id, category, duration and score set; the detector adds type,
// message and the rest.
api_client::Event episode(double duration, double score) {
  api_client::Event e;
  e.Start = 100;
  e.UUID = "u";
  e.Category = "stall";
  e.Duration = duration;
  e.Score = score;
  return e;
}

TEST(FaultEventDetectorTest, ThroughputConcurrencyForwardingAndEndedEvents) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  FakeRegistry reg;
  FaultQueue out(5);
  FaultEventDetector d(kHost, reg, out);
  // Questions goes in as a 'd' value and threads_running as a 'g' value; the detector turns
  // questions into a per-second rate and pairs it with threads_running.
  auto sample = [](double q, double running) {
    core::telemetry::Sample s;
    s.Add("mysql.status.questions", q, 'd');
    s.Add("mysql.status.threads_running", running, 'g');
    return s;
  };

  auto s1 = sample(100, 2);
  // The first sample has no earlier count, so it is observed with throughput 0 and nothing is
  // emitted.
  EXPECT_TRUE(d.DetectEvent(Ts(10), {}, &s1).empty());
  auto s2 = sample(160, 3);
  // 160 − 100 = 60 questions over 12 − 10 = 2 s gives a throughput of 30.
  d.DetectEvent(Ts(12), {}, &s2);  // 60 questions in 2 s
  auto s3 = sample(50, 4);         // counter reset
  // A count that falls, 160 to 50, is observed as throughput 0 rather than a negative rate.
  d.DetectEvent(Ts(13), {}, &s3);
  EXPECT_EQ(reg.observations, (std::vector<std::pair<double, double>>{{0, 2}, {30, 3}, {0, 4}}));
  // No episodes ended, so no fault count is added to the sample.
  EXPECT_FALSE(s3.Has("mysql.status.brindlewick_faults"));

  // A fault begins: its first view goes to the fault files' queue.
  reg.faultNow = true;
  reg.unrecorded = {episode(1, 7.5)};
  auto s4 = sample(50, 40);
  // A running fault's unrecorded episode goes only to the queue, under the destination "tracker",
  // and DetectEvent returns nothing for it.
  EXPECT_TRUE(d.DetectEvent(Ts(14), {}, &s4).empty());
  EXPECT_EQ(reg.destinations, std::vector<std::string>{"tracker"});
  EXPECT_TRUE(sink->Contains("fault in progress"));
  auto fwd = out.TryReceive();
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->Type, "MySQL Server Stall");
  EXPECT_EQ(fwd->Host, kHost);
  EXPECT_EQ(fwd->Metric, "mysql.status.questions");
  EXPECT_EQ(fwd->Level, "warn");
  // Duration and severity print with two decimals: 1 and 7.5 become 1.00s and 7.50.
  EXPECT_EQ(fwd->Message, "MySQL Server Stall - Duration 1.00s, Severity 7.50");

  // Two end together.
  reg.faultNow = false;
  reg.ended = {episode(3, 9.25), episode(2, 6)};
  auto s5 = sample(60, 1);
  // Ended episodes come back as returned events and keep their category; their number, 2, is added
  // to the sample as a 'c' value.
  Events ev = d.DetectEvent(Ts(17), {}, &s5);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Message, "MySQL Server Stall - Duration 3.00s, Severity 9.25");
  EXPECT_EQ(ev[0].Category, "stall");
  EXPECT_EQ(ev[1].Message, "MySQL Server Stall - Duration 2.00s, Severity 6.00");
  EXPECT_EQ(s5.Get("mysql.status.brindlewick_faults").Value, 2);
  EXPECT_EQ(s5.Get("mysql.status.brindlewick_faults").Type, 'c');
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::status::detectors
