// The size poller against the shared throwaway MariaDB: its gate, a full
// pass whose sums match information_schema read independently (tables
// named "A", "a", "it's" and one with a backquote, in ranges and one by
// one), the exclusions, a user who sees no schema, and the time limit.

#include <gtest/gtest.h>

#include <map>

#include "action/action.h"
#include "bw-mysql-metrics/collectors/table_sizes.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "chan/task.h"
#include "log/logtest/logtest.h"
#include "metricagent/metricagent.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

namespace mdb = ::bw::testing::mariadb;
using namespace std::chrono_literals;

// Both users created below get this password, and open() signs in with it for whichever user it is
// given.
constexpr char kPassword[] = "size-pw";

// The server, users and schemas are set up once for the whole suite, so every test reads the same
// tables; each test gets its own log capture.
class TableSizesMariaDBTest : public ::testing::Test {
 protected:
  // Each statement can be repeated (IF NOT EXISTS, OR REPLACE, INSERT IGNORE), because the shared
  // server may already hold these objects. "sizes" may read every schema, while "nosizes" gets no
  // privilege and so sees no schema. The tables cover three engines, the names "A" and "a", a
  // quote and a backquote. ANALYZE TABLE refreshes their statistics before expected() and the
  // poller read them.
  static void SetUpTestSuite() {
    auto s = mdb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    ASSERT_TRUE(server_->CreateUser("sizes", kPassword, {"SELECT ON *.*"}));
    ASSERT_TRUE(server_->CreateUser("nosizes", kPassword, {}));
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin) << admin.error().Text();
    for (const char* sql : {
             "CREATE DATABASE IF NOT EXISTS size_shop",
             "CREATE DATABASE IF NOT EXISTS size_two",
             "CREATE DATABASE IF NOT EXISTS size_skip",
             "CREATE TABLE IF NOT EXISTS size_shop.`A` (id INT PRIMARY KEY, v VARCHAR(200), KEY (v))",
             "CREATE TABLE IF NOT EXISTS size_shop.`a` (id INT PRIMARY KEY, v VARCHAR(200))",
             "CREATE TABLE IF NOT EXISTS size_shop.`it's` (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=MyISAM",
             "CREATE TABLE IF NOT EXISTS size_shop.`back``tick` (id INT PRIMARY KEY, v TEXT) ENGINE=MyISAM",
             "CREATE TABLE IF NOT EXISTS size_two.`A` (id INT PRIMARY KEY, v TEXT) ENGINE=Aria",
             "CREATE TABLE IF NOT EXISTS size_skip.only_here (id INT PRIMARY KEY)",
             "CREATE OR REPLACE VIEW size_two.not_a_table AS SELECT 1 AS one",
             "INSERT IGNORE INTO size_shop.`A` SELECT seq, REPEAT('x', 150) FROM seq.seq_1_to_3000",
             "INSERT IGNORE INTO size_shop.`a` SELECT seq, 'y' FROM seq.seq_1_to_10",
             "INSERT IGNORE INTO size_shop.`it's` SELECT seq, REPEAT('q', 90) FROM seq.seq_1_to_500",
             "INSERT IGNORE INTO size_shop.`back``tick` SELECT seq, REPEAT('b', 1000) FROM seq.seq_1_to_40",
             "INSERT IGNORE INTO size_two.`A` SELECT seq, REPEAT('z', 300) FROM seq.seq_1_to_70",
             "ANALYZE TABLE size_shop.`A`, size_shop.`a`, size_shop.`it's`, size_shop.`back``tick`, size_two.`A`",
         }) {
      // A failing statement stops the setup and reports both the statement and the server's error.
      auto r = mdb::Exec(admin->get(), sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().Text();
    }
  }

  // Returns null when the connection can't be opened; the pool is held to two connections, open
  // and idle.
  std::shared_ptr<sqldb::DB> open(const std::string& user) {
    sqldb::Config c;
    c.host = server_->Host();
    c.port = static_cast<unsigned>(server_->Port());
    c.user = user;
    c.password = kPassword;
    auto db = sqldb::DB::Open(c);
    if (!db) return nullptr;
    (*db)->SetMaxOpenConns(2);
    (*db)->SetMaxIdleConns(2);
    return std::move(*db);
  }

  // The five gauges of every table and schema by the same names, summed
  // from information_schema by the administrator.
  static std::map<std::string, double> expected() {
    std::map<std::string, double> want;
    auto admin = server_->ConnectAdmin();
    EXPECT_TRUE(admin);
    if (!admin) return want;
    MYSQL* m = admin->get();
    // This uses the poller's filter: base tables only, so the view is left out, and the fixed
    // exclusions plus size_skip, which the test blacklists.
    const std::string sql =
        "SELECT table_schema, table_name, data_length, index_length, data_free, table_rows FROM "
        "information_schema.TABLES WHERE table_type='BASE TABLE' AND table_schema NOT IN ('common_schema', "
        "'information_schema', 'lost+found', 'mysql', 'performance_schema', 'processlist', 'sys', 'size_skip')";
    EXPECT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m);
    MYSQL_RES* res = mysql_store_result(m);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      // A row with any NULL size is skipped, as the poller skips such tables.
      if (!r[2] || !r[3] || !r[4] || !r[5]) continue;
      const double data = std::stod(r[2]), index = std::stod(r[3]), free = std::stod(r[4]), rows = std::stod(r[5]);
      // Each row adds to its table's name and to its schema's name, each on its own. size_shop.A,
      // size_shop.a and size_two.A therefore all add into one table key, as the poller's sums do.
      // total_length is data plus index.
      for (const std::string& base : {std::string(kTableMetricPrefix) + metricagent::ObjectNameToMetricComponent(r[1]),
                                      std::string(kSchemaMetricPrefix) + metricagent::ObjectNameToMetricComponent(r[0])}) {
        want[base + ".data_length"] += data;
        want[base + ".index_length"] += index;
        want[base + ".total_length"] += data + index;
        want[base + ".data_free"] += free;
        want[base + ".row_count"] += rows;
      }
    }
    mysql_free_result(res);
    return want;
  }

  // Runs the poller over user's connection until its first sample, or
  // until it ends; none when it ended first.
  std::optional<core::telemetry::Sample> firstSample(SizeSettings settings, const std::string& user = "sizes") {
    testkit::Rig rig;
    rig.env.db = open(user);
    rig.env.queryCommentPrefix = "/*bwopts=sampleexplain*/ ";
    testkit::Ticking t;
    // When RunPeriodic returns, closing the ticks makes the next Send below fail, and that ends
    // the loop.
    t.task = chan::Go(kSizeMetricsTask, [&](const chan::Signal& stop) {
      Context ctx(rig.env, kSizeMetricsTask, clock::Real(), stop);
      TableSizes c(ctx, settings);
      RunPeriodic(c, ctx, t.ticks);
      // Its end refuses the ticks still to come.
      t.ticks.Close();
    });
    std::optional<core::telemetry::Sample> got;
    // Ticks are whole seconds starting at 1. 400 of them leave room for the listing ticks and one
    // batch per tick, even with batches of one. The loop stops at the first sample.
    for (uint32_t i = 1; i < 400 && !got; ++i) {
      // Send fails once the poller's task has closed the ticks, that is, once the poller has ended
      // before any sample.
      if (!t.ticks.Send(clock::TimePoint(std::chrono::seconds(i)))) break;
      got = rig.env.metricData.TryReceive();
    }
    t.Finish();
    // A sample written during the last accepted tick can arrive after that tick's TryReceive, so
    // the channel is read once more after the task has finished.
    if (!got) got = rig.env.metricData.TryReceive();
    return got;
  }

  // Static because SetUpTestSuite is static; it is set once there and then used by every test.
  static mdb::Server* server_;
  // Captures every log line from debug up as text; the tests match against it and print it when no
  // sample came.
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
};
mdb::Server* TableSizesMariaDBTest::server_ = nullptr;

// The expected gauges are read once. They must equal the sample both with batches of two, where
// size_shop's four tables are read in name ranges, and with batches of one, where each table is
// read by its exact name. " Size_Skip" also checks that blacklist entries are trimmed and
// lower-cased.
TEST_F(TableSizesMariaDBTest, SumsMatchInformationSchemaInRangesAndOneByOne) {
  const std::map<std::string, double> want = expected();
  for (int batch : {2, 1}) {
    SCOPED_TRACE(batch);
    auto s = firstSample({.schemaBlacklist = " Size_Skip", .maxSubbatchSize = batch});
    ASSERT_TRUE(s) << sink_->Text();
    std::map<std::string, double> got;
    for (const core::telemetry::Specimen& p : s->Points()) {
      EXPECT_EQ(p.Type, 'g') << std::string(p.Name);
      got[std::string(p.Name)] = p.Value;
    }
    EXPECT_EQ(got, want);
    // "A" and "a" (and size_two's "A") under one name; the quote and the
    // backquote scrubbed; the view and the excluded schema absent.
    EXPECT_GT(got["host.tables.a.row_count"], 3000);
    EXPECT_TRUE(got.contains("host.tables.it_s.data_length"));
    EXPECT_TRUE(got.contains("host.tables.back_tick.data_length"));
    EXPECT_TRUE(got.contains("host.dbs.size_two.row_count"));
    EXPECT_FALSE(got.contains("host.dbs.size_skip.row_count"));
    EXPECT_FALSE(got.contains("host.tables.not_a_table.row_count"));
  }
}

// The gate passes in auto mode. With the option forced and innodb_stats_on_metadata on, it fails
// with exactly one log line. With the option false, it fails without probing and without logging.
TEST_F(TableSizesMariaDBTest, GateAndTheWaysItEnds) {
  testkit::Rig rig;
  rig.env.db = open("sizes");
  rig.env.queryCommentPrefix = "/*bwopts=sampleexplain*/ ";
  chan::Signal never;
  Context ctx(rig.env, kSizeMetricsTask, clock::Real(), never);
  ASSERT_TRUE(rig.opts.tableSizes.Set("auto"));
  EXPECT_TRUE(sizeMetricsGate(ctx)) << sink_->Text();

  auto admin = server_->ConnectAdmin();
  ASSERT_TRUE(admin);
  // This is turned back off before the next step, since it is a global setting of the shared
  // server.
  ASSERT_EQ(mysql_query(admin->get(), "SET GLOBAL innodb_stats_on_metadata = ON"), 0);
  ASSERT_TRUE(rig.opts.tableSizes.Set("true"));
  // Drops the lines logged so far, so the next Take holds only the gate's line.
  sink_->Take();
  EXPECT_FALSE(sizeMetricsGate(ctx));
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{std::string(kSizeMetricsDisabled) + " " + kStatsOnMetadataOn});
  ASSERT_EQ(mysql_query(admin->get(), "SET GLOBAL innodb_stats_on_metadata = OFF"), 0);
  ASSERT_TRUE(rig.opts.tableSizes.Set("false"));
  EXPECT_FALSE(sizeMetricsGate(ctx));
  EXPECT_TRUE(sink_->Take().empty());

  // A user who sees no schema.
  EXPECT_FALSE(firstSample({}, "nosizes"));
  EXPECT_TRUE(sink_->Contains(std::string(kTableListFailed) + " " + kNoSchemas));

  // Any read is slower than a nanosecond on average.
  action::Setup(nullptr, testkit::Rig::kHost, clock::Real());
  EXPECT_FALSE(firstSample({.timeAbort = 1ns}));
  EXPECT_TRUE(sink_->Contains("Size Metrics Aborted: Poll time exceeded, lasting"));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
