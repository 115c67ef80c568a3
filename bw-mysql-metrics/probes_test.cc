#include "bw-mysql-metrics/probes.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/features_internal.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics {
namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

constexpr errors::Sentinel kFakeNoRows{"sql: no rows in result set"};
constexpr char kPrefix[] = "/*tag*/ ";

// Answers by the statement's text (without the comment tag); a statement
// not in the table has no rows. Records every statement sent.
class FakeDB : public ProbeDB {
 public:
  std::map<std::string, Result<std::string>> answers;
  std::map<std::string, int64_t> changed;  // UPDATE -> rows changed; also applies the change
  std::map<std::string, std::map<std::string, std::string>> afterUpdate;
  std::vector<std::string> sent;

  Result<std::string> Text(std::string_view sql) override {
    const std::string key = strip(sql);
    auto it = answers.find(key);
    if (it == answers.end()) return Fail(kFakeNoRows);
    return it->second;
  }
  Result<int64_t> Int(std::string_view sql) override {
    auto t = Text(sql);
    if (!t) return Fail(t.error());
    return std::stoll(*t);
  }
  Result<int64_t> Exec(std::string_view sql) override {
    const std::string key = strip(sql);
    for (auto& [k, v] : afterUpdate[key]) answers.insert_or_assign(k, v);
    return changed.count(key) ? changed[key] : 0;
  }
  Result<std::vector<std::string>> Texts(std::string_view sql, size_t n) override {
    auto t = Text(sql);
    if (!t) return Fail(t.error());
    std::vector<std::string> out;
    std::string_view rest = *t;  // values separated by '|'
    while (out.size() < n) {
      const size_t bar = rest.find('|');
      out.emplace_back(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return out;
  }
  bool NoRows(const Error& err) const override { return err.Is(kFakeNoRows); }

 private:
  std::string strip(std::string_view sql) {
    sent.emplace_back(sql);
    std::string s(sql);
    if (s.rfind(kPrefix, 0) == 0) s.erase(0, std::strlen(kPrefix));
    return s;
  }
};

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

struct Rig {
  Rig() : sink(std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly)), scope(sink, log::LogLevel::kInfo), events(40) {
    features::internal::ResetForTesting();
    metrics = features::Register("Query Metrics", "Off-host query metrics");
    samples = features::Register("Query Samples", "Query samples");
    env.db = &db;
    env.events = &events;
    env.clock = &clock::Real();
    env.hostID = 9;
    env.commentPrefix = kPrefix;
    env.queryMetrics = metrics.get();
    env.querySamples = samples.get();
  }
  ~Rig() { features::internal::ResetForTesting(); }
  features::internal::View feature(const char* name) { return features::internal::Registry()[name]; }
  std::vector<api_client::Event> takeEvents() {
    std::vector<api_client::Event> out;
    while (auto e = events.TryReceive()) out.push_back(*e);
    return out;
  }

  std::shared_ptr<log::logtest::CaptureSink> sink;
  log::logtest::SinkScope scope;
  FakeDB db;
  eventreporter::EventQueue events;
  std::shared_ptr<features::Feature> metrics, samples;
  ProbeEnv env;
};

TEST(Probes, PerformanceSchemaOffKeepsTheValueAsRead) {
  for (const char* v : {"OFF", "off", "0"}) {
    Rig r;
    r.db.answers["SELECT @@performance_schema"] = std::string(v);
    auto st = perfSchemaEnabled(r.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string("PERFORMANCE_SCHEMA metrics not available: performance_schema = ") + v);
  }
  Rig r;
  r.db.answers["SELECT @@performance_schema"] = std::string("1");
  r.db.answers["SELECT COUNT(*) FROM performance_schema.setup_consumers"] = std::string("12");
  EXPECT_TRUE(perfSchemaEnabled(r.env));
}

TEST(Probes, DigestConsumer) {
  {
    Rig r;
    r.db.answers[kDigest] = std::string("NO");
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
    Rig r;
    r.db.answers[kDigest] = std::string("NO");
    r.db.changed[kEnableDigest] = 1;
    r.db.afterUpdate[kEnableDigest] = {{kDigest, "YES"}, {kSummary, "YES"}};
    EXPECT_TRUE(perfSchemaDigestsEnabled(r.env, true));
    EXPECT_TRUE(r.sink->Contains("enabled digest consumer"));
    EXPECT_TRUE(r.takeEvents().empty());
  }
  {
    Rig r;
    r.db.answers[kDigest] = std::string("YES");  // the summary has no rows
    EXPECT_FALSE(perfSchemaDigestsEnabled(r.env, false));
    auto ev = r.takeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Message,
              "mysql_upgrade needed? Error reading P_S.events_statements_summary_by_digest: sql: no rows in result set");
  }
}

TEST(Probes, SampleTable) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> answers;
    bool disableSampling;
    bool alt;
    std::string want;
    ServiceState state;
    int events;
    std::string message;
  } cases[] = {
      {"history_long usable", {{kLong, "YES"}, {kLongRows, "YES"}, {kCurrent, "YES"}}, false, false,
       kHistoryLongTable, ServiceState::kOk, 0, ""},
      {"consumer row missing", {}, false, true, "", ServiceState::kUnsupported, 0, ""},
      {"disabled, alternative allowed", {{kLong, "NO"}, {kCurrent, "YES"}, {kHistory, "YES"}}, false, true,
       kHistoryTable, ServiceState::kOk, 0, ""},
      {"disabled, no alternative", {{kLong, "NO"}, {kCurrent, "YES"}, {kHistory, "YES"}}, false, false, "",
       ServiceState::kSetupRequired, 1, "events_statements_history_long consumer not enabled"},
      {"both disabled", {{kLong, "NO"}, {kCurrent, "YES"}, {kHistory, "NO"}}, false, true, "",
       ServiceState::kSetupRequired, 1,
       "events_statements_history_long consumer not enabled; events_statements_history consumer not enabled"},
      {"sampling disabled", {{kLong, "YES"}}, true, false, "", ServiceState::kUninitialized, 0, ""},
  };
  for (const Case& c : cases) {
    Rig r;
    for (auto& [k, v] : c.answers) r.db.answers[k] = v;
    EXPECT_EQ(perfSchemaSamplesEnabled(r.env, false, c.disableSampling, c.alt), c.want) << c.what;
    EXPECT_EQ(r.feature("Query Samples").state, c.state) << c.what;
    auto ev = r.takeEvents();
    ASSERT_EQ(ev.size(), size_t(c.events)) << c.what;
    if (c.events) {
      EXPECT_EQ(ev[0].Type, "Query Samples Unavailable") << c.what;
      EXPECT_EQ(ev[0].Message, c.message) << c.what;
    }
    if (c.disableSampling) {
      EXPECT_TRUE(r.db.sent.empty()) << c.what;
    }
  }
  Rig r;
  for (auto& [k, v] : cases[4].answers) r.db.answers[k] = v;
  perfSchemaSamplesEnabled(r.env, false, false, true);
  EXPECT_TRUE(r.sink->Contains("ENABLED='NO'; ENABLED='NO'")) << r.sink->Text();
}

TEST(Probes, SlowLogVariables) {
  struct Case {
    const char* slowLog;
    const char* lqt;
    bool want;
    const char* level;
  } cases[] = {
      {"ON", "10.000000", true, "warn"}, {"ON", "0.000000", true, nullptr}, {"OFF", "0", false, "crit"},
      {"1", "0", true, nullptr},         {"ON", "ten", true, nullptr},
  };
  for (const Case& c : cases) {
    Rig r;
    r.db.answers["SELECT @@slow_query_log"] = std::string(c.slowLog);
    r.db.answers["SELECT @@long_query_time"] = std::string(c.lqt);
    EXPECT_EQ(slowLogVariablesEnabled(r.env), c.want) << c.slowLog << " " << c.lqt;
    auto ev = r.takeEvents();
    ASSERT_EQ(ev.size(), c.level ? 1u : 0u) << c.slowLog << " " << c.lqt;
    if (c.level) {
      EXPECT_EQ(ev[0].Type, "Slow Log Unavailable");
      EXPECT_EQ(ev[0].Level, c.level);
    }
    if (std::string(c.lqt) == "ten") {
      EXPECT_TRUE(r.sink->Contains("Error reading long query_time:not a number: \"ten\"")) << r.sink->Text();
    }
  }
}

TEST(Probes, SchemasAndTaggedStatements) {
  Rig r;
  r.db.answers["SELECT COUNT(*) FROM `mysql`.`func`"] = std::string("0");
  r.db.answers["SELECT COUNT(*) FROM `information_schema`.`SESSION_VARIABLES`"] = std::string("500");
  EXPECT_EQ(schemasCheck(r.env), std::make_pair(true, true));
  ASSERT_EQ(r.db.sent.size(), 2u);
  EXPECT_EQ(r.db.sent[0], std::string(kPrefix) + "SELECT COUNT(*) FROM `mysql`.`func`");
  Rig none;
  EXPECT_EQ(schemasCheck(none.env), std::make_pair(false, false));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
