/*
 * Unit tests for the agent's option table and the start-up decisions built on it. Fixture binds
 * every option to one AgentOptions, so tests read parsed values from opts and flag metadata from
 * the flag set. Other tests call DecideOffHost, ApplySamplingSwitch, RegisterAgentFeatures and
 * isBoolTrue directly, and clear the global feature registry around each case.
 */
#include "bw-mysql-metrics/agent_options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "features/features_internal.h"

namespace bw::bw_mysql_metrics {
namespace {

using features::ServiceState;

// Each Fixture is a fresh config, so a test that parses more than once builds a new one each time
// and no earlier value or error carries over.
struct Fixture {
  Fixture() : cfg(AgentTemplate()) {
    cfg.Init();
    // The empty environment keeps variables of the machine running the tests out of option values,
    // and the no-op exit below keeps a fatal or help path from ending the test binary.
    cfg.SetEnviron({});
    cfg.SetOutput(out);
    cfg.SetExitFunc([](int) {});
    RegisterOptions(cfg, opts);
  }
  // Looks a flag up by name; a missing name records a failure and returns a shared
  // default-constructed Flag, so the caller's later checks compare against empty fields instead of
  // dereferencing null.
  const config::Flag& flag(const std::string& name) {
    const config::Flag* f = cfg.FlagSet->Lookup(name);
    EXPECT_NE(f, nullptr) << name;
    static const config::Flag none;
    return f ? *f : none;
  }
  // Members are built in declaration order, so out and opts exist before cfg is constructed and
  // are destroyed after it, which matters because cfg is handed both.
  std::ostringstream out;
  AgentOptions opts;
  config::Config cfg;
};

// Each default is the flag's default as text; durations read like "5m0s" and "1h0m0s". A null help
// skips the usage check for that flag.
TEST(AgentOptions, DefaultsAndHelpTexts) {
  Fixture f;
  struct Case {
    const char* name;
    const char* def;
    const char* help;
  } cases[] = {
      {"ps-sleep-time", "5m0s", "The time to sleep if the PERFORMANCE_SCHEMA query times are long"},
      {"ps-others-tolerance", "0.5",
       "Max fraction of 'unknown' queries in PERFORMANCE_SCHEMA that doesn't trigger an event"},
      {"repl-heartbeat-table", "brindlewick.heartbeat", "The database.table to measure replication delay"},
      {"show-variables", "15", "How frequently to capture SHOW VARIABLES"},
      {"show-innodb-status", "60", "How frequently to capture SHOW INNODB STATUS"},
      {"show-open-tables", "300", "How frequently to SHOW OPEN TABLES"},
      {"enable-explains", "true", "Enable EXPLAINs of sample queries"},
      {"slow-log-source", "disabled", nullptr},
      {"enable-cloudwatch", "auto", "Enable AWS CloudWatch metrics for RDS hosts"},
      {"enable-row-metrics", "false",
       "Enables reading row access metrics from Information_schema.TABLE_STATISTICS"},
      {"tgt-size-metrics-interval", "1h0m0s", nullptr},
      {"time-abort", "3s", "Maximum time for retrieval of size metrics before aborting"},
      {"restart-min-uptime-decrease", "60", nullptr},
      {"disable-pileup-detector", "true", "Disable pile-up fault detector"},
      {"processlist-query", "auto", nullptr},
      {"enable-plist-lock-detector", "v2", nullptr},
      {"long-running-event-threshold", "0s", nullptr},
      {"cloud-tags-interval", "30m0s", "Synchronization time interval before triggering another tag fetching"},
      {"tags-sync-mode", "merge",
       "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided "
       "set"},
      {"optimization", "", "DEPRECATED"},
      {"index-time-abort", "0s", "DEPRECATED"},
      {"show-processlist", "0", "DEPRECATED"},
  };
  for (const Case& c : cases) {
    const config::Flag& fl = f.flag(c.name);
    EXPECT_EQ(fl.def_value, c.def) << c.name;
    if (c.help) {
      EXPECT_EQ(fl.usage, c.help) << c.name;
    }
  }
}

// Counts every flag except the six the framework adds (config-file, parameter-store-prefix,
// version, help, h, help-json), which must leave exactly 50 agent options.
TEST(AgentOptions, FiftyOptionsEighteenHidden) {
  Fixture f;
  std::vector<std::string> names;
  f.cfg.FlagSet->VisitAll([&](const config::Flag& fl) { names.push_back(fl.name); });
  int ours = 0;
  for (const std::string& n : names) {
    if (n != "config-file" && n != "parameter-store-prefix" && n != "version" && n != "help" && n != "h" &&
        n != "help-json") {
      ++ours;
    }
  }
  EXPECT_EQ(ours, 50);
  EXPECT_EQ(HiddenOptions().size(), 18u);
  const std::string usage = f.cfg.UsageText(false);
  // Each of the 18 hidden names must be absent in its "-name=" form, while the visible
  // tags-sync-mode must appear, so the absence checks cannot pass on an empty text.
  for (const std::string& hidden : HiddenOptions()) {
    EXPECT_EQ(usage.find("-" + hidden + "="), std::string::npos) << hidden;
  }
  EXPECT_NE(usage.find("-tags-sync-mode="), std::string::npos);
}

TEST(AgentOptions, ChoicesDeprecatedAndChecks) {
  {
    Fixture f;
    // A deprecated option still parses, and enable-row-metrics takes "auto" although its default
    // is "false", so it is read as a choice.
    EXPECT_TRUE(f.cfg.Parse({"-slow-log-source", "disabled", "-optimization", "x", "-enable-row-metrics", "auto"}));
    EXPECT_EQ(f.opts.slowLogSource.Choice(), "disabled");
    EXPECT_EQ(f.opts.rowMetrics.Choice(), "auto");
  }
  {
    Fixture f;
    auto st = f.cfg.Parse({"-enable-cloudwatch", "maybe"});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("value not allowed"), std::string::npos) << st.error().Text();
  }
  {
    Fixture f;
    auto st = f.cfg.Parse({"-max-db-conns", "0"});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("must be at least 1"), std::string::npos) << st.error().Text();
  }
}

// Off-host follows from the capture source: neither performance_schema nor a slow-log source gives
// on-host (false), exactly one gives off-host, and both, e.g. {true, "aws"}, is an error with a
// fixed message.
TEST(AgentOptions, OffHostDecision) {
  struct Case {
    bool ps;
    const char* slowLog;
    bool wantError;
    bool want;
  } cases[] = {
      {false, "disabled", false, false}, {true, "disabled", false, true}, {false, "local", false, true},
      {false, "aws", false, true},       {true, "aws", true, false},      {true, "local", true, false},
  };
  for (const Case& c : cases) {
    auto got = DecideOffHost(c.ps, c.slowLog);
    ASSERT_EQ(!got, c.wantError) << c.ps << " " << c.slowLog;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "Off-host mode: both PS and Slow-log enabled");
    } else {
      EXPECT_EQ(*got, c.want) << c.ps << " " << c.slowLog;
    }
  }
}

// Query metrics and CloudWatch start initializing only off-host, and socket details only on-host.
// CloudWatch is disabled off-host when set to "false", and disabling sampling disables explain
// samples.
TEST(AgentOptions, FeatureInitialStates) {
  struct Case {
    const char* what;
    bool offHost;
    const char* cloudWatch;
    bool disableSampling;
    ServiceState queryMetrics, explain, socket, cloud;
  } cases[] = {
      {"on-host defaults", false, "auto", false, ServiceState::kDisabled, ServiceState::kInitializing,
       ServiceState::kInitializing, ServiceState::kUnsupported},
      {"off-host defaults", true, "auto", false, ServiceState::kInitializing, ServiceState::kInitializing,
       ServiceState::kDisabled, ServiceState::kInitializing},
      {"cloudwatch true on-host", false, "true", false, ServiceState::kDisabled, ServiceState::kInitializing,
       ServiceState::kInitializing, ServiceState::kUnsupported},
      {"cloudwatch false off-host", true, "false", false, ServiceState::kInitializing,
       ServiceState::kInitializing, ServiceState::kDisabled, ServiceState::kDisabled},
      {"sampling disabled", false, "auto", true, ServiceState::kDisabled, ServiceState::kDisabled,
       ServiceState::kInitializing, ServiceState::kUnsupported},
  };
  for (const Case& c : cases) {
    // The registry is process-wide, so it is cleared before each case and again after the loop.
    // This keeps registrations from piling up across cases or later tests.
    features::internal::ResetForTesting();
    AgentOptions opts;
    ASSERT_TRUE(opts.cloudWatch.Set(c.cloudWatch));
    // The sampling switch reaches registration only through opts, so it is applied before
    // RegisterAgentFeatures reads them.
    ApplySamplingSwitch(opts, c.disableSampling);
    RegisterAgentFeatures(c.offHost, opts);
    auto reg = features::internal::Registry();
    EXPECT_EQ(reg["Query Metrics"].state, c.queryMetrics) << c.what;
    EXPECT_EQ(reg["Explain Query Samples"].state, c.explain) << c.what;
    EXPECT_EQ(reg["DB Processlist"].state, ServiceState::kInitializing) << c.what;
    EXPECT_EQ(reg["Socket Details"].state, c.socket) << c.what;
    EXPECT_EQ(reg["CloudWatch Metrics"].state, c.cloud) << c.what;
  }
  features::internal::ResetForTesting();
}

TEST(AgentOptions, IsBoolTrue) {
  // ON, Yes, 1 and TRUE are accepted in upper, lower or mixed case as shown; "y", "2", an empty
  // string and a leading space all count as false.
  for (const char* t : {"ON", "Yes", "1", "TRUE", "on", "true"}) EXPECT_TRUE(isBoolTrue(t)) << t;
  for (const char* t : {"OFF", "0", "", "y", " on", "2"}) EXPECT_FALSE(isBoolTrue(t)) << t;
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
