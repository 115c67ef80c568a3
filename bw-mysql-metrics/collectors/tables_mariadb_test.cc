// The open-tables, row-statistics and mutex-wait collectors against the
// shared throwaway MariaDB: their gauges from real tables, the open-tables
// task's end after a slow statement, and the gates of a user who may not
// read what they need.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bw-mysql-metrics/collectors/mutex_metrics.h"
#include "bw-mysql-metrics/collectors/open_tables.h"
#include "bw-mysql-metrics/collectors/row_metrics.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "bw-mysql-metrics/status/checkers.h"
#include "chan/task.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

namespace mdb = ::bw::testing::mariadb;
using testkit::Ticking;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 4343;
constexpr char kPassword[] = "tables-pw";

// A clock that moves on by step at every reading, so every statement the
// collector times seems to take that long.
class SteppingClock final : public clock::Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  clock::TimePoint Now() const override {
    return clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(step_ * ++readings_));
  }
  bool WaitUntil(chan::Notifier& n, clock::TimePoint deadline) const override {
    return clock::Real().WaitUntil(n, deadline);
  }

 private:
  std::chrono::nanoseconds step_;
  mutable std::atomic<int64_t> readings_{0};
};

class TablesMariaDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = mdb::Shared();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    ASSERT_TRUE(server_->CreateUser("tmon", kPassword, {"PROCESS, SELECT ON *.*"}));
    ASSERT_TRUE(server_->CreateUser("tnone", kPassword, {"USAGE ON *.*"}));
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin);
    for (const char* sql : {"CREATE DATABASE IF NOT EXISTS ot", "CREATE TABLE IF NOT EXISTS ot.Orders (id INT PRIMARY KEY)",
                            "CREATE TABLE IF NOT EXISTS ot.log_2019 (id INT PRIMARY KEY)",
                            "CREATE TABLE IF NOT EXISTS ot.log_2020 (id INT PRIMARY KEY)"}) {
      ASSERT_TRUE(mdb::Exec(admin->get(), sql)) << sql;
    }
  }
  void SetUp() override {
    checkin::internal::ResetForTesting();
    auto admin = server_->ConnectAdmin();
    ASSERT_TRUE(admin);
    admin_ = std::move(*admin);
  }

  // The agent's environment as user, with the checkers start-up builds.
  struct Agent {
    explicit Agent(const std::string& user) {
      env.opts = &opts;
      env.fw = &framework.fw;
      env.hostID = kHost;
      env.queryCommentPrefix = "/*bwopts=sampleexplain*/ ";
      sqldb::Config c;
      c.host = server_->Host();
      c.port = static_cast<unsigned>(server_->Port());
      c.user = user;
      c.password = kPassword;
      env.db = std::move(*sqldb::DB::Open(c));
      env.probes.perfSchemaAvailable = true;
      chan::Signal never;
      BuildCollectorState(env, never);
    }
    AgentOptions opts;
    testkit::DefaultFramework framework;
    AgentEnv env;
  };

  template <class C>
  static void start(Ticking& t, AgentEnv& env, const std::string& name, const clock::Clock& clk = clock::Real()) {
    t.task = chan::Go(name, [&env, &t, name, &clk](const chan::Signal& stop) {
      Context ctx(env, name, clk, stop);
      C c(ctx);
      RunPeriodic(c, ctx, t.ticks);
    });
  }

  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
  static mdb::Server* server_;
  mdb::Connection admin_;
  chan::Signal never_;
};
mdb::Server* TablesMariaDBTest::server_ = nullptr;

// The gauges of open tables; then a statement that took 1.2 s ends the
// task at the next tick, unless it ran under high alert.
TEST_F(TablesMariaDBTest, OpenTablesGaugesAndTheSlowStatement) {
  ASSERT_TRUE(mdb::Exec(admin_.get(), "SELECT * FROM ot.Orders, ot.log_2019, ot.log_2020"));
  Agent a("tmon");
  a.opts.showOpenTables = 1;  // due on every tick
  ASSERT_TRUE(a.env.checkers->mysqlStatus->Update(never_, core::ts::Ts(1), nullptr, true));

  {
    Ticking t;
    start<OpenTables>(t, a.env, kOpenTablesTask);
    t.Tick(100);
    auto s = a.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, core::ts::Ts(100));
    EXPECT_GE(s->Get("mysql.tables.ot_orders.open.count").Value, 1);
    EXPECT_EQ(s->Get("mysql.tables.ot_orders.open.count").Type, 'g');
    EXPECT_TRUE(s->Has("mysql.tables.ot_orders.open.used"));
    EXPECT_TRUE(s->Has("mysql.tables.ot_orders.open.locked"));
    // The two numbered tables share one key.
    EXPECT_GE(s->Get("mysql.tables.ot_log_?.open.count").Value, 2);
  }

  for (bool highAlert : {false, true}) {
    SCOPED_TRACE(highAlert);
    sink_->Take();
    a.env.faultHighAlert->Set(highAlert);
    SteppingClock slow(1200ms);
    Ticking t;
    start<OpenTables>(t, a.env, kOpenTablesTask, slow);
    t.Tick(200);
    ASSERT_TRUE(a.env.metricData.Receive());
    t.Tick(201);
    if (highAlert) {
      ASSERT_TRUE(a.env.metricData.Receive());  // forgiven: it runs again
      continue;
    }
    t.task.Join();
    EXPECT_EQ(sink_->Take(), std::vector<std::string>{"disabling SHOW OPEN TABLES: runtime = 1.2"});
    EXPECT_EQ(checkin::internal::Table()[kOpenTablesTask].Status, "Warn");
  }
}

// With user statistics on: the gate opens, one read, its values sent again
// on the ticks after it. A user who sees no table has none: the gate stays
// shut ("true" says so), and the collector reports the empty read once.
TEST_F(TablesMariaDBTest, RowStatistics) {
  ASSERT_TRUE(mdb::Exec(admin_.get(), "SET GLOBAL userstat = 1"));
  ASSERT_TRUE(mdb::Exec(admin_.get(), "INSERT IGNORE INTO ot.log_2019 VALUES (1), (2)"));
  ASSERT_TRUE(mdb::Exec(admin_.get(), "INSERT IGNORE INTO ot.log_2020 VALUES (1)"));
  ASSERT_TRUE(mdb::Exec(admin_.get(), "SELECT * FROM ot.log_2019, ot.log_2020"));
  auto read = [&](const char* table) {
    auto v = mdb::QueryValue(admin_.get(),
                             std::string("SELECT ROWS_READ FROM information_schema.TABLE_STATISTICS WHERE TABLE_SCHEMA='ot' AND TABLE_NAME='") +
                                 table + "'");
    return v && *v ? std::stod(**v) : -1.0;
  };

  Agent a("tmon");
  ASSERT_TRUE(a.opts.rowMetrics.Set("auto"));
  {
    Context gate(a.env, kRowMetricsTask, clock::Real(), never_);
    EXPECT_TRUE(rowMetricsGate(gate));
  }
  const double expected = read("log_2019") + read("log_2020");
  Ticking t;
  start<RowMetrics>(t, a.env, kRowMetricsTask);
  t.Tick(100);
  auto s1 = a.env.metricData.Receive();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Get("host.tables.log_?.rows_read").Value, expected);
  EXPECT_EQ(s1->Get("host.tables.log_?.rows_read").Type, 'g');
  EXPECT_TRUE(s1->Has("host.tables.log_?.rows_changed"));
  EXPECT_TRUE(s1->Has("host.tables.log_?.rows_changed_x_idx"));
  // Reads in between are not asked of the server: the same values again.
  ASSERT_TRUE(mdb::Exec(admin_.get(), "SELECT * FROM ot.log_2019"));
  t.Tick(101);
  auto s2 = a.env.metricData.Receive();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->Timestamp, core::ts::Ts(101));
  EXPECT_EQ(s2->Get("host.tables.log_?.rows_read").Value, expected);
  EXPECT_EQ(s2->GetNumMetrics(), s1->GetNumMetrics());
  t.Finish();

  Agent none("tnone");
  ASSERT_TRUE(none.opts.rowMetrics.Set("true"));
  sink_->Take();
  {
    Context gate(none.env, kRowMetricsTask, clock::Real(), never_);
    EXPECT_FALSE(rowMetricsGate(gate));
  }
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{kRowMetricsUnavailable});
  auto ev = none.env.eventQueue.TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Row Metrics Unavailable");
  {
    Ticking e;
    start<RowMetrics>(e, none.env, kRowMetricsTask);
    for (uint32_t second = 100; second < 105; ++second) e.Tick(second);
  }
  EXPECT_FALSE(none.env.metricData.TryReceive());
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"getRowMetrics: no table row stats found"});
  ASSERT_TRUE(mdb::Exec(admin_.get(), "SET GLOBAL userstat = 0"));
}

// Mutex instruments on: counts (and waits) of InnoDB mutexes; a user
// without performance_schema gets the gate's warning and event with
// "true", nothing with "auto".
TEST_F(TablesMariaDBTest, MutexWaits) {
  ASSERT_TRUE(mdb::Exec(admin_.get(),
                        "UPDATE performance_schema.setup_instruments SET ENABLED='YES', TIMED='YES' "
                        "WHERE NAME LIKE 'wait/synch/mutex/innodb/%'"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(mdb::Exec(admin_.get(), "INSERT INTO ot.Orders VALUES (" + std::to_string(1000 + i) +
                                            ") ON DUPLICATE KEY UPDATE id = id"));
  }
  Agent a("tmon");
  {
    Context gate(a.env, kMutexMetricsTask, clock::Real(), never_);
    EXPECT_TRUE(mutexMetricsGate(gate));
  }
  {
    Ticking t;
    start<MutexMetrics>(t, a.env, kMutexMetricsTask);
    t.Tick(100);
    auto s = a.env.metricData.Receive();
    ASSERT_TRUE(s);
    EXPECT_GT(s->GetNumMetrics(), 0u);
    bool counted = false;
    for (const auto& o : s->GetObservations()) {
      EXPECT_EQ(o.Name.rfind("mysql.mutex.innodb.", 0), 0u) << o.Name;
      if (o.Name.size() > 6 && o.Name.compare(o.Name.size() - 6, 6, ".count") == 0 && o.Value > 0) counted = true;
    }
    EXPECT_TRUE(counted);
    t.Tick(101);  // nothing until the 60th tick
  }
  EXPECT_FALSE(a.env.metricData.TryReceive());

  for (const char* choice : {"auto", "true"}) {
    SCOPED_TRACE(choice);
    Agent none("tnone");
    ASSERT_TRUE(none.opts.mutexMetrics.Set(choice));
    sink_->Take();
    Context gate(none.env, kMutexMetricsTask, clock::Real(), never_);
    EXPECT_FALSE(mutexMetricsGate(gate));
    const bool told = std::string(choice) == "true";
    EXPECT_EQ(sink_->Take().size(), told ? 1u : 0u);
    EXPECT_EQ(none.env.eventQueue.TryReceive().has_value(), told);
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
