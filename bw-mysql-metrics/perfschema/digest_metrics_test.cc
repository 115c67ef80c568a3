/*
 * Tests for the digest metrics poller. row() and table() build fake poll results, and Rig feeds
 * them to a DigestMetrics wired to a counting fakeProvider, a verb map, a fake clock, a log
 * capture sink and a schema mapper that prefixes "c_". The tests then read back sample points,
 * events and logged lines. Rates come from successive Rig::poll calls, so each case's later polls
 * depend on what its earlier polls primed. Other cases cover parseDigestRow on its own, BackOff's
 * running average and bwIdToVerbType.
 */
#include "bw-mysql-metrics/perfschema/digest_metrics.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api-client/records_json.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;
using Cells = std::vector<std::optional<std::string>>;

// Answers from a table; counts the questions.
class fakeProvider final : public QueryIDProvider {
 public:
  // Maps a digest to the (id, verb) answer. A digest missing here is answered with id 0 and an
  // empty verb, which the code under test treats as not yet identified.
  std::map<std::string, std::pair<uint64_t, std::string>> ids;
  // Counts every ID call per digest, answered or not, so tests can show when a lookup is skipped
  // or repeated.
  std::map<std::string, int> asked;
  void Close() override {}
  std::pair<uint64_t, std::string> ID(const std::string& digest, const chan::Signal*) override {
    ++asked[digest];
    auto it = ids.find(digest);
    return it == ids.end() ? std::make_pair(uint64_t{0}, std::string()) : it->second;
  }
};

// Two well-formed digests of different lengths. The tests also use the digest "short", which never
// reaches the provider.
const std::string kA(32, 'a');
const std::string kB(64, 'b');

// A poll row: schema, digest, last seen, then COUNT_STAR, the two divided
// times and the other 18 counters (all 0 unless given).
Cells row(std::optional<std::string> schema, std::optional<std::string> digest, std::string lastSeen, uint64_t count,
          std::string timerWait = "0.0000", std::string lockTime = "0.0000", uint64_t errors = 0,
          uint64_t rowsExamined = 0) {
  // The first seven cells are schema, digest, last seen, COUNT_STAR, the two divided times and
  // errors; the loop pads the rest with "0" up to kPollColumns.
  Cells c = {std::move(schema), std::move(digest), std::move(lastSeen), std::to_string(count), std::move(timerWait),
             std::move(lockTime), std::to_string(errors)};
  for (size_t i = c.size(); i < kPollColumns; ++i) c.push_back("0");
  // Column 10 carries rows examined, which the first rate test reads back as rows_examined.tput.
  c[10] = std::to_string(rowsExamined);
  return c;
}

// Wraps the cells in a result set of kPollColumns columns, so the cells from row() line up with
// the poll's columns.
sqldb::Rows table(std::vector<Cells> rows) {
  sqldb::ResultTable t;
  t.columns.assign(kPollColumns, "c");
  t.rows = std::move(rows);
  return sqldb::RowsOf(std::move(t));
}

struct Rig {
  // Captures text log output at info level for the Rig's lifetime; tests search it with Contains.
  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope scope{sink, log::LogLevel::kInfo};
  fakeProvider provider;
  bwIdToVerbType verbs;
  clock::FakeClock clk;
  // The 7 comes back as the event's Host, and the lambda turns schema "shop" into the point name
  // part "c_shop".
  DigestMetrics m{{&provider, &verbs, 7, 0.5, &clk, [](std::string_view s) { return "c_" + std::string(s); }}};

  // Every poll reports 2ms of query time, which shows up as rds.query_time_us 2000. ts is the tick
  // second, and rates are divided by the seconds between ticks.
  DigestMetrics::Outcome poll(uint32_t ts, std::vector<Cells> rows) {
    auto r = table(std::move(rows));
    return m.Poll(r, core::ts::Ts(ts), 2ms, clk.Now());
  }
};

// Records a test failure when the point is missing, but still returns whatever Get yields.
double point(const DigestMetrics::Outcome& o, const std::string& name) {
  EXPECT_TRUE(o.sample.Has(name)) << name;
  return o.sample.Get(name).Value;
}

TEST(ParseDigestRow, ReadsAMariaDBRowExactly) {
  // As MariaDB 10.11 sends it (TIMESTAMP(6), the divisions with four digits).
  auto rows = table({{"shop", "3d1b0e2f7f5a8c9d0e1f2a3b4c5d6e7f", "2024-05-06 07:08:09.123456", "42",
                      "18446744073709.5516", "0.0040", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
                      "13", "14", "15", "16", "17", "18446744073709551615"}});
  ASSERT_TRUE(rows.Next());
  auto r = parseDigestRow(rows);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->schema, "shop");
  EXPECT_EQ(r->digest, "3d1b0e2f7f5a8c9d0e1f2a3b4c5d6e7f");
  EXPECT_EQ(r->lastSeen, "2024-05-06 07:08:09.123456");
  // "0.0040" reads back as 4000, so the divided time columns are scaled up by a million. The
  // near-maximum time value and the uint64 maximum in the last column check that nothing
  // overflows.
  EXPECT_EQ(r->counts.v[countStar], 42u);
  EXPECT_EQ(r->counts.v[sumTimerWait], 18446744073709551600ULL);
  EXPECT_EQ(r->counts.v[sumLockTime], 4000u);
  EXPECT_EQ(r->counts.v[sumNoGoodIndexUsed], 18446744073709551615ULL);

  // A non-numeric timer wait ("x") fails the whole row.
  auto badRows = table({row("s", kA, "2024-05-06 07:08:09", 1, "x")});
  ASSERT_TRUE(badRows.Next());
  EXPECT_FALSE(parseDigestRow(badRows));
}

TEST(DigestMetrics, RatesPerQuerySchemaVerbAndTotal) {
  Rig r;
  r.provider.ids[kA] = {0x0123456789abcdefULL, "select"};
  r.provider.ids[kB] = {0xfedcba9876543210ULL, "update"};
  const std::string t0 = "2024-05-06 07:00:00";

  // The first poll primes the rates: gauges only.
  auto first = r.poll(1000, {row("shop", kA, t0, 10, "100.0000"), row("", kB, t0, 5), row("", std::nullopt, t0, 3)});
  // The first poll is complete but has no earlier counts to subtract, so it yields gauges and no
  // rates.
  EXPECT_TRUE(first.complete);
  EXPECT_FALSE(first.sample.Has("host.queries.q.0123456789abcdef.tput"));
  EXPECT_FALSE(first.sample.Has("host.totals.queries.time_us"));
  EXPECT_EQ(point(first, "agents.bw_mysql_metrics.rds.row_count"), 3);
  EXPECT_EQ(point(first, "agents.bw_mysql_metrics.rds.query_time_us"), 2000);
  EXPECT_EQ(point(first, "agents.bw_mysql_metrics.queries.tracked_count"), 2);
  // The lower bound sits one second before the newest last-seen value, 07:00:00.
  EXPECT_EQ(sqldb::FormatTime(r.m.LowerBound()), "2024-05-06 06:59:59");

  // Two seconds later; kA also appears under a second schema.
  const std::string t1 = "2024-05-06 07:00:02";
  auto o = r.poll(1002, {row("shop", kA, t1, 30, "140.0000", "2.0000", 4, 8), row("", kB, t0, 5),
                         row("other", kA, t1, 6, "0.0000"), row("", std::nullopt, t1, 7)});
  ASSERT_TRUE(o.complete);
  const std::string q = "host.queries.q.0123456789abcdef";
  EXPECT_EQ(point(o, q + ".tput"), 10 + 3);  // (30-10)/2 and the new schema's 6 over the interval
  // Time is (140-100)/2 = 20, lock time 2/2 = 1, errors 4/2 = 2 and rows examined 8/2 = 4.
  EXPECT_EQ(point(o, q + ".time_us"), 20);
  EXPECT_EQ(point(o, q + ".lock_time_us"), 1);
  EXPECT_EQ(point(o, q + ".errors.tput"), 2);
  EXPECT_EQ(point(o, q + ".errors.mysql.tput"), 2);
  EXPECT_EQ(point(o, q + ".rows_examined.tput"), 4);
  EXPECT_EQ(o.sample.Get(q + ".tput").Type, 'c');
  EXPECT_FALSE(o.sample.Has("host.queries.q.fedcba9876543210.tput")) << "unchanged: no rate";
  // Schema "shop" gives (30-10)/2 = 10 and "other" gives 6/2 = 3. kB's empty schema is unchanged,
  // so it yields no database point.
  EXPECT_EQ(point(o, "host.dbs.c_shop.tput"), 10);
  EXPECT_EQ(point(o, "host.dbs.c_other.tput"), 3);
  EXPECT_FALSE(o.sample.Has("host.dbs.c_null_database.tput"));
  EXPECT_EQ(point(o, "host.verbs.select.tput"), 13);
  EXPECT_EQ(point(o, "host.totals.queries.tput"), 13 + 2);  // the overflow row counts in the totals
  EXPECT_EQ(point(o, "host.totals.queries.time_us"), 20);
  EXPECT_FALSE(o.sample.Has("host.queries.q.0000000000000000.tput"));
  // The overflow row went from 3 to 7 statements, which is 2 per second out of a total of 15 per
  // second.
  EXPECT_EQ(o.sample.Get("agents.bw_mysql_metrics.rds.others_ratio").Value, (2.0) / 15.0);
  EXPECT_EQ(r.provider.asked[kA], 1) << "a known DIGEST costs no lookup";
  // The verb map takes kB's verb from the provider's answer even though kB produced no rate.
  EXPECT_EQ(r.verbs.get(0xfedcba9876543210ULL), "update");
}

TEST(DigestMetrics, RowsThatAreSkippedOrRecreated) {
  Rig r;
  r.provider.ids[kA] = {1, "select"};
  const std::string t = "2024-05-06 07:00:00";
  r.poll(100, {row("s", kA, t, 50), row("s", "short", t, 1), row("x", std::nullopt, t, 1), row("s", kB, t, 1)});
  EXPECT_EQ(r.provider.asked[kB], 1);
  // kA's COUNT_STAR falls from 50 to 4, which is the regression case.
  auto o = r.poll(101, {row("s", kA, t, 4, "0.0000"), row("s", "short", t, 1), row("s", kB, t, 2)});
  // A row whose count went down was made afresh: its counts are the rate.
  EXPECT_EQ(point(o, "host.queries.q.0000000000000001.tput"), 4);
  EXPECT_EQ(point(o, "host.queries.q.0000000000000001.time_us"), 1) << "counted statements without time";
  // Only kA regressed; the unchanged "short" and kB rows are still read, giving a row count of 3.
  EXPECT_EQ(point(o, "agents.bw_mysql_metrics.rds.regressions"), 1);
  EXPECT_EQ(point(o, "agents.bw_mysql_metrics.rds.row_count"), 3);
  EXPECT_TRUE(r.sink->Contains("REG: digest=" + kA));
  EXPECT_EQ(r.provider.asked[kB], 2) << "an unidentified DIGEST is asked again";
  EXPECT_EQ(r.provider.asked.count("short"), 0u);
}

// A row first counted after an earlier poll read it (its DIGEST not yet
// identified, or its cells unreadable) holds statements older than the
// interval: that poll only primes its rates, for the query, its verb, its
// schema and the totals alike, and the next one has the true rate. A row
// no earlier poll read counts all of its statements in the interval.
TEST(DigestMetrics, ARowCountedLateOnlyPrimesItsRates) {
  // 0xb shows up in point names as the sixteen hex digits 000000000000000b.
  constexpr uint64_t kID = 0xb;
  const std::string q = "host.queries.q.000000000000000b.tput";
  const std::string verb = "host.verbs.update.tput", totals = "host.totals.queries.tput";
  const std::string t = "2024-05-06 07:00:00";
  // A value in want that marks a point which must be absent.
  constexpr double kAbsent = -1;
  struct poll {
    uint32_t ts;
    bool identified;  // the provider knows kB from this poll on
    std::vector<Cells> rows;
    std::map<std::string, double> want;  // kAbsent: no such point
  };
  // A kB row whose SUM_ERRORS of "-1" cannot be parsed, so its cells are unreadable.
  auto unreadable = [&](uint64_t count) {
    Cells c = row("s", kB, t, count);
    c[6] = "-1";  // SUM_ERRORS
    return c;
  };
  struct testCase {
    std::string name;
    std::vector<poll> polls;
  };
  // Example from the first case: kB is read at 1001 while still unknown, only primes at 1002 once
  // identified, and at 1003 gives 1000003-1000001 = 2 over one second.
  const std::vector<testCase> cases = {
      {"lookup answered 0, then succeeded",
       {{1000, false, {row("s", kA, t, 1)}, {}},
        {1001, false, {row("s", kB, t, 1000000)}, {{q, kAbsent}}},
        {1002, true, {row("s", kB, t, 1000001)}, {{q, kAbsent}, {verb, kAbsent}, {"host.dbs.c_s.tput", kAbsent}, {totals, kAbsent}}},
        {1003, true, {row("s", kB, t, 1000003)}, {{q, 2}, {verb, 2}, {"host.dbs.c_s.tput", 2}, {totals, 2}}}}},
      {"new row, identified at once",
       {{1000, true, {row("s", kA, t, 1)}, {}},
        {1001, true, {row("s", kB, t, 5)}, {{q, 5}, {verb, 5}, {"host.dbs.c_s.tput", 5}}}}},
      {"lookup answered 0, the row unchanged until after it succeeded",
       {{1000, false, {row("s", kA, t, 1)}, {}},
        {1001, false, {row("s", kB, t, 700)}, {}},
        {1002, true, {row("s", kA, t, 2)}, {}},
        {1010, true, {row("s", kB, t, 710)}, {{q, kAbsent}, {totals, kAbsent}}},
        {1011, true, {row("s", kB, t, 711)}, {{q, 1}, {totals, 1}}}}},
      {"read under a second schema before its DIGEST was known",
       {{1000, false, {row("s", kA, t, 1)}, {}},
        {1001, false, {row("s", kB, t, 40), row("other", kB, t, 900)}, {}},
        {1002, true, {row("s", kB, t, 41)}, {{q, kAbsent}}},
        {1003, true, {row("other", kB, t, 903), row("new", kB, t, 4)},
         {{q, 4}, {"host.dbs.c_other.tput", kAbsent}, {"host.dbs.c_new.tput", 4}}},
        {1004, true, {row("other", kB, t, 905)}, {{q, 2}, {"host.dbs.c_other.tput", 2}}}}},
      {"unreadable cells, then readable",
       {{1000, true, {row("s", kA, t, 1)}, {}},
        {1001, true, {unreadable(300)}, {{q, kAbsent}}},
        {1002, true, {row("s", kB, t, 301)}, {{q, kAbsent}}},
        {1003, true, {row("s", kB, t, 302)}, {{q, 1}}}}},
      {"forgotten once unread for longer than the provider keeps a digest",
       {{1000, false, {row("s", kA, t, 1)}, {}},
        {1001, false, {row("s", kB, t, 50)}, {}},
        {1001 + kUncountedMemory + kUncountedSweep, false, {row("s", kA, t, 2)}, {}},
        {1002 + kUncountedMemory + kUncountedSweep, true, {row("s", kB, t, 60)}, {{q, 60}}}}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.provider.ids[kA] = {1, "select"};
    for (const poll& p : c.polls) {
      SCOPED_TRACE(p.ts);
      // After the first identified poll, the provider keeps knowing kB for the rest of the case.
      if (p.identified) r.provider.ids[kB] = {kID, "update"};
      auto o = r.poll(p.ts, p.rows);
      for (const auto& [name, value] : p.want) {
        if (value == kAbsent) {
          // Prints Get's value to show what was emitted in error.
          EXPECT_FALSE(o.sample.Has(name)) << name << " = " << o.sample.Get(name).Value;
        } else {
          EXPECT_EQ(point(o, name), value) << name;
        }
      }
    }
  }
}

TEST(DigestMetrics, AnIncompleteScanKeepsTheLowerBound) {
  Rig r;
  r.provider.ids[kA] = {1, "select"};
  r.poll(100, {row("s", kA, "2024-05-06 07:00:00", 1)});
  auto bad = row("s", kA, "2024-05-06 08:00:00", 1);
  // A COUNT_STAR of "-1" cannot be parsed. The valid row before it has a later last-seen of 07:30,
  // yet the lower bound must not move.
  bad[3] = "-1";
  auto o = r.poll(101, {row("s", kA, "2024-05-06 07:30:00", 2), bad});
  EXPECT_FALSE(o.complete);
  EXPECT_EQ(sqldb::FormatTime(r.m.LowerBound()), "2024-05-06 06:59:59");
  EXPECT_TRUE(r.sink->Contains(kScanFailed));
}

TEST(DigestMetrics, TheOverflowRowEventNeedsSixtyPollsAndAThousandStatements) {
  Rig r;
  r.provider.ids[kA] = {1, "select"};
  const std::string t = "2024-05-06 07:00:00";
  uint64_t others = 0, mine = 0;
  int firstEvent = 0;
  // Stops at the first event, or after 70 polls if none comes.
  for (int poll = 1; poll <= 70 && firstEvent == 0; ++poll) {
    others += 60;
    mine += 20;
    // Each poll adds 60 overflow statements to every 20 of kA's, so the overflow row catches 60/80
    // = 75%.
    auto o = r.poll(1000 + poll, {row("s", kA, t, mine), row("", std::nullopt, t, others)});
    if (o.event) {
      firstEvent = poll;
      EXPECT_EQ(o.event->Type, kDefaultRowEvent);
      EXPECT_EQ(o.event->Level, "warn");
      EXPECT_EQ(o.event->Host, 7u);
      // The event's Start is the tick second of the poll that raised it.
      EXPECT_EQ(o.event->Start, 1000u + poll);
      EXPECT_EQ(o.event->UUID.size(), 32u);
      EXPECT_EQ(o.event->Message,
                "Default row catching about 75% of all queries. Consider increasing value of "
                "performance_schema_digests_size.");
      // The JSON serializer writes fields in this order, with digest "0" and empty group, metric
      // and meta.
      EXPECT_EQ(api_client::ToJSON(*o.event),
                R"({"start":1061,"uuid":")" + o.event->UUID +
                    R"(","host":7,"type":"PERFORMANCE_SCHEMA configuration","group":"","metric":"","duration":0,)"
                    R"("level":"warn","score":0,"digest":"0","message":"Default row catching about 75% of all queries. )"
                    R"(Consider increasing value of performance_schema_digests_size.","meta":""})");
    }
  }
  // Poll 1 only primes the rates, so poll 61 is the sixtieth poll with rates.
  EXPECT_EQ(firstEvent, 61);
}

TEST(DigestMetrics, BackOffAboveEightHundredMillisecondsOnAverage) {
  Rig r;
  // The first ten 5s samples build up the average; the eleventh returns it in milliseconds, 5000.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.m.BackOff(5s)) << "the average warms up first";
  auto avg = r.m.BackOff(5s);
  ASSERT_TRUE(avg);
  EXPECT_NEAR(*avg, 5000, 1e-6);
  EXPECT_FALSE(r.m.BackOff(1ms)) << "reset";
}

// The first verb set for an id wins, and an unknown id reads back as "".
TEST(BwIdToVerb, KeepsTheFirstVerb) {
  bwIdToVerbType v;
  EXPECT_EQ(v.get(1), "");
  v.set(1, "select");
  v.set(1, "update");
  EXPECT_EQ(v.get(1), "select");
  EXPECT_TRUE(v.known(1));
  EXPECT_FALSE(v.known(2));
  EXPECT_EQ(v.len(), 1u);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::perfschema
