/*
 * Drives the probes against a scripted fake database. Each test lists the exact statements
 * expected, in order, with their one-value answers. It then checks the return value, the queued
 * events, the feature states and the captured log. The tests cover performance_schema on and off,
 * the digest consumer with and without enabling, the sample table choice including the history
 * fallback, the slow-log variables, and the schema checks.
 */
#include "bw-mysql-metrics/probes.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/features_internal.h"
#include "log/logtest/logtest.h"
#include "sqldb/errors.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::bw_mysql_metrics {
namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

// Must equal env.commentPrefix so that tagged statements here match what the probes send.
constexpr char kPrefix[] = "/*tag*/ ";
namespace sqlfake = ::bw::testing::sqlfake;

// Copies of the probes' statement texts; a change on either side breaks the fake's matching.
const std::string kLong =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history_long'";
const std::string kLongRows = "SELECT 'YES' FROM performance_schema.events_statements_history_long LIMIT 1";
const std::string kCurrent =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_current'";
const std::string kHistory =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history'";
const std::string kDigest = "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'statements_digest'";
const std::string kSummary = "SELECT 'YES' FROM performance_schema.events_statements_summary_by_digest LIMIT 1";
const std::string kEnableDigest =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name='statements_digest'";
const std::string kPerfSchema = "SELECT @@performance_schema";
const std::string kSetupConsumers = "SELECT COUNT(*) FROM performance_schema.setup_consumers";

// The statement with the comment tag in front.
std::string tagged(const std::string& sql) { return kPrefix + sql; }

struct Rig {
  Rig()
      : sink(std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly)),
        scope(sink, log::LogLevel::kInfo),
        events(40) {
    features::internal::ResetForTesting();
    metrics = features::Register("Query Metrics", "Off-host query metrics");
    samples = features::Register("Query Samples", "Query samples");
    env.db = sql.DB().get();
    env.stop = &stop;
    env.events = &events;
    env.clock = &clock::Real();
    env.hostID = 9;
    env.commentPrefix = kPrefix;
    env.queryMetrics = metrics.get();
    env.querySamples = samples.get();
  }
  ~Rig() { features::internal::ResetForTesting(); }
  // The statement answers one row of one value (nullopt: no row).
  void answer(const std::string& statement, std::optional<std::string> value) {
    std::vector<std::vector<sqlfake::Cell>> rows;
    if (value) rows.push_back({*value});
    sql.Expect(statement).Returns({"value"}, std::move(rows));
  }
  // Returns the current state and severity of a registered feature by name.
  features::internal::View feature(const char* name) { return features::internal::Registry()[name]; }
  std::vector<api_client::Event> takeEvents() {
    std::vector<api_client::Event> out;
    while (auto e = events.TryReceive()) out.push_back(*e);
    return out;
  }

  std::shared_ptr<log::logtest::CaptureSink> sink;
  log::logtest::SinkScope scope;
  sqlfake::Script sql;
  chan::Signal stop;
  eventreporter::EventQueue events;
  std::shared_ptr<features::Feature> metrics, samples;
  ProbeEnv env;
};

TEST(Probes, PerformanceSchemaOffKeepsTheValueAsRead) {
  for (const char* v : {"OFF", "off", "0"}) {
    Rig r;
    r.answer(kPerfSchema, v);
    auto st = perfSchemaEnabled(r.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string("PERFORMANCE_SCHEMA metrics not available: performance_schema = ") + v);
  }
  Rig r;
  r.answer(kPerfSchema, "1");
  r.answer(kSetupConsumers, "12");
  EXPECT_TRUE(perfSchemaEnabled(r.env));
}

TEST(Probes, DigestConsumer) {
  {
    Rig r;
    r.answer(kDigest, "NO");
    EXPECT_FALSE(perfSchemaDigestsEnabled(r.env, false));
    auto ev = r.takeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Type, "Query Metrics Unavailable");
    EXPECT_EQ(ev[0].Level, "warn");
    EXPECT_EQ(ev[0].Message, "statements_digest consumer not enabled");
    EXPECT_EQ(r.feature("Query Metrics").state, ServiceState::kSetupRequired);
    EXPECT_EQ(r.feature("Query Metrics").severity, ServiceStateSeverity::kError);
  }
  {
    // Enabled on request, the consumer is read again.
    Rig r;
    r.answer(kDigest, "NO");
    // The rerun passes no force, so after this single UPDATE only the second consumer read and the
    // summary read are scripted.
    r.sql.Expect(kEnableDigest).Affects(1);
    r.answer(kDigest, "YES");
    r.answer(kSummary, "YES");
    EXPECT_TRUE(perfSchemaDigestsEnabled(r.env, true));
    EXPECT_TRUE(r.sink->Contains("enabled digest consumer"));
    EXPECT_TRUE(r.takeEvents().empty());
  }
  {
    Rig r;
    r.answer(kDigest, "YES");
    // An empty summary result fails the scan with no rows, giving the mysql_upgrade message.
    r.answer(kSummary, std::nullopt);
    EXPECT_FALSE(perfSchemaDigestsEnabled(r.env, false));
    auto ev = r.takeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(
        ev[0].Message,
        "mysql_upgrade needed? Error reading P_S.events_statements_summary_by_digest: sql: no rows in result set");
  }
}

TEST(Probes, SampleTable) {
  // answers: every statement the probe sends, in order, and its value
  // (nullopt: no row); all are tagged.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> answers;
    bool disableSampling;
    bool alt;
    std::string want;
    ServiceState state;
    int events;
    std::string message;
  } cases[] = {
      {"history_long usable", {{kLong, "YES"}, {kLongRows, "YES"}, {kCurrent, "YES"}}, false, false,
       kHistoryLongTable, ServiceState::kOk, 0, ""},
      {"consumer row missing", {{kLong, std::nullopt}}, false, true, "", ServiceState::kUnsupported, 0, ""},
      {"disabled, alternative allowed", {{kLong, "NO"}, {kCurrent, "YES"}, {kHistory, "YES"}}, false, true,
       kHistoryTable, ServiceState::kOk, 0, ""},
      {"disabled, no alternative", {{kLong, "NO"}}, false, false, "", ServiceState::kSetupRequired, 1,
       "events_statements_history_long consumer not enabled"},
      {"both disabled", {{kLong, "NO"}, {kCurrent, "YES"}, {kHistory, "NO"}}, false, true, "",
       ServiceState::kSetupRequired, 1,
       "events_statements_history_long consumer not enabled; events_statements_history consumer not enabled"},
      {"sampling disabled", {}, true, false, "", ServiceState::kUninitialized, 0, ""},
  };
  // Each case uses a fresh Rig, so the registry and queue start empty. That is why the
  // sampling-disabled case expects the untouched kUninitialized state.
  for (const Case& c : cases) {
    Rig r;
    for (auto& [k, v] : c.answers) r.answer(tagged(k), v);
    // force is always false here, so no enabling UPDATE is ever scripted.
    EXPECT_EQ(perfSchemaSamplesEnabled(r.env, false, c.disableSampling, c.alt), c.want) << c.what;
    EXPECT_EQ(r.feature("Query Samples").state, c.state) << c.what;
    auto ev = r.takeEvents();
    ASSERT_EQ(ev.size(), size_t(c.events)) << c.what;
    if (c.events) {
      EXPECT_EQ(ev[0].Type, "Query Samples Unavailable") << c.what;
      EXPECT_EQ(ev[0].Message, c.message) << c.what;
    }
    if (c.disableSampling) {
      // With sampling off, the probe must not send any statement.
      EXPECT_TRUE(r.sql.Calls().empty()) << c.what;
    }
  }
  // Reruns the both-disabled case to check that the log joins the two ENABLED values with "; ".
  Rig r;
  for (auto& [k, v] : cases[4].answers) r.answer(tagged(k), v);
  perfSchemaSamplesEnabled(r.env, false, false, true);
  EXPECT_TRUE(r.sink->Contains("ENABLED='NO'; ENABLED='NO'")) << r.sink->Text();
}

TEST(Probes, SlowLogVariables) {
  struct Case {
    const char* slowLog;
    const char* lqt;  // null: not read
    bool want;
    const char* level;
  } cases[] = {
      {"ON", "10.000000", true, "warn"}, {"ON", "0.000000", true, nullptr}, {"OFF", nullptr, false, "crit"},
      {"1", "0", true, nullptr},         {"ON", "ten", true, nullptr},
  };
  // For example, ON with 10.000000 returns true with a warn event, OFF returns false with a crit
  // event without reading long_query_time, and "ten" is only logged.
  for (const Case& c : cases) {
    const std::string what = std::string(c.slowLog) + " " + (c.lqt ? c.lqt : "-");
    Rig r;
    r.answer(tagged("SELECT @@slow_query_log"), c.slowLog);
    // Only the cases that reach the long_query_time read script it; the OFF case stops before it.
    if (c.lqt) r.answer(tagged("SELECT @@long_query_time"), c.lqt);
    EXPECT_EQ(slowLogVariablesEnabled(r.env), c.want) << what;
    auto ev = r.takeEvents();
    ASSERT_EQ(ev.size(), c.level ? 1u : 0u) << what;
    if (c.level) {
      EXPECT_EQ(ev[0].Type, "Slow Log Unavailable");
      EXPECT_EQ(ev[0].Level, c.level);
    }
    if (c.lqt && std::string(c.lqt) == "ten") {
      EXPECT_TRUE(r.sink->Contains("Error reading long query_time:not a number: \"ten\"")) << r.sink->Text();
    }
  }
}

TEST(Probes, SchemasAndTaggedStatements) {
  Rig r;
  // A count of 0 still makes mysql.func readable, while SESSION_VARIABLES needs a count above
  // zero.
  r.answer(tagged("SELECT COUNT(*) FROM `mysql`.`func`"), "0");
  r.answer(tagged("SELECT COUNT(*) FROM `information_schema`.`SESSION_VARIABLES`"), "500");
  EXPECT_EQ(schemasCheck(r.env), std::make_pair(true, true));
  Rig none;
  none.answer(tagged("SELECT COUNT(*) FROM `mysql`.`func`"), std::nullopt);
  // No row fails the func count and access denied fails the variables count, so the result is
  // (false, false).
  none.sql.Expect(tagged("SELECT COUNT(*) FROM `information_schema`.`SESSION_VARIABLES`"))
      .Fails(sqldb::kErSpecificAccessDenied, "Access denied");
  EXPECT_EQ(schemasCheck(none.env), std::make_pair(false, false));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
