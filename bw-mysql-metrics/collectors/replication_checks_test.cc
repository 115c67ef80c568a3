// The heartbeat's pure parts (table name, server_id, the delay of one tick)
// and its set-up failures, which end before any statement is sent.

#include "bw-mysql-metrics/collectors/replication_checks.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "bw-mysql-metrics/privileges.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using testkit::Rig;

TEST(HeartbeatTable, OnlyPlainDatabaseDotTableNamesAreIdentifiers) {
  const std::string longPart(65, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"brindlewick.heartbeat", "`brindlewick`.`heartbeat`"},
      {"A_1$.b", "`A_1$`.`b`"},
      {std::string(64, 'd') + ".t", "`" + std::string(64, 'd') + "`.`t`"},
      {"heartbeat", std::nullopt},
      {".t", std::nullopt},
      {"d.", std::nullopt},
      {"a.b.c", std::nullopt},
      {"d.t; DROP TABLE x", std::nullopt},
      {"d.`t`", std::nullopt},
      {"d.t-1", std::nullopt},
      {"d." + longPart, std::nullopt},
      {"caf\xc3\xa9.t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HeartbeatTableIdentifier(c.name), c.want) << c.name;
}

TEST(HeartbeatTable, ServerID) {
  EXPECT_EQ(parseServerID({"42", true}).value(), 42u);
  EXPECT_EQ(parseServerID({"4294967295", true}).value(), 4294967295u);
  EXPECT_EQ(parseServerID({"", false}).error().Text(), "missing var");
  // A run of digits too large is out of range, even with more after it.
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid syntax"},     {"-1", "invalid syntax"},          {"4294967296", "value out of range"},
      {"12x", "invalid syntax"},  {" 1", "invalid syntax"},          {"99999999999x", "value out of range"},
      {"+1", "invalid syntax"},   {"0x10", "invalid syntax"},
  };
  for (const auto& [text, why] : bad) {
    auto r = parseServerID({text, true});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), std::string("cannot parse: ") + why + ": " + text);
  }
}

TEST(HeartbeatDelay, NewestQualifyingRowOfAnotherServer) {
  struct Case {
    const char* what;
    std::vector<HeartbeatRow> rows;
    double now;
    double before;
    std::optional<uint32_t> from;
    double delay;
  } cases[] = {
      {"written on the second, read at the next half second: no delay", {{1, 7, 100.0}}, 100.5, 11, 1, 0},
      {"another agent's row stamped a few ms late: no delay", {{1, 7, 100.004}}, 100.5, 11, 1, 0},
      {"read half a second after the write plus 0.2 s", {{1, 7, 100.0}}, 100.7, 0, 1, 0.2},
      {"less than half a second old: no delay", {{1, 7, 100.0}}, 100.4, 0.3, 1, 0},
      {"a row from the future: previous delay kept", {{1, 7, 100.6}}, 100.5, 0.3, std::nullopt, 0.3},
      {"own row ignored", {{2, 7, 100.0}}, 105, 0.1, std::nullopt, 0.1},
      {"newest of two others", {{1, 7, 90.0}, {3, 8, 99.0}}, 100.5, 0, 3, 1.0},
      {"replication stopped 10 s ago", {{1, 7, 90.0}}, 100.5, 9, 1, 10.0},
      {"no rows: the delay stays", {}, 100, 4.5, std::nullopt, 4.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double delay = c.before;
    EXPECT_EQ(newestHeartbeat(c.rows, 2, c.now, delay), c.from);
    EXPECT_NEAR(delay, c.delay, 1e-9);
  }
}

// A name that is not database.table and a server_id that is missing both
// take the "not configured" path: the flag off, one event, health Warn.
TEST(HeartbeatSetUp, NotConfiguredWithoutAStatement) {
  struct Case {
    const char* table;
    std::map<std::string, std::string> vars;
    std::vector<std::string> lines;
  } cases[] = {
      {"heartbeat;DROP TABLE t",
       {{"server_id", "1"}, {"binlog_format", "ROW"}},
       {"@@binlog_format=ROW, @@server_id=1", std::string("Error querying heartbeat table: ") + kHeartbeatBadName,
        "no replication heartbeat table configured by the name heartbeat;DROP TABLE t"}},
      {"brindlewick.heartbeat", {}, {"invalid @@server_id: missing var"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
    log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
    checkin::internal::ResetForTesting();
    Rig rig;
    rig.opts.replHeartbeatTable = c.table;
    rig.variables->vars = c.vars;
    rig.env.checkers->replHeartbeat = true;
    chan::Signal stop;
    Context ctx(rig.env, kReplicationChecksTask, clock::Real(), stop);
    runReplicationChecks(ctx);

    EXPECT_EQ(sink->Take(), c.lines);
    EXPECT_FALSE(rig.env.checkers->replHeartbeat);
    auto ev = rig.env.eventQueue.TryReceive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, "Replication Heartbeat Not Configured");
    EXPECT_EQ(ev->Level, "info");
    EXPECT_EQ(ev->Message, std::string("Heartbeat table could not be reached. If you want to set it up see ") +
                               kPrivilegesDocs);
    EXPECT_EQ(ev->Host, Rig::kHost);
    EXPECT_EQ(checkin::internal::Table()[kReplicationChecksTask].Status, "Warn");
  }
}

// With the variables never read the set-up waits, and the task's stop ends
// the wait without a line or an event.
TEST(HeartbeatSetUp, WaitingForTheVariablesEndsWithTheStop) {
  Rig rig;
  rig.variables->populated = false;
  chan::Signal stop;
  stop.Fire();
  Context ctx(rig.env, kReplicationChecksTask, clock::Real(), stop);
  runReplicationChecks(ctx);
  EXPECT_FALSE(rig.env.eventQueue.TryReceive());
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
