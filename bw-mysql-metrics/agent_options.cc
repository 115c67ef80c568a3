/*
 * Supplies the option set's template, the defaults that the AgentOptions constructor gives, and
 * the registration of each option with its usage text. It also holds the decisions taken after
 * parsing: off-host mode, the sampling switch and the initial feature states. RegisterOptions
 * binds fields of an existing AgentOptions, so the parsed values land in that object.
 * DecideOffHost and ApplySamplingSwitch read those values. RegisterAgentFeatures reads offHost and
 * enableExplains as they stand when it is called, including any clearing done by
 * ApplySamplingSwitch.
 */
#include "bw-mysql-metrics/agent_options.h"

#include <chrono>

#include "text/strings.h"

namespace bw::bw_mysql_metrics {

namespace {

using namespace std::chrono_literals;
using features::ServiceState;

// The usage text of every deprecated option, so the usage marks them without describing them.
constexpr char kDeprecated[] = "DEPRECATED";

}  // namespace

// Copies the header's name, version, synopsis, configuration file list and environment prefix into
// a fresh template; no other template field is set here.
config::ConfigTemplate AgentTemplate() {
  config::ConfigTemplate t;
  t.Name = kAgentName;
  t.Version = kAgentVersion;
  t.Synopsis = kAgentSynopsis;
  t.ConfigFile = kConfigFiles;
  t.EnvPrefix = kEnvPrefix;
  return t;
}

// The durations here come from chrono literals: five minutes for the sleep time and the heartbeat
// TTL, one hour for the size target, three seconds for timeAbort and thirty minutes for cloud
// tags. Every other field keeps the default written in the header.
AgentOptions::AgentOptions()
    : psSleepTime(5min),
      replHeartbeatTTL(5min),
      slowLogSource(kSlowLogDisabled, {"local", "aws"}),
      cloudWatch("auto", {"false", "true"}),
      tableSizes("auto", {"false", "true"}),
      rowMetrics("false", {"auto", "true"}),
      tgtSizeMetricsInterval(1h),
      timeAbort(3s),
      processlistQuery("auto", {"processlist", "information_schema", "performance_schema"}),
      plistLockDetector("v2", {"true", "false"}),
      mutexMetrics("auto", {"false", "true"}),
      cloudTagsInterval(30min) {}

// A function-local static, built once on the first call and returned by reference, so each caller
// sees the same 18 names in the same order. It mixes deprecated options with live ones such as
// enable-row-metrics and slow-log-source, which are still registered and settable but left out of
// the usage text.
const std::vector<std::string>& HiddenOptions() {
  static const std::vector<std::string> kHidden = {
      "mysql-metrics-uri",     "show-processlist",      "processlist-sleep-time",
      "disable-pileup-detector", "enable-plist-lock-detector", "enable-row-metrics",
      "optimization",          "get-table-interval",    "custom-dsn-attributes",
      "initial-time-abort",    "enable-index-sizes",    "get-index-interval",
      "index-error-limit",     "index-time-abort",      "force-offhost-digests",
      "force-offhost-samples", "slow-log-source",       "enable-ps-alt-samples",
  };
  return kHidden;
}

// Each Add passes the field itself, the option's name and its usage line, so what is parsed is
// written into o. Deprecated options are bound to o.deprecated with kDeprecated as their text and
// are never read.
void RegisterOptions(config::Config& cfg, AgentOptions& o) {
  AgentOptions::Deprecated& d = o.deprecated;
  cfg.Hide(HiddenOptions());
  cfg.Add(d.mysqlMetricsURI, "mysql-metrics-uri", kDeprecated);
  cfg.Add(d.optimization, "optimization", kDeprecated);
  cfg.Add(o.psSleepTime, "ps-sleep-time", "The time to sleep if the PERFORMANCE_SCHEMA query times are long");
  cfg.Add(o.psOthersTolerance, "ps-others-tolerance",
          "Max fraction of 'unknown' queries in PERFORMANCE_SCHEMA that doesn't trigger an event");
  cfg.Add(d.processlistSleepTime, "processlist-sleep-time", kDeprecated);
  cfg.Add(o.replHeartbeat, "repl-heartbeat", "Measure replication delay once per second");
  cfg.Add(o.replHeartbeatTable, "repl-heartbeat-table", "The database.table to measure replication delay");
  cfg.Add(o.replHeartbeatTTL, "repl-heartbeat-ttl",
          "The max age for a heartbeat row, afterwhich it is considered invalid");
  cfg.Add(d.showProcesslist, "show-processlist", kDeprecated);
  cfg.Add(o.showStatus, "show-status", "Capture SHOW STATUS?");
  cfg.Add(o.showVariables, "show-variables", "How frequently to capture SHOW VARIABLES");
  cfg.Add(o.showSlave, "show-slave", "How frequently to capture SHOW SLAVE STATUS");
  cfg.Add(o.showInnodbStatus, "show-innodb-status", "How frequently to capture SHOW INNODB STATUS");
  cfg.Add(o.showOpenTables, "show-open-tables", "How frequently to SHOW OPEN TABLES");
  cfg.Add(o.maxOpenTables, "max-open-tables",
          "Max number of open tables. Above this number, the open tables tracking feature is disabled.");
  cfg.Add(o.maxOpenTablesLeeway, "max-open-tables-leeway",
          "Deviation from max-open-tables that triggers turning the feature on-off (prevents intermittence)");
  cfg.Add(o.enableExplains, "enable-explains", "Enable EXPLAINs of sample queries");
  cfg.Add(o.slowLogSource, "slow-log-source",
          "Off-host mode, using Slow Log. Options are 'local' and 'aws'. 'local' will look up the local slow "
          "log path, 'aws' will attempt to use RDS. If neither, slow log monitoring is disabled.");
  cfg.Add(o.enablePerfSchema, "enable-perf-schema", "Off-host mode, using PERFORMANCE_SCHEMA");
  cfg.Add(o.enablePsAltSamples, "enable-ps-alt-samples",
          "WILL BE REMOVED. Allow sampling from P_S.events_statements_history");
  cfg.Add(o.forceOffhostDigests, "force-offhost-digests",
          "In PS off-host mode, tries to enable the required consumer for Query Digests. WARNING: issues an "
          "UPDATE P_S.setup_consumers");
  cfg.Add(o.forceOffhostSamples, "force-offhost-samples",
          "In PS off-host mode, tries to enable the required consumers for Query Samples. WARNING: issues an "
          "UPDATE P_S.setup_consumers");
  cfg.Add(o.cloudWatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for RDS hosts");
  cfg.Add(o.maxDbConns, "max-db-conns", "Maximum number of concurrent DB connections");
  // A pool allowed no connection could never run a statement.
  cfg.AddCheck("max-db-conns", config::AtLeast(o.maxDbConns, 1));
  cfg.Add(o.tableSizes, "enable-table-sizes", "Enables reading metrics from Information_schema.TABLES");
  cfg.Add(o.rowMetrics, "enable-row-metrics",
          "Enables reading row access metrics from Information_schema.TABLE_STATISTICS");
  cfg.Add(d.getTableInterval, "get-table-interval", kDeprecated);
  cfg.Add(o.maxSubbatchSize, "max-subbatch-size", "Sets the maximum number of tables to query at once for table sizes");
  cfg.Add(o.tgtSizeMetricsInterval, "tgt-size-metrics-interval",
          "Sets the target refresh time for table/schema metrics. It won't be faster than what "
          "max-subbatch-size allows");
  cfg.Add(d.initialTimeAbort, "initial-time-abort", kDeprecated);
  cfg.Add(o.errorLimit, "error-limit", "Maximum number of errors in a cycle before aborting size polling");
  cfg.Add(o.cacheClearCycles, "cache-clear-cycles",
          "Number of cycles before clearing cache of schemas associated with a table name");
  cfg.Add(o.timeAbort, "time-abort", "Maximum time for retrieval of size metrics before aborting");
  cfg.Add(o.schemaBlacklist, "schema-blacklist",
          "Comma separated list of schema names to avoid polling for size metrics");
  cfg.Add(o.maxDbConnsThreshold, "max-db-conns-threshold",
          "Percent threshold for db connections event detector. Defaults to 95");
  cfg.Add(o.restartMinUptimeDecrease, "restart-min-uptime-decrease",
          "Minimum number of seconds that uptime can decrease until we detect a restart event. 0 disables "
          "detector.");
  cfg.Add(o.failoverMinUptimeIncrease, "failover-min-uptime-increase",
          "Minimum number of seconds that uptime can increase until we detect a failover event. 0 disables "
          "detector.");
  cfg.Add(o.disablePileupDetector, "disable-pileup-detector", "Disable pile-up fault detector");
  cfg.Add(o.processlistQuery, "processlist-query",
          "The query method for reading the MySQL Processlist: processlist (SHOW FULL PROCESSLIST), "
          "information_schema or performance_schema. Use 'auto' to let agent choose (default)");
  cfg.Add(o.plistLockDetector, "enable-plist-lock-detector",
          "Enable processlist metrics about queries belonging to a transaction that is blocking others");
  cfg.Add(o.mutexMetrics, "enable-mutex-metrics", "Enable mutex metrics for wait/synch/mutex/ instruments");
  cfg.Add(d.enableIndexSizes, "enable-index-sizes", kDeprecated);
  cfg.Add(d.getIndexInterval, "get-index-interval", kDeprecated);
  cfg.Add(d.indexErrorLimit, "index-error-limit", kDeprecated);
  cfg.Add(d.indexTimeAbort, "index-time-abort", kDeprecated);
  cfg.Add(o.customDsnAttributes, "custom-dsn-attributes",
          "Pipe separated list of DSN attributes to add/override as attr=value");
  cfg.Add(o.longRunningEventThreshold, "long-running-event-threshold",
          "Time threshold for triggering events on long running queries. Defaults to 0 which means disabled");
  cfg.Add(o.enableCloudTags, "enable-cloud-tags", "Enable fetching tags from AWS automatically");
  cfg.Add(o.cloudTagsInterval, "cloud-tags-interval",
          "Synchronization time interval before triggering another tag fetching");
  cfg.Add(o.tagsSyncMode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided "
          "set");
}

// Worked cases: (false, "disabled") gives false, (true, "disabled") gives true, (false, "aws")
// gives true, and (true, "local") gives the error. The comparison is exact, so any text other than
// kSlowLogDisabled, "Disabled" included, counts as a slow-log source.
Result<bool> DecideOffHost(bool enablePerfSchema, const std::string& slowLogSource) {
  const bool slowLog = slowLogSource != kSlowLogDisabled;
  // Checked before the OR below, so having both sources never yields true.
  if (enablePerfSchema && slowLog) return Fail(kErrBothOffHostSources);
  return enablePerfSchema || slowLog;
}

// This only ever clears enableExplains. With disableSampling false the configured value stays as
// it is, and no call can turn explains back on once they are cleared.
void ApplySamplingSwitch(AgentOptions& opts, bool disableSampling) {
  if (disableSampling) opts.enableExplains = false;
}

// Each feature is registered and then given its state at once. The explain feature reads
// opts.enableExplains at this call, so with sampling disabled earlier it starts as kDisabled
// whatever was configured.
AgentFeatures RegisterAgentFeatures(bool offHost, const AgentOptions& opts) {
  AgentFeatures f;
  f.queryMetrics = features::Register("Query Metrics", "Off-host query metrics");
  // Query metrics start initializing only off-host; on-host they are disabled.
  f.queryMetrics->SetState(offHost ? ServiceState::kInitializing : ServiceState::kDisabled);
  f.explainQuerySamples = features::Register("Explain Query Samples", "Explain query samples");
  f.explainQuerySamples->SetState(opts.enableExplains ? ServiceState::kInitializing : ServiceState::kDisabled);
  f.processlist = features::Register("DB Processlist", "Processlist");
  f.processlist->SetState(ServiceState::kInitializing);
  f.socketDetails = features::Register("Socket Details", "Socket details: query agent helper");
  // The inverse of query metrics: on-host gives kInitializing and off-host gives kDisabled.
  f.socketDetails->SetState(offHost ? ServiceState::kDisabled : ServiceState::kInitializing);
  f.cloudWatch = features::Register("CloudWatch Metrics", "CloudWatch metrics");
  // Only the exact text "false" disables CloudWatch. Both "auto" and "true" take the else branch,
  // where an on-host agent gets kUnsupported rather than kDisabled; for example, "true" on-host
  // still ends up kUnsupported.
  if (opts.cloudWatch.Choice() == "false") {
    f.cloudWatch->SetState(ServiceState::kDisabled);
  } else {
    f.cloudWatch->SetState(offHost ? ServiceState::kInitializing : ServiceState::kUnsupported);
  }
  return f;
}

// Only "1" is compared exactly. The three words are compared case-insensitively over ASCII, so
// "ON" and "Yes" are true, while "0", "off", "2" or " on" with a leading space are false.
bool isBoolTrue(std::string_view value) {
  return value == "1" || text::EqualFoldASCII(value, "on") || text::EqualFoldASCII(value, "yes") ||
         text::EqualFoldASCII(value, "true");
}

}  // namespace bw::bw_mysql_metrics
