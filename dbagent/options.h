#pragma once
// The options of query analysis, registered on the agent's one option set
// by ConfigInit, and the rule that fixes the sample lengths after every
// option source has been applied.
//
// Threads: ConfigInit runs once, at start-up, before any task reads an
// option. Afterwards the values are read freely; only disableTagging
// changes at run time (the tag-rate protection switches it on), which is
// why it is an atomic shared with the query-family task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "dbagent/sample_metrics.h"
#include "dbagent/sample_stats.h"

namespace bw::dbagent {

// The longest sample text the API takes.
inline constexpr int64_t kMaxSampleLength = 63488;

// Option help texts kept where a test can name them.
inline constexpr std::string_view kSampleRateLimitHelp = "Minimum seconds between samples";
inline constexpr std::string_view kHostIDRequired = "host-id flag required.";

struct Options {
  Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  bool buildVersion = false;
  bool license = false;
  bool helpSecret = false;
  int logLevel = 4;
  std::shared_ptr<std::atomic<bool>> disableTagging = std::make_shared<std::atomic<bool>>(false);
  bool disableDBMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  uint64_t hostID = 0;
  bool digestMetrics = true;
  int64_t maxSampleSlots = 7500;
  bool dryRun = false;
  double maxAvgDigestRate = 10;
  bool enableCardinalityMetrics = false;  // deprecated, ignored
  int64_t maxCardinalitySlots = 0;        // deprecated, ignored
  double sampleInterval = 360;
  double sampleMinFamilyTime = 1.0;
  int64_t sampleRateLimit = 120;
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  std::string queryLog;

  // The settings of the query-family and sampling tasks.
  MetricsSettings Metrics() const;
  SampleSettings Sampling() const;

  // The config::Value of disable-tagging (bound to the shared atomic).
  std::unique_ptr<config::Value> disableTaggingValue;
  // The config::Value of log-level (bound to logLevel): a number or a
  // level's name.
  std::unique_ptr<config::Value> logLevelValue;
};

// The process's query-analysis options.
Options& ProcessOptions();

// Hides the ten hidden names, registers the options in their order, and
// adds the start-up checks of the capacities they size (a sketch that could
// not be built is refused before any task starts).
void RegisterOptions(config::Config& cfg, Options& opts);

// The start-up check of max-query-slots, the capacity of the digest queue's
// identifier set, for whoever registers that option: at least 1 and within
// what a node index can address.
void AddDigestQueueChecks(config::Config& cfg, const int64_t& maxQuerySlots);

// Where ConfigInit writes and how it ends the process; tests replace them.
struct InitHooks {
  std::ostream* out = nullptr;            // informational output; null: standard output
  std::function<void(int)> exit;          // empty: log::Exit
  config::FatalFunc fatal;                // empty: config::DefaultFatal (status 1)
  const std::vector<std::string>* args = nullptr;  // null: the process's command line
};

// Registers the options, parses every option source and acts on the
// informational options (help-secret, license, build-version print and exit
// with status 0), sets the log level, and ends the process with status 1
// on an option error or a missing host-id ("host-id flag required.").
// Returns true when start-up goes on (false only when a hook returned).
bool ConfigInit(config::Config& cfg, std::string_view build, Options& opts = ProcessOptions(),
                const InitHooks& hooks = {});

// A sample length of 0 or less or above 63488 becomes 63488 (both lengths);
// then the important length is raised to the plain one when smaller.
void ApplySampleLengthRule(Options& opts);

// The built-in terms of use and notices printed by license.
std::string_view LicenseText();

}  // namespace bw::dbagent
