// The agent's binary against a real MariaDB primary and its replica: the
// heartbeat written on the primary and read on the replica, where it is
// the replication delay; the open tables, row statistics (user statistics
// on) and mutex waits (InnoDB mutex instruments on) of the primary; and on
// the replica, which has neither, what the gates say when asked for them; the
// primary's table and schema sizes.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/aggregator/decode.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
namespace mdb = ::bw::testing::mariadb;
namespace agg = ::bw::testing::aggregator;

constexpr char kUser[] = "bw_tables_e2e";
constexpr char kPassword[] = "tables-e2e-pw";
constexpr char kReplPassword[] = "tables-repl-pw";
constexpr uint64_t kPrimaryHost = 601;
constexpr uint64_t kReplicaHost = 602;

std::optional<std::string> value(const mdb::Server& s, const std::string& sql) {
  auto c = s.ConnectAdmin();
  if (!c) return std::nullopt;
  auto v = mdb::QueryValue(c->get(), sql);
  if (!v || !*v) return std::nullopt;
  return **v;
}

// One primary and its replica for the whole binary.
class TablesAgentTest : public AgentFixture {
 protected:
  static void SetUpTestSuite() {
    mdb::Options po;
    po.extra_args = {"--log-bin=primary-bin", "--server-id=1", "--userstat=1",
                     "--performance-schema-instrument=wait/synch/mutex/innodb/%=ON"};
    auto p = mdb::Server::Start(po);
    ASSERT_TRUE(p) << p.error().Text();
    primary_ = std::move(*p).release();
    mdb::Options ro;
    ro.extra_args = {"--server-id=2", "--read-only=ON"};
    auto r = mdb::Server::Start(ro);
    ASSERT_TRUE(r) << r.error().Text();
    replica_ = std::move(*r).release();

    ASSERT_TRUE(primary_->CreateUser("repl", kReplPassword, {"REPLICATION SLAVE ON *.*"}));
    auto padmin = primary_->ConnectAdmin();
    ASSERT_TRUE(padmin);
    ASSERT_TRUE(mdb::Exec(padmin->get(), "CREATE DATABASE brindlewick"));
    ASSERT_TRUE(mdb::Exec(padmin->get(),
                          "CREATE TABLE brindlewick.heartbeat (server_id INT UNSIGNED PRIMARY KEY, "
                          "host_id BIGINT UNSIGNED NOT NULL, ts DECIMAL(20,6) NOT NULL)"));
    // The same monitoring user on both, made before replication starts.
    for (mdb::Server* s : {primary_, replica_}) {
      ASSERT_TRUE(s->CreateUser(kUser, kPassword,
                                {"PROCESS, REPLICATION CLIENT, SELECT ON *.*", "INSERT, UPDATE ON brindlewick.*"}));
    }
    auto radmin = replica_->ConnectAdmin();
    ASSERT_TRUE(radmin);
    ASSERT_TRUE(mdb::Exec(radmin->get(), "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" +
                                             std::to_string(primary_->Port()) +
                                             ", MASTER_USER='repl', MASTER_PASSWORD='" + kReplPassword +
                                             "', MASTER_USE_GTID=no"));
    ASSERT_TRUE(mdb::Exec(radmin->get(), "START SLAVE"));
  }
  static void TearDownTestSuite() {
    delete replica_;
    delete primary_;
    replica_ = primary_ = nullptr;
  }
  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_NE(replica_, nullptr);
  }

  std::vector<std::string> ArgsFor(uint64_t host, const mdb::Server& db, std::vector<std::string> more = {}) {
    // A credentials file per agent: two agents run at once.
    const std::string creds = (dir_ / ("creds-" + std::to_string(host) + ".json")).string();
    std::ofstream(creds) << DBCreds(kUser, kPassword, "127.0.0.1", db.Port()).dump();
    std::vector<std::string> args = {"-credentials-file", creds, "-log-type", "file", "-log-dir", LogDir().string()};
    args.insert(args.end(), more.begin(), more.end());
    return Args(host, args);
  }

  // The points received so far, by host, name and second.
  void drain() {
    for (const auto& d : aggregator_.TakeAll()) {
      std::string err;
      auto m = agg::DecodeBinbuf(d.bytes, &err);
      if (!m) continue;
      for (auto& p : m->points) points_[{p.host, p.name}][p.second] = p;
    }
  }
  // Waits until pred holds for the points of name from host.
  template <typename Pred>
  bool waitForPoints(uint64_t host, const std::string& name, Pred pred) {
    const auto until = SteadyClock::now() + kStartWait;
    while (SteadyClock::now() < until) {
      drain();
      if (pred(points_[{host, name}])) return true;
      aggregator_.WaitFor(1, 500ms);
    }
    return false;
  }

  static mdb::Server* primary_;
  static mdb::Server* replica_;
  std::map<std::pair<uint64_t, std::string>, std::map<uint32_t, agg::Point>> points_;
};
mdb::Server* TablesAgentTest::primary_ = nullptr;
mdb::Server* TablesAgentTest::replica_ = nullptr;

TEST_F(TablesAgentTest, HeartbeatOnThePrimaryIsTheDelayOnTheReplica) {
  // The primary's open tables are always above a cap of 1: paused at the
  // first due tick, with one event (the period is not the default).
  Child onPrimary(kAgentBinary, ArgsFor(kPrimaryHost, *primary_,
                                        {"-repl-heartbeat", "-show-open-tables", "2", "-max-open-tables", "1"}));
  Child onReplica(kAgentBinary, ArgsFor(kReplicaHost, *replica_,
                                        {"-repl-heartbeat", "-show-open-tables", "0", "-enable-row-metrics", "true",
                                         "-enable-mutex-metrics", "true"}));
  WaitForStartup();

  // The primary's row, kept current.
  const std::string rowSQL = "SELECT CONCAT(host_id, ' ', ts) FROM brindlewick.heartbeat WHERE server_id = 1";
  std::optional<std::string> first;
  const auto until = SteadyClock::now() + kStartWait;
  while (!(first = value(*primary_, rowSQL)) && SteadyClock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(first) << LogText(kPrimaryHost) << "\n=== replica\n" << LogText(kReplicaHost);
  EXPECT_THAT(*first, ::testing::StartsWith(std::to_string(kPrimaryHost) + " "));
  std::optional<std::string> later;
  while ((later = value(*primary_, rowSQL)) == first && SteadyClock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(later, first) << "the row's ts does not move";

  // The replica reports the delay from the heartbeat (its replica status
  // is not used while the heartbeat runs): it grows once the replica stops
  // applying the primary's updates.
  const std::string delay = "mysql.status.replication_delay_us";
  ASSERT_TRUE(waitForPoints(kReplicaHost, delay, [](const auto& m) { return m.size() >= 2; }))
      << LogText(kReplicaHost);
  for (const auto& [second, p] : points_[{kReplicaHost, delay}]) {
    EXPECT_EQ(p.type, 'g');
    EXPECT_LT(p.value, 3e6) << second;
  }
  ASSERT_TRUE(mdb::Exec(replica_->ConnectAdmin()->get(), "STOP SLAVE SQL_THREAD"));
  EXPECT_TRUE(waitForPoints(kReplicaHost, delay, [](const auto& m) { return m.rbegin()->second.value >= 3e6; }))
      << LogText(kReplicaHost);
  ASSERT_TRUE(mdb::Exec(replica_->ConnectAdmin()->get(), "START SLAVE SQL_THREAD"));

  // Once the replica holds the primary's current row again, the delay comes
  // back under half a second (the primary stamps whole seconds, the replica
  // reads at the half second: a row that came at once is no delay beyond
  // the time the read took to come back). It is due within 3 s on an idle
  // machine; the wait is longer so that a loaded test machine, where the
  // replica may apply a row more than half a second late, does not fail
  // it. The fault this guards against never came back.
  const std::string tsSQL = "SELECT ts FROM brindlewick.heartbeat WHERE server_id = 1";
  const std::optional<std::string> primaryTs = value(*primary_, tsSQL);
  ASSERT_TRUE(primaryTs);
  std::optional<std::string> replicaTs;
  const auto catchUpBy = SteadyClock::now() + kStartWait;
  while ((!(replicaTs = value(*replica_, tsSQL)) || std::stod(*replicaTs) < std::stod(*primaryTs)) &&
         SteadyClock::now() < catchUpBy) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(replicaTs && std::stod(*replicaTs) >= std::stod(*primaryTs)) << "the replica does not catch up";
  const auto caughtUp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const bool back = waitForPoints(kReplicaHost, delay, [&](const auto& m) {
    for (auto it = m.lower_bound(caughtUp); it != m.end(); ++it) {
      if (it->second.value < 5e5) return true;
    }
    return false;
  });
  std::string seen;
  for (auto it = points_[{kReplicaHost, delay}].lower_bound(caughtUp); it != points_[{kReplicaHost, delay}].end();
       ++it) {
    seen += " " + std::to_string(it->first) + "=" + std::to_string(it->second.value);
  }
  EXPECT_TRUE(back) << "delay after catching up at " << caughtUp << ":" << seen;

  // The primary has no other server's row: its delay stays 0.
  ASSERT_TRUE(waitForPoints(kPrimaryHost, delay, [](const auto& m) { return !m.empty(); }));
  for (const auto& [second, p] : points_[{kPrimaryHost, delay}]) EXPECT_EQ(p.value, 0) << second;

  EXPECT_THAT(LogText(kReplicaHost), ::testing::HasSubstr("Heartbeat: read-only server, disabling writes [ON/OFF]"));
  EXPECT_THAT(LogText(kReplicaHost), ::testing::HasSubstr("replication heartbeat routines started"));
  EXPECT_EQ(value(*replica_, "SELECT COUNT(*) FROM brindlewick.heartbeat WHERE server_id = 2"), "0");
  EXPECT_TRUE(EventsOfType(*server_, "Replication Heartbeat Failure").empty());

  auto stopped = WaitForEvents("MySQL Open Tables Tracking Stopped");
  ASSERT_EQ(stopped.size(), 1u) << LogText(kPrimaryHost);
  EXPECT_EQ(stopped[0].value("host", 0), kPrimaryHost);
  EXPECT_EQ(stopped[0].value("level", ""), "info");
  EXPECT_EQ(stopped[0].value("message", ""),
            "Open tables count higher than configured cap. Stopped tracking to avoid having unwanted performance "
            "impact.");
  drain();
  for (const auto& [key, bySecond] : points_) {
    EXPECT_FALSE(key.first == kPrimaryHost && key.second.starts_with("mysql.tables.")) << key.second;
  }

  // The replica's gates: open tables off, no user statistics, no mutex
  // instruments.
  const std::string replicaLog = LogText(kReplicaHost);
  EXPECT_THAT(replicaLog, ::testing::HasSubstr("SHOW OPEN TABLES is disabled"));
  EXPECT_THAT(replicaLog,
              ::testing::ContainsRegex(
                  "\\[WARN\\] pid\\[[0-9]+\\] Table row metrics requested but unavailable, enable by setting userstat=1"));
  EXPECT_THAT(replicaLog, ::testing::ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] Mutex Metrics Unavailable\n"));
  auto rowEvents = EventsOfType(*server_, "Row Metrics Unavailable");
  ASSERT_EQ(rowEvents.size(), 1u);
  EXPECT_EQ(rowEvents[0].value("host", 0), kReplicaHost);
  EXPECT_EQ(rowEvents[0].value("level", ""), "info");
  auto mutexEvents = EventsOfType(*server_, "Mutex Metrics Unavailable");
  ASSERT_EQ(mutexEvents.size(), 1u);
  EXPECT_EQ(mutexEvents[0].value("message", ""), "Try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments");

  onPrimary.Signal(SIGINT);
  onReplica.Signal(SIGINT);
  EXPECT_EQ(onPrimary.Wait().status, 0);
  EXPECT_EQ(onReplica.Wait().status, 0);
}

// The primary's open tables (a short period, so its events are not
// silent), row statistics and mutex waits reach the aggregator.
TEST_F(TablesAgentTest, OpenTablesRowsAndMutexesOfThePrimary) {
  constexpr uint64_t kHost = 603;
  auto admin = primary_->ConnectAdmin();
  ASSERT_TRUE(admin);
  for (const char* sql : {"CREATE DATABASE shop", "CREATE TABLE shop.orders_2019 (id INT PRIMARY KEY)",
                          "CREATE TABLE shop.orders_2020 (id INT PRIMARY KEY)",
                          "INSERT INTO shop.orders_2019 VALUES (1), (2), (3)", "INSERT INTO shop.orders_2020 VALUES (4)",
                          "SELECT * FROM shop.orders_2019, shop.orders_2020"}) {
    ASSERT_TRUE(mdb::Exec(admin->get(), sql)) << sql;
  }
  Child agent(kAgentBinary, ArgsFor(kHost, *primary_,
                                    {"-show-open-tables", "2", "-enable-row-metrics", "true", "-enable-mutex-metrics",
                                     "true"}));
  WaitForStartup();

  auto any = [](const auto& m) { return !m.empty(); };
  EXPECT_TRUE(waitForPoints(kHost, "mysql.tables.shop_orders_?.open.count", any)) << LogText(kHost);
  // Both tables fold into one name; the sums are the server's own.
  ASSERT_TRUE(waitForPoints(kHost, "host.tables.orders_?.rows_read", any)) << LogText(kHost);
  const auto sum = value(*primary_,
                         "SELECT SUM(ROWS_READ) FROM information_schema.TABLE_STATISTICS WHERE TABLE_NAME LIKE 'orders\\_20%'");
  ASSERT_TRUE(sum);
  const agg::Point& rows = points_[{kHost, "host.tables.orders_?.rows_read"}].begin()->second;
  EXPECT_EQ(rows.type, 'g');
  EXPECT_EQ(rows.value, std::stod(*sum));
  // Mutex waits: counts as running totals.
  drain();
  bool mutex = false;
  const auto until = SteadyClock::now() + kStartWait;
  while (!mutex && SteadyClock::now() < until) {
    drain();
    for (const auto& [key, bySecond] : points_) {
      if (key.first == kHost && key.second.rfind("mysql.mutex.innodb.", 0) == 0) {
        mutex = true;
        EXPECT_EQ(bySecond.begin()->second.type, 'd') << key.second;
      }
    }
    if (!mutex) aggregator_.WaitFor(1, 500ms);
  }
  EXPECT_TRUE(mutex) << LogText(kHost);
  EXPECT_TRUE(EventsOfType(*server_, "Row Metrics Unavailable").empty());
  EXPECT_TRUE(EventsOfType(*server_, "Mutex Metrics Unavailable").empty());

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait().status, 0);
}

// The size poller through the binary: its first pass's gauges, each the
// sum information_schema gives for the same names (tables "A" and "a" count
// under one name, each once).
TEST_F(TablesAgentTest, TableAndSchemaSizesMatchInformationSchema) {
  constexpr uint64_t kHost = 605;
  auto admin = primary_->ConnectAdmin();
  ASSERT_TRUE(admin);
  for (const char* sql : {
           "CREATE DATABASE size_end",
           "CREATE TABLE size_end.`A` (id INT PRIMARY KEY, v VARCHAR(200), KEY (v))",
           "CREATE TABLE size_end.`a` (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=MyISAM",
           "CREATE TABLE size_end.`it's` (id INT PRIMARY KEY, v TEXT) ENGINE=MyISAM",
           "CREATE TABLE size_end.`back``tick` (id INT PRIMARY KEY, v TEXT) ENGINE=Aria",
           "INSERT INTO size_end.`A` SELECT seq, REPEAT('x', 150) FROM seq.seq_1_to_2000",
           "INSERT INTO size_end.`a` SELECT seq, 'y' FROM seq.seq_1_to_30",
           "INSERT INTO size_end.`it's` SELECT seq, REPEAT('q', 500) FROM seq.seq_1_to_300",
           "INSERT INTO size_end.`back``tick` SELECT seq, REPEAT('b', 900) FROM seq.seq_1_to_40",
           "ANALYZE TABLE size_end.`A`, size_end.`a`, size_end.`it's`, size_end.`back``tick`",
       }) {
    ASSERT_TRUE(mdb::Exec(admin->get(), sql)) << sql;
  }
  // Batches of two tables: "A" and "a" bound the first.
  Child agent(kAgentBinary, ArgsFor(kHost, *primary_, {"-max-subbatch-size", "2"}));
  WaitForStartup();
  // Two seconds of the sample: every datagram of the first has arrived.
  ASSERT_TRUE(waitForPoints(kHost, "host.dbs.size_end.data_length", [](const auto& m) { return m.size() >= 2; }))
      << LogText(kHost);

  // name -> {schema.table, ...} whose sizes add up under it.
  const std::map<std::string, std::vector<std::string>> sums = {
      {"host.tables.a", {"size_end.A", "size_end.a"}},
      {"host.tables.it_s", {"size_end.it's"}},
      {"host.tables.back_tick", {"size_end.back`tick"}},
      {"host.dbs.size_end", {"size_end.A", "size_end.a", "size_end.it's", "size_end.back`tick"}},
  };
  const uint32_t second = points_[{kHost, "host.dbs.size_end.data_length"}].begin()->first;
  for (const auto& [name, tables] : sums) {
    std::map<std::string, double> want;
    for (const std::string& t : tables) {
      const auto dot = t.find('.');
      auto conn = primary_->ConnectAdmin();
      ASSERT_TRUE(conn);
      const std::string where = " FROM information_schema.TABLES WHERE CAST(table_schema AS BINARY) = " +
                                mdb::QuoteString(conn->get(), t.substr(0, dot)) +
                                " AND CAST(table_name AS BINARY) = " + mdb::QuoteString(conn->get(), t.substr(dot + 1));
      for (const char* kind : {"data_length", "index_length", "data_free", "table_rows"}) {
        auto v = value(*primary_, std::string("SELECT ") + kind + where);
        ASSERT_TRUE(v) << t << " " << kind;
        want[kind == std::string("table_rows") ? "row_count" : kind] += std::stod(*v);
      }
    }
    want["total_length"] = want["data_length"] + want["index_length"];
    for (const auto& [kind, v] : want) {
      const auto& got = points_[{kHost, name + "." + kind}];
      ASSERT_TRUE(got.contains(second)) << name << "." << kind;
      EXPECT_EQ(got.at(second).type, 'g');
      EXPECT_EQ(got.at(second).value, v) << name << "." << kind;
    }
  }
  EXPECT_THAT(LogText(kHost), ::testing::HasSubstr("getSizeMetrics will use"));

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait().status, 0);
}

}  // namespace
