#pragma once
// The metric-agent framework: what every metric agent is built on.
//
// main fills ShutdownHook, builds the option set (named after the agent) with
// its own options, and calls ConfigInit once; ConfigInit registers the
// framework's options, has query analysis register its own and parse every
// source, and then runs the fixed set-up: API client, network and proxy,
// option values from the API, log output, single-instance lock, interrupt
// task, configuration report, first check-in and start-up event, sampling
// settings. Each failure there ends the process with its own status:
//   1 option errors, missing host id, bad log-type, binding, expressions, tags
//   3 "api-token flag required."
//   4 "bad proxy:" and the error
//   5 another instance holds the lock ("another instance appears to be running")
//   7 "failed to get config from the API:" and the error
//
// The values below are written by ConfigInit on the start-up task before any
// other task starts, and only read afterwards (any thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "api-client/client.h"
#include "config/config.h"
#include "features/features.h"
#include "metricagent/options.h"
#include "metricagent/samples.h"
#include "dbagent/options.h"
#include "queryagent/filter/pattern.h"
#include "metricagent/task.h"
#include "robustly/robustly.h"
#include "security-gateway/client/client.h"
#include "signals/signals.h"

namespace re2 {
class RE2;
}

namespace bw::metricagent {

// The extra interrupt handler: the main program's shutdown hook. Filled
// before ConfigInit, which hands it to the interrupt task.
inline signals::CleanupHook ShutdownHook;

// Everything ConfigInit sets up, for the rest of the program.
struct Framework {
  config::Config* cfg = nullptr;
  FrameworkOptions opts;
  // Query analysis's options (host-id, dry-run, the sample limits, ...).
  dbagent::Options* qa = nullptr;
  std::string agentName;
  std::string version;
  std::string build;

  std::shared_ptr<api_client::Client> apiClient;
  // "/*bwopts=sampleexplain*/ " with the configured name-value delimiter.
  std::string queryCommentPrefix;
  bool sampleCommentsOnly = false;
  std::shared_ptr<const re2::RE2> queryCommentRegexp;  // null: any comment
  std::string securityGatewayURI;
  // The gateway client, made only when sampling and its text are on and
  // security-gateway is set; its queries service (null: no diversion).
  std::shared_ptr<security_gateway::client::Client> securityGatewayClient;
  security_gateway::client::QueriesService* securityGatewayQueries = nullptr;
  sampleTextWhitelist textWhitelist;
  std::shared_ptr<queryagent::filter::pattern::PatternFilter> queryPatternFilter;
  // Features registered by InitFeatures.
  std::shared_ptr<features::Feature> dbConnectionFeature;
  std::shared_ptr<features::Feature> querySamplesFeature;
};

// The one framework of the process (empty until ConfigInit).
Framework& Get();

// What the sampling options allow. Every part of the agent that decides on
// samples or their text asks this. The options are fixed once ConfigInit
// has applied them: run-time sample text (dyn-sample-text) is never
// switched on in this build, so they alone decide.
struct SamplingPolicy {
  bool off = false;           // disable-sampling: no samples are taken
  bool textOff = false;       // disable-sampling-text: samples go without text
  bool commentsOnly = false;  // query-comment-pattern: samples keep only comments
  bool Samples() const { return !off; }
  // Statement text, and what is read from it (EXPLAIN plans, foreign-key
  // error texts), is withheld.
  bool TextWithheld() const { return textOff || commentsOnly; }
  // Samples are taken and carry the statement's text.
  bool FullText() const { return Samples() && !TextWithheld(); }
  // The Query Samples feature's "default": "disabled", "metadata",
  // "comments" or "enabled".
  const char* Mode() const;
};
SamplingPolicy Sampling(const Framework& fw);

// The sampling settings ConfigInit made, for the sample sender.
SampleSettings QuerySampleSettings();

// Registers the framework's options on cfg (named after the agent), has
// query analysis register and parse, and performs the set-up above.
void ConfigInit(config::Config& cfg, const std::string& build);

// Registers "DB Connection" and "Query Samples" with their first states and
// attributes; with a ticker, starts their publication task "FeatureSendLoop".
void InitFeatures(const std::shared_ptr<core::polytick::Ticker>& ticker);

// The process's one task starter, made by ConfigInit with the restart
// policy of robust-rate and robust-timeout. Never destroyed: the process
// ends through an exit, with its tasks running.
Tasks& ProcessTasks();

// Starts body as a task named name under the restart wrapper (the starter's
// robust policy); returns at once. A failure restarts the body; too many end
// the process (status 2). False when the starter refused the task.
bool GoRobust(std::string name, TaskBody body, CheckinSpec checkin = {});
// Starts body once, without restart: a failure ends the process (status 2).
bool GoPlain(std::string name, TaskBody body, CheckinSpec checkin = {});

// Registers a hook run when the agent restarts on a significant change,
// replacing an earlier hook of that name.
void SubscribeToSignificantChanges(const std::string& name, std::function<void()> hook);

// Restarts the agent: logs "restarting agent due to significant change:"
// and the reason, runs every hook in its own task, and 5 s later ends the
// process with status 0. Never returns; a second caller waits for the end.
[[noreturn]] void SignificantChange(const std::string& reason);

// One metric-name component for a database object name: trimmed, scrubbed,
// numbers digested when digest-metrics is on, "_" when nothing is left.
std::string ObjectNameToMetricComponent(std::string_view name);

}  // namespace bw::metricagent
