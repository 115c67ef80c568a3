// The heartbeat's pure parts (table name, server_id, the delay from read to
// read), the reader on a scripted server and the fake clock, and the
// set-up's failures, which end before any statement is sent.

#include "bw-mysql-metrics/collectors/replication_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "bw-mysql-metrics/collectors/status.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "bw-mysql-metrics/privileges.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

namespace sqlfake = ::bw::testing::sqlfake;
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

// The first read of a reader (TTL 300 s, own server 2): which row sets the
// delay, and to what; with none the delay stays 0.
TEST(HeartbeatDelay, NewestRowOfAnotherServer) {
  struct Case {
    const char* what;
    std::vector<HeartbeatRow> rows;
    double now;
    std::optional<uint32_t> from;
    double delay;
  } cases[] = {
      {"written on the second, read at the next half second: no delay", {{1, 7, 100.0}}, 100.5, 1, 0},
      {"read a few ms after the half second", {{1, 7, 100.0}}, 100.504, 1, 0.004},
      {"another agent's row stamped a few ms late: no delay", {{1, 7, 100.004}}, 100.5, 1, 0},
      {"read half a second after the write plus 0.2 s", {{1, 7, 100.0}}, 100.7, 1, 0.2},
      {"less than half a second old: no delay", {{1, 7, 100.0}}, 100.4, 1, 0},
      {"the writer's clock 2 s ahead: stamped after now, no delay", {{1, 7, 102.0}}, 100.5, 1, 0},
      {"the read late by 0.7 s in its second: the next second's row, no delay", {{1, 7, 101.0}}, 101.2, 1, 0},
      {"the reader's clock stepped back an hour", {{1, 7, 3700.0}}, 100.5, 1, 0},
      {"own row ignored", {{2, 7, 100.0}}, 105, std::nullopt, 0},
      {"own row ignored, even the newest", {{1, 7, 90.0}, {2, 7, 100.0}}, 100.5, 1, 10.0},
      {"newest of two others", {{1, 7, 90.0}, {3, 8, 99.0}}, 100.5, 3, 1.0},
      {"newest of two others, stamped after now", {{1, 7, 99.0}, {3, 8, 101.0}}, 100.5, 3, 0},
      {"replication stopped 10 s ago", {{1, 7, 90.0}}, 100.5, 1, 10.0},
      {"as old as the TTL at the first read: not counted", {{1, 7, 100.0}}, 400.0, std::nullopt, 0},
      {"no rows", {}, 100, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeartbeatDelay d(2, 300);
    EXPECT_EQ(d.Update(c.rows, c.now), c.from);
    EXPECT_NEAR(d.Delay(), c.delay, 1e-9);
  }
}
// Whatever the clocks and the timing, a row that moved since the previous
// read sets the delay at that read, to the row's age less the half second,
// never below 0: the writer's clock ahead or far behind, also stepping
// between reads; the reader's clock stepping; the read late in its second;
// replication behind by more than the TTL. The server's own row, newer than
// any, never counts.
TEST(HeartbeatDelay, AMovedRowAlwaysSetsTheDelay) {
  const double writerClocks[] = {-3600, -400, -2, 0, 0.3, 2, 400};
  const double readerSteps[] = {-3600, -2, 0, 2, 3600};
  const double lateness[] = {0, 0.004, 0.3, 0.7, 0.999};
  const double lags[] = {0, 0.6, 3, 600};
  for (double w0 : writerClocks) {
    for (double w1 : writerClocks) {
      for (double step : readerSteps) {
        for (double late : lateness) {
          for (double lag : lags) {
            SCOPED_TRACE(::testing::Message() << "writer " << w0 << " then " << w1 << ", reader step " << step
                                              << ", late " << late << ", lag " << lag);
            HeartbeatDelay d(2, 300);
            for (int k = 0; k < 6; ++k) {
              // The read returns late in second k's half second; the
              // writer stamped its second on its own clock, and the
              // replica holds the row written lag ago.
              const double real = 1'000'000 + k + 0.5 + late;
              const double now = real + (k < 3 ? 0 : step);
              const double ts = std::floor(real - lag) + (k < 3 ? w0 : w1);
              const std::optional<uint32_t> from = d.Update({{1, 7, ts}, {2, 8, now + 5}}, now);
              if (k == 0) continue;  // nothing to tell an old row from a fresh one yet
              ASSERT_EQ(from, 1u) << "read " << k;
              ASSERT_NEAR(d.Delay(), std::max(0.0, now - ts - 0.5), 1e-6) << "read " << k;
            }
          }
        }
      }
    }
  }
}

// Replication stops: the row ages; past the TTL it no longer counts and the
// last delay is repeated, until the replica catches up, when the first read
// gives the delay again, 0 with the writer's clock 2 s ahead.
TEST(HeartbeatDelay, StoppedPastTheTTLThenCaughtUp) {
  struct Read {
    double ts;
    double now;
    std::optional<uint32_t> from;
    double delay;
  } reads[] = {
      {1000, 1010.5, 1, 10}, {1000, 1299.5, 1, 299}, {1000, 1400.5, std::nullopt, 299},
      {1000, 1401.5, std::nullopt, 299}, {1402, 1400.5, 1, 0}, {1403, 1401.5, 1, 0},
  };
  HeartbeatDelay d(2, 300);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.now);
    EXPECT_EQ(d.Update({{1, 7, r.ts}}, r.now), r.from);
    EXPECT_NEAR(d.Delay(), r.delay, 1e-9);
  }
}

// The reader on its runner over a scripted server and the fake clock: now
// is the clock's time as the read returns, not the tick's.
TEST(HeartbeatReader, NowIsWhenTheReadReturns) {
  auto at = [](double seconds) {
    return clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(
        std::chrono::duration<double>(seconds)));
  };
  const double t0 = 1'700'000'000;
  clock::FakeClock fake(at(t0 + 0.5));
  sqlfake::Script sql;
  Rig rig;
  rig.env.db = sql.DB();
  const std::string read = "/*test*/ SELECT server_id, host_id, ts FROM `brindlewick`.`heartbeat` ORDER BY server_id";
  // Each read answers the primary's row stamped ts, the clock at returned
  // as it comes back.
  auto answer = [&](double returned, const char* ts) {
    sql.Expect(read).Answers([&fake, at, returned, ts](const sqlfake::Call&) {
      fake.Set(at(returned));
      return sqlfake::Reply::Rows({"server_id", "host_id", "ts"}, {{"1", "7", ts}, {"2", "9", "1700000009.000000"}});
    });
  };
  answer(t0 + 0.5, "1699999991.000000");  // on time; the primary's row 9 s old
  answer(t0 + 2.2, "1700000002.000000");  // the pass late by 0.7 s: the row of the next second
  answer(t0 + 2.5, "1700000003.000000");  // a row written with the writer's clock 0.5 s ahead
  answer(t0 + 4.0, "1700000003.000000");   // late by 0.5 s, the next second's row not there yet

  Rig::Ticking t;
  t.task = chan::Go(kHeartbeatReaderTask, [&](const chan::Signal& stop) {
    Context ctx(rig.env, kHeartbeatReaderTask, fake, stop);
    HeartbeatReader r(ctx, "brindlewick.heartbeat", "`brindlewick`.`heartbeat`", 2);
    RunPeriodic(r, ctx, t.ticks);
  });
  const std::pair<double, double> want[] = {{t0, 9'000'000}, {t0 + 1, 0}, {t0 + 2, 0}, {t0 + 3, 500'000}};
  for (const auto& [second, delay] : want) {
    t.ticks.Send(at(second + 0.5));
    auto s = rig.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, core::ts::Ts(static_cast<uint32_t>(second)));
    EXPECT_EQ(s->Get(kReplicationDelayMetric).Value, delay) << static_cast<uint32_t>(second);
  }
  t.Finish();
  EXPECT_TRUE(sql.Unexpected().empty());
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
