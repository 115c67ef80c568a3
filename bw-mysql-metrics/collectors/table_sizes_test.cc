// The size poller's pure parts (exclusions, batches and their statements,
// sums, top-N, sample) and its passes over a scripted server: the sample at
// a pass's end and again every second, the rebuild and its batch size, and
// the three ways it gives up.

#include "bw-mysql-metrics/collectors/table_sizes.h"

#include <gtest/gtest.h>

#include <map>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using namespace std::chrono_literals;
using testkit::Rig;
namespace sqlfake = ::bw::testing::sqlfake;

// Entries are trimmed and lower-cased, and the empty entry between the commas is dropped. The
// result comes sorted, hence want is sorted after the additions. An empty option leaves just the
// seven fixed names.
TEST(TableSizes, BlacklistAddsTrimmedLowerCasedNames) {
  std::vector<std::string> want(std::begin(kFixedSchemaExclusions), std::end(kFixedSchemaExclusions));
  want.push_back("customers");
  want.push_back("scratch");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(parseBlacklistedSchemas(" Customers,,scratch "), want);
  EXPECT_EQ(parseBlacklistedSchemas("").size(), 7u);
  EXPECT_TRUE(schemaListSQL(3).ends_with("\n\t\t\t\tschema_name NOT IN (?,?,?)")) << schemaListSQL(3);
}

// Zero-padded names t000, t001 and so on, so their byte order is their numeric order; the batch
// bounds in the cases below rely on this.
std::vector<std::string> names(int n) {
  std::vector<std::string> t;
  for (int i = 0; i < n; ++i) t.push_back(log::Sprintf("t%03d", i));
  return t;
}

// Each case is one schema s with the given tables. A first batch has an open lower bound and a
// last batch an open upper bound, so a whole-schema batch has both open. A one-table batch keeps
// its name as its only set bound: with batches of 1 that bound is last, while the remainder of one
// in 5 by 2 keeps t004 as first.
TEST(TableSizes, Batches) {
  struct Case {
    const char* what;
    int tables;
    int n;
    tableBatchList want;
  } cases[] = {
      {"120 tables by 50: two ranges and the rest", 120, 50,
       {{"s", "", "t049", 50}, {"s", "t050", "t099", 50}, {"s", "t100", "", 20}}},
      {"100 by 50: the second bounded on both sides", 100, 50, {{"s", "", "t049", 50}, {"s", "t050", "t099", 50}}},
      {"a schema that fits is one batch", 3, 50, {{"s", "", "", 3}}},
      {"by 1: one exact batch per table", 2, 1, {{"s", "", "t000", 1}, {"s", "", "t001", 1}}},
      {"0 counts as 1", 1, 0, {{"s", "", "t000", 1}}},
      {"a remainder of one", 5, 2, {{"s", "", "t001", 2}, {"s", "t002", "t003", 2}, {"s", "t004", "", 1}}},
      {"below 0: none", 5, -1, {}},
  };
  for (const Case& c : cases) {
    tableBatchList got = getTableBatches({{"s", names(c.tables)}}, c.n);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].String(), c.want[i].String()) << c.what;
    }
  }
  // Both schemas fit within 5, so each is one open batch; the list's text joins them with blanks
  // and ends with the batch count.
  EXPECT_EQ(String(getTableBatches({{"a", {"x"}}, {"b", {"y", "z"}}}, 5)), "a[\"\"..\"\":1] b[\"\"..\"\":2] count=2");
}

// Every name goes in as a bound value, even with a quote, backquote or backslash. Each name
// appears twice: once in a plain comparison and once cast to binary, so "A" and "a" differ. A
// one-table batch matches its set bound exactly. A whole schema has no name condition. A range
// bounds table_name in bytes from both sides.
TEST(TableSizes, BatchStatementsBindEveryNameAndCompareBytes) {
  const std::string cols = kBatchColumns;
  struct Case {
    tableBatch b;
    std::string sql;
    std::vector<std::string> args;
  } cases[] = {
      {{"it's", "", "a`b", 1},
       cols + " WHERE table_name=? AND CAST(table_name AS BINARY)=CAST(? AS BINARY) AND table_schema=? AND "
              "CAST(table_schema AS BINARY)=CAST(? AS BINARY) AND table_type='BASE TABLE'",
       {"a`b", "a`b", "it's", "it's"}},
      {{"s", "x\\", "", 1},
       cols + " WHERE table_name=? AND CAST(table_name AS BINARY)=CAST(? AS BINARY) AND table_schema=? AND "
              "CAST(table_schema AS BINARY)=CAST(? AS BINARY) AND table_type='BASE TABLE'",
       {"x\\", "x\\", "s", "s"}},
      {{"s", "", "", 3},
       cols + " WHERE table_schema=? AND CAST(table_schema AS BINARY)=CAST(? AS BINARY) AND table_type='BASE TABLE'",
       {"s", "s"}},
      {{"s", "A", "a", 50},
       cols + " WHERE table_schema=? AND CAST(table_schema AS BINARY)=CAST(? AS BINARY) AND table_type='BASE TABLE'"
              " AND CAST(table_name AS BINARY)>=CAST(? AS BINARY) AND CAST(table_name AS BINARY)<=CAST(? AS BINARY)",
       {"s", "s", "A", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.b.sql(), c.sql) << c.b.String();
    EXPECT_EQ(c.b.args(), c.args) << c.b.String();
  }
  EXPECT_EQ((tableBatch{"it's", "\"q\"", "", 2}).String(), "it's[\"\\\"q\\\"\"..\"\":2]");
}

// The size is tables per second over the target. 1000/3600 truncates to 0, which getTableBatches
// reads as batches of one. 36000/3600 is 10. 1,000,000/3600 is 277, capped at 50. A maximum of 1
// gives 1.
TEST(TableSizes, RebatchSize) {
  EXPECT_EQ(rebatchSize(1000, 3600, 50), 0);  // single-table batches
  EXPECT_EQ(rebatchSize(36000, 3600, 50), 10);
  EXPECT_EQ(rebatchSize(1'000'000, 3600, 50), 50);
  EXPECT_EQ(rebatchSize(1'000'000, 3600, 1), 1);
}

TEST(TableSizes, SumsTopAndSample) {
  // A negative size and one above 2^63 (1e19) read as 0, while exactly 2^63 is kept.
  EXPECT_EQ(clampSize(-1), 0);
  EXPECT_EQ(clampSize(1e19), 0);
  EXPECT_EQ(clampSize(9223372036854775808.0), 9223372036854775808.0);

  SizeAccumulator tables;
  // The same table name in two schemas adds up under one key.
  aggregateSizeData(tables, "orders", {"orders", 100, 10, 1, 5});
  // The same key again: the sizes add up to data 300, index 30, free 3 and rows 11, and the first
  // name "orders" stays rather than "Orders".
  aggregateSizeData(tables, "orders", {"Orders", 200, 20, 2, 6});
  aggregateSizeData(tables, "big_index", {"big_index", 1, 1000, 0, 1});
  aggregateSizeData(tables, "small", {"small", 2, 2, 2, 2});
  // With n=1, big_index is kept as the largest by index, and orders as the largest by data, free
  // and rows. small leads in nothing, so it goes into "other", whose free is its 2.
  std::vector<sizeData> top = getTop(tables, 1);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name, "big_index");
  EXPECT_EQ(top[1].name, "orders");
  EXPECT_EQ(top[1].data, 300);
  EXPECT_EQ(top[1].rows, 11);
  EXPECT_EQ(top[2].name, "other");
  EXPECT_EQ(top[2].free, 2);

  // Three tables and one schema, with five gauges each, make 20; orders' total_length is data 300
  // plus index 30.
  core::telemetry::Sample s = makeSample(top, {{"shop", 1, 2, 3, 4}}, 7, core::ts::Ts(100));
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp, core::ts::Ts(100));
  EXPECT_EQ(s.GetNumMetrics(), 20u);
  EXPECT_EQ(s.Get("host.tables.orders.total_length").Value, 330);
  EXPECT_EQ(s.Get("host.tables.orders.total_length").Type, 'g');
  EXPECT_EQ(s.Get("host.tables.other.data_free").Value, 2);
  EXPECT_EQ(s.Get("host.dbs.shop.row_count").Value, 4);
  EXPECT_EQ(s.Get("host.dbs.shop.index_length").Value, 2);
}

// The batches of the default script (schema a: ta, tb, tc; b: ta) in
// batches of two.
const tableBatch kA1{"a", "", "tb", 2};
// The remainder of a is only tc, so this batch matches that name exactly; kB is all of b in one
// open batch.
const tableBatch kA2{"a", "tc", "", 1};
const tableBatch kB{"b", "", "", 1};

// A batch result row with index_length 1 and table_rows 10 fixed, so only data and free vary
// between rows.
std::vector<sqlfake::Cell> row(const char* schema, const char* table, const char* data, const char* free = "0") {
  return {schema, table, data, "1", free, "10"};
}

class TableSizesPoller : public ::testing::Test {
 protected:
  // Clears the health table so that health() reports this test's status, and points the poller at
  // the scripted server.
  void SetUp() override {
    checkin::internal::ResetForTesting();
    rig.env.db = sql.DB();
  }

  // The tagged statement of the poller.
  static std::string tagged(std::string_view statement) { return "/*test*/ " + std::string(statement); }
  static std::vector<sqldb::Value> values(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }
  static std::vector<std::vector<sqlfake::Cell>> column(const std::vector<std::string>& texts) {
    std::vector<std::vector<sqlfake::Cell>> rows;
    for (const auto& t : texts) rows.push_back({t});
    return rows;
  }

  // The schema list is bound to the default exclusions, since these settings blacklist nothing.
  sqlfake::Expectation& expectSchemas() {
    const std::vector<std::string> excluded = parseBlacklistedSchemas("");
    return sql.Expect(tagged(schemaListSQL(excluded.size())), values(excluded));
  }
  // Schemas come back in the map's key order, and each schema's table list is bound with the
  // schema twice, for its plain and binary comparisons.
  void expectLists(const std::map<std::string, std::vector<std::string>>& tables) {
    std::vector<std::string> schemas;
    for (const auto& [schema, names] : tables) schemas.push_back(schema);
    expectSchemas().Returns({"schema_name"}, column(schemas));
    for (const auto& [schema, names] : tables) {
      sql.Expect(tagged(kTableListSQL), {schema, schema}).Returns({"table_name"}, column(names));
    }
  }
  // Schema a's tables come back unsorted; kA1 and kA2 only match once the poller has sorted them
  // to ta, tb, tc.
  void expectDefaultLists() { expectLists({{"a", {"tc", "ta", "tb"}}, {"b", {"ta"}}}); }
  // The expected statement and its values come from the batch itself, so the poller must build
  // exactly this batch.
  sqlfake::Expectation& expectBatch(const tableBatch& b) { return sql.Expect(tagged(b.sql()), values(b.args())); }
  void expectBatch(const tableBatch& b, std::vector<std::vector<sqlfake::Cell>> rows) {
    expectBatch(b).Returns({"table_schema", "table_name", "data_length", "index_length", "data_free", "table_rows"},
                           std::move(rows));
  }

  // Runs the poller over the script on the ticks 1..ticks, to the end.
  void run(int ticks) {
    Rig::Ticking t;
    // A fresh TableSizes per run takes the current settings; after the task has finished, every
    // sample it wrote is drained into samples.
    t.task = chan::Go(kSizeMetricsTask, [this, &t](const chan::Signal& stop) {
      Context ctx(rig.env, kSizeMetricsTask, clock::Real(), stop);
      TableSizes c(ctx, settings);
      RunPeriodic(c, ctx, t.ticks);
    });
    for (int i = 1; i <= ticks; ++i) t.Tick(static_cast<uint32_t>(i));
    t.Finish();
    while (auto s = rig.env.metricData.TryReceive()) samples.push_back(std::move(*s));
  }
  std::string health() { return checkin::internal::Table()[kSizeMetricsTask].Status; }

  Rig rig;
  sqlfake::Script sql;
  // Batches of two split the four default tables into three batches. A one-second target makes the
  // rebuild size 4/1 = 4, which is capped back to 2.
  SizeSettings settings{.maxSubbatchSize = 2, .targetSeconds = 1, .errorLimit = 5, .timeAbort = 3s,
                        .topTableLimit = 50, .topSchemaLimit = 50};
  std::vector<core::telemetry::Sample> samples;
  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kDebug};
};

TEST_F(TableSizesPoller, PassSampleRebuildAndNextPass) {
  // Ticks 1-2 list a and b; 3-4 read a[..tb] and a[tc..], 5 reads b (the
  // pass ends); 6-7 rebuild with 4 tables / 1 s = batches of 2; 8 reads the
  // first batch of the next pass.
  expectDefaultLists();
  // tb's data_free of -5 is clamped to 0.
  expectBatch(kA1, {row("a", "ta", "100"), row("a", "tb", "50", "-5")});
  // A row with a NULL data_length is logged as having no size and is left out of the sums.
  expectBatch(kA2, {row("a", "tc", "1"), {"a", "nulls", std::nullopt, "1", "1", "1"}});
  expectBatch(kB, {row("b", "ta", "1000")});
  expectDefaultLists();
  // By tick 8 only the next pass's first batch has been read, so that tick still re-sends the
  // previous pass's sample.
  expectBatch(kA1, {row("a", "ta", "1")});
  run(8);

  EXPECT_TRUE(sink->Contains("getSizeMetrics will use 3 batches for 4 tables with maxSubbatchSize 2"));
  EXPECT_TRUE(sink->Contains("getSizeMetrics no size available for tables a[\"tc\"..\"\":1]: \"a\"/\"nulls\""));
  // Nothing before the first pass ends; then every second.
  ASSERT_EQ(samples.size(), 4u);
  // The pass ends on tick 5, and its sample goes out on ticks 5, 6, 7 and 8, each stamped with its
  // own tick.
  EXPECT_EQ(samples[0].Timestamp, core::ts::Ts(5));
  EXPECT_EQ(samples[3].Timestamp, core::ts::Ts(8));
  const core::telemetry::Sample& s = samples[0];
  EXPECT_EQ(s.Get("host.tables.ta.data_length").Value, 1100);  // a.ta + b.ta
  EXPECT_EQ(s.Get("host.tables.tb.data_free").Value, 0);       // -5 read as 0
  EXPECT_FALSE(s.Has("host.tables.nulls.data_length"));
  // a's data is 100 + 50 + 1; the nulls row adds nothing.
  EXPECT_EQ(s.Get("host.dbs.a.data_length").Value, 151);
  EXPECT_EQ(s.Get("host.dbs.b.row_count").Value, 10);
  EXPECT_EQ(samples[3].GetNumMetrics(), s.GetNumMetrics());
  EXPECT_EQ(health(), "OK");
}

TEST_F(TableSizesPoller, FailedReadsRetryTheBatchAndEndAtTheLimit) {
  // Two list ticks, then five failed reads of the same batch; the sixth
  // read tick ends the task without a statement.
  expectDefaultLists();
  // One expectation answers every retry, since a failed batch is read again on the next tick; the
  // fifth failure reaches errorLimit.
  expectBatch(kA1).Times(5).Fails(1205, "Lock wait timeout exceeded; try restarting transaction");
  run(8);
  EXPECT_EQ(sink->LinesWith("getSizeMetrics batchQuery a[\"\"..\"tb\":2] failed: Error 1205 (HY000): Lock wait "
                            "timeout exceeded")
                .size(),
            5u);
  EXPECT_TRUE(sink->Contains(kTooManyErrors));
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(health(), "OK");  // the auto mode ends OK
}

TEST_F(TableSizesPoller, ASlowFirstReadEndsThePollerWithItsEvent) {
  clock::FakeClock fake;
  action::Setup(nullptr, Rig::kHost, fake);
  expectDefaultLists();
  expectBatch(kA1).Answers([&](const sqlfake::Call&) {
    // The fake clock moves 4 s inside the first read, so the timer records 4 s, above time-abort's
    // 3 s, and the poller stops after that read.
    fake.Advance(4s);
    return sqlfake::Reply::Rows({"table_schema", "table_name", "data_length", "index_length", "data_free", "table_rows"},
                                {row("a", "ta", "1")});
  });
  // In forced mode, giving up shows as an error in the health table.
  settings.forced = true;
  run(3);
  // Restores host 0 and the real clock so that later reads are timed normally.
  action::Setup(nullptr, 0, clock::Real());
  EXPECT_EQ(sql.Calls().size(), 4u);  // schemas, two lists, one read
  EXPECT_TRUE(sink->Contains("Size Metrics Aborted: Poll time exceeded, lasting 4s. Disabling table size metrics"));
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(health(), "Error");  // forced
}

TEST_F(TableSizesPoller, AFailedFirstListOrNoTablesEndsIt) {
  // A failed schema list at the start ends the poller before any table list.
  expectSchemas().Fails(1142, "denied");
  run(1);
  EXPECT_TRUE(sink->Contains("getSizeMetrics table list failed: Error 1142 (HY000): denied"));
  EXPECT_EQ(sql.Calls().size(), 1u);

  // Clears the first run's lines, so the check below sees only what the second run on the same
  // script logs.
  sink->Take();
  expectLists({{"a", {}}, {"b", {""}}});  // an empty name counts as none
  run(2);
  EXPECT_TRUE(sink->Contains(kTableBatchesFailed));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
