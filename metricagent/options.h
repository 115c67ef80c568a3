#pragma once
// The options every metric agent has (API, aggregator, logging, locking,
// sampling, query-analysis limits), registered by the framework on the
// program's one option set.
//
// Threads: registered and filled on the start-up task; read-only once
// ConfigInit has returned.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/value.h"
#include "core/digest/options.h"
#include "text/duration.h"

namespace bw::metricagent {

struct FrameworkOptions {
  FrameworkOptions();

  std::string credentialsFile;
  bool aggrBinProto = true;
  int sampleBatchSize = 0;  // deprecated, never read
  text::Duration faultDuration;
  text::Duration faultInterlude;
  double robustRate = 1.0;
  text::Duration robustTimeout;
  config::StringSlice aggrURI;
  std::string binding;
  std::string proxyURI;
  std::string apiURI;
  bool overrideOSCerts = false;
  bool skipCerts = false;
  std::string apiToken;
  int queryObfuscation = 0;
  int maxDigestLength = 2048;
  std::string logDir = "/var/log/brindlewick/";
  std::string logType = "file";
  int64_t logMaxSize = 50;
  int logMaxBackups = 5;
  std::string profiling;
  bool fetchConfig = true;
  std::string lockDir = "/var/lock/brindlewick";
  std::string pidDir = "/var/run";
  std::string runDir = "/var/run/brindlewick";
  text::Duration eventResendPeriod;
  int64_t maxQuerySlots = 20000;
  std::string stripColumnsRegexp;
  std::string stripColumnsRegexpInsert;
  std::string stripColumnsRegexpSelect;
  std::string stripColumnsRegexpUpdate;
  int topTableLimit = 50;
  int topSchemaLimit = 50;
  bool disableSampling = false;
  bool dynSampleText = false;
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  bool disableSamplingText = false;
  std::string securityGateway;
  std::string queryCommentPattern;
  std::string sampleTextWhitelist;
  config::StringSlice hostTags;
};

// Hidden by the framework before it registers its options; "dry-run" belongs
// to query analysis.
const std::vector<std::string>& FrameworkHiddenOptions();

// The help text of binding: the agent name with its first "metrics" made
// "query" names the sibling agent whose bindings these are.
std::string BindingHelp(const std::string& agentName);

// Hides FrameworkHiddenOptions(), registers every framework option on cfg in
// its order and marks api-token sensitive.
// opts must outlive cfg's use.
void RegisterFrameworkOptions(config::Config& cfg, FrameworkOptions& opts);

}  // namespace bw::metricagent
