#pragma once
// The main program's own options, its off-host decision and its five
// features.
//
// main owns one AgentOptions; RegisterOptions binds every option to its
// fields, in the order the usage text lists them, before the framework adds
// its own. The values are read freely once the option set has been parsed;
// nothing writes them afterwards (except ApplySamplingSwitch, during
// configuration).
//
// Threads: registration and the decisions below run on the start-up task.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/value.h"
#include "errors/errors.h"
#include "features/features.h"
#include "text/duration.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kAgentName[] = "bw-mysql-metrics";
inline constexpr char kAgentVersion[] = "1.7.919";
inline constexpr char kConfigFiles[] = "/etc/brindlewick/bw-mysql-metrics.conf,/etc/brindlewick/global.conf";
inline constexpr char kEnvPrefix[] = "BW";
// What the usage says the program is, after "bw-mysql-metrics is ".
inline constexpr char kAgentSynopsis[] =
    "a monitoring agent for one MySQL-family server (MySQL, MariaDB, RDS, Aurora).";
// The host type the agent monitors; also what "%t" stands for in the
// credentials file name.
inline constexpr char kDbType[] = "mysql";

// The text that keeps slow-log capture off; the comparison is exact.
inline constexpr char kSlowLogDisabled[] = "disabled";
inline constexpr char kErrBothOffHostSources[] = "Off-host mode: both PS and Slow-log enabled";

// The option set's template: name, version, synopsis, configuration files
// and the environment prefix.
config::ConfigTemplate AgentTemplate();

struct AgentOptions {
  AgentOptions();

  text::Duration psSleepTime;
  double psOthersTolerance = 0.5;
  bool replHeartbeat = false;
  std::string replHeartbeatTable = "brindlewick.heartbeat";
  text::Duration replHeartbeatTTL;
  bool showStatus = true;
  int showVariables = 15;
  int showSlave = 15;
  int showInnodbStatus = 60;
  int showOpenTables = 300;
  int maxOpenTables = 1000;
  int maxOpenTablesLeeway = 10;
  bool enableExplains = true;
  config::StringChoose slowLogSource;
  bool enablePerfSchema = false;
  bool enablePsAltSamples = false;
  bool forceOffhostDigests = false;
  bool forceOffhostSamples = false;
  config::StringChoose cloudWatch;
  int maxDbConns = 10;
  config::StringChoose tableSizes;
  config::StringChoose rowMetrics;
  int maxSubbatchSize = 50;
  text::Duration tgtSizeMetricsInterval;
  int errorLimit = 5;
  int cacheClearCycles = 10;
  text::Duration timeAbort;
  std::string schemaBlacklist;
  int maxDbConnsThreshold = 95;
  unsigned restartMinUptimeDecrease = 60;
  unsigned failoverMinUptimeIncrease = 300;
  bool disablePileupDetector = true;
  config::StringChoose processlistQuery;
  config::StringChoose plistLockDetector;
  config::StringChoose mutexMetrics;
  std::string customDsnAttributes;
  text::Duration longRunningEventThreshold{0};
  bool enableCloudTags = false;
  text::Duration cloudTagsInterval;
  std::string tagsSyncMode = "merge";

  // Accepted from every source and never read.
  struct Deprecated {
    std::string mysqlMetricsURI;
    std::string optimization;
    text::Duration processlistSleepTime{0};
    int showProcesslist = 0;
    text::Duration getTableInterval{0};
    text::Duration initialTimeAbort{0};
    bool enableIndexSizes = false;
    text::Duration getIndexInterval{0};
    int indexErrorLimit = 0;
    text::Duration indexTimeAbort{0};
  } deprecated;
};

// The options left out of the usage text, in the order they are hidden.
const std::vector<std::string>& HiddenOptions();

// Hides HiddenOptions() and registers every option of opts on cfg, deprecated
// ones included, in usage order. opts must outlive cfg's use.
void RegisterOptions(config::Config& cfg, AgentOptions& opts);

// Off-host capture mode: on with performance_schema capture or a slow-log
// source; both at once is the error kErrBothOffHostSources.
Result<bool> DecideOffHost(bool enablePerfSchema, const std::string& slowLogSource);

// With sampling disabled there is nothing to EXPLAIN: enable-explains is
// switched off whatever was configured.
void ApplySamplingSwitch(AgentOptions& opts, bool disableSampling);

// The main program's features, beside the framework's two.
struct AgentFeatures {
  std::shared_ptr<features::Feature> queryMetrics;
  std::shared_ptr<features::Feature> explainQuerySamples;
  std::shared_ptr<features::Feature> processlist;
  std::shared_ptr<features::Feature> socketDetails;
  std::shared_ptr<features::Feature> cloudWatch;
};

// Registers the five features in their order and sets each one's initial
// state from the off-host mode and the options.
AgentFeatures RegisterAgentFeatures(bool offHost, const AgentOptions& opts);

// True when the server's boolean text, lower-cased, is exactly "1", "on",
// "yes" or "true".
bool isBoolTrue(std::string_view text);

}  // namespace bw::bw_mysql_metrics
