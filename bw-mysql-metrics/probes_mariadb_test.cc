// The probes against a real MariaDB: performance_schema on (the consumers
// switched as the cases need) and off.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bw-mysql-metrics/probes.h"
#include "features/features_internal.h"
#include "log/logtest/logtest.h"
#include "sqldb/db.h"
#include "testing/mariadb/server.h"

namespace bw::bw_mysql_metrics {
namespace {

using features::ServiceState;
namespace mariadb = ::bw::testing::mariadb;

// Every user created in these tests gets this password, and open logs in with it.
constexpr char kPassword[] = "probe-pw";

// A failed open is recorded as a test failure and returns null, which each caller then asserts on.
std::unique_ptr<sqldb::DB> open(const mariadb::Server& server, const std::string& user) {
  sqldb::Config c;
  c.host = server.Host();
  c.port = static_cast<unsigned>(server.Port());
  c.user = user;
  c.password = kPassword;
  auto db = sqldb::DB::Open(c);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// Holds what the probes need: log text captured at info level, a 40-event queue, a fresh feature
// registry with the two features the probes update, and a ProbeEnv pointing at all of them.
struct Rig {
  Rig(sqldb::DB& db) : sink(std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly)),
                       scope(sink, log::LogLevel::kInfo), events(40) {
    // The registry is reset before registering so features left by another test do not clash; the
    // destructor resets it again.
    features::internal::ResetForTesting();
    metrics = features::Register("Query Metrics", "Off-host query metrics");
    samples = features::Register("Query Samples", "Query samples");
    env.db = &db;
    env.stop = &stop;
    env.events = &events;
    env.clock = &clock::Real();
    env.hostID = 3;
    // The tagged statements are sent with this prefix in front; it ends in a space so the
    // statement text stays separate.
    env.commentPrefix = "/*bwopts=sampleexplain*/ ";
    env.queryMetrics = metrics.get();
    env.querySamples = samples.get();
  }
  ~Rig() { features::internal::ResetForTesting(); }
  // Drains every queued event, so each call returns only what arrived since the previous call.
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    while (auto e = events.TryReceive()) out.push_back(e->Type);
    return out;
  }

  std::shared_ptr<log::logtest::CaptureSink> sink;
  log::logtest::SinkScope scope;
  chan::Signal stop;
  eventreporter::EventQueue events;
  std::shared_ptr<features::Feature> metrics, samples;
  ProbeEnv env;
};

// Runs sql over a separate admin connection, so changing the consumers does not depend on the
// prober's own grants.
void admin(const mariadb::Server& server, const std::string& sql) {
  auto conn = server.ConnectAdmin();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_EQ(mysql_query(conn->get(), sql.c_str()), 0) << mysql_error(conn->get());
}

TEST(ProbesMariaDB, PerformanceSchemaOn) {
  auto server = mariadb::Shared();
  ASSERT_TRUE(server) << server.error().Text();
  const mariadb::Server& s = **server;
  // UPDATE on performance_schema lets the probes' enabling statements succeed.
  ASSERT_TRUE(s.CreateUser("prober", kPassword, {"PROCESS, SELECT ON *.*", "UPDATE ON performance_schema.*"}));
  auto db = open(s, "prober");
  ASSERT_TRUE(db);
  Rig r(*db);

  auto [func, sessionVars] = schemasCheck(r.env);
  EXPECT_TRUE(func);
  EXPECT_TRUE(sessionVars);
  EXPECT_TRUE(perfSchemaEnabled(r.env));

  // MariaDB ships with the digest consumer on and the history_long one off.
  admin(s, "UPDATE performance_schema.setup_consumers SET enabled='NO' WHERE name='events_statements_history_long'");
  // Runs a statement so the digest summary has a row, which the digest probe needs before it
  // returns true.
  admin(s, "SELECT 1");
  EXPECT_TRUE(perfSchemaDigestsEnabled(r.env, false)) << r.sink->Text();
  // Without force or the fallback, history_long being off gives empty text and one Query Samples
  // Unavailable event, and the log line carries ENABLED='NO' as extra.
  EXPECT_EQ(perfSchemaSamplesEnabled(r.env, false, false, false), "");
  EXPECT_EQ(r.eventTypes(), std::vector<std::string>{"Query Samples Unavailable"});
  EXPECT_TRUE(r.sink->Contains("events_statements_history_long consumer not enabled ENABLED='NO'"))
      << r.sink->Text();

  // With force the probe turns the consumers on and then finds the table.
  admin(s, "SELECT 2");
  // Force turns the consumers on, but the rerun may still find history_long without rows, so both
  // outcomes are accepted.
  const std::string table = perfSchemaSamplesEnabled(r.env, true, false, false);
  EXPECT_TRUE(r.sink->Contains("enabled sample consumers")) << r.sink->Text();
  if (table.empty()) {
    // The table may still be empty right after enabling: the probe then says so.
    EXPECT_TRUE(r.sink->Contains("has 0 rows")) << r.sink->Text();
  } else {
    EXPECT_EQ(table, kHistoryLongTable);
    EXPECT_EQ(features::internal::Registry()["Query Samples"].state, ServiceState::kOk);
  }

  // The slow log is off by default on this server.
  EXPECT_FALSE(slowLogVariablesEnabled(r.env));
  // Earlier events were already drained, so the last event here comes from the slow-log probe.
  EXPECT_EQ(r.eventTypes().back(), "Slow Log Unavailable");
  auto file = getSlowLogSourceFile(r.env);
  // The file variable can be read even while the slow log is off.
  EXPECT_TRUE(file) << file.error().Text();
}

TEST(ProbesMariaDB, PerformanceSchemaOff) {
  mariadb::Options o;
  // A dedicated server is started because the shared one runs with performance_schema on.
  o.extra_args = {"--performance-schema=OFF"};
  auto server = mariadb::Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->CreateUser("prober", kPassword, {"PROCESS, SELECT ON *.*"}));
  auto db = open(**server, "prober");
  ASSERT_TRUE(db);
  Rig r(*db);
  auto st = perfSchemaEnabled(r.env);
  ASSERT_FALSE(st);
  // This server reports the setting as 0, and the message keeps that value as read.
  EXPECT_EQ(st.error().Text(), "PERFORMANCE_SCHEMA metrics not available: performance_schema = 0");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
