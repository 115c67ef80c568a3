/*
 * Implements the sampling policy, feature registration and publication, the two task starters, the
 * significant-change restart and object-name scrubbing. Restart hooks sit in a function-local map
 * behind a function-local mutex that registration and the restart share. Because SignificantChange
 * takes that mutex and never releases it, a later registration or a second restart blocks until
 * the process exits.
 */
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "log/exit.h"
#include "log/log.h"
#include "metricagent/metricagent.h"

namespace bw::metricagent {

namespace {

// Function-local statics are built on first use, so a hook registered during static initialization
// elsewhere still finds them.
std::mutex& significantChangeLock() {
  static std::mutex mu;
  return mu;
}

// guarded by significantChangeLock()
std::map<std::string, std::function<void()>>& significantChangeHooks() {
  static std::map<std::string, std::function<void()>> hooks;
  return hooks;
}

}  // namespace

// Checked in precedence order: disabled beats metadata, and metadata beats comments.
const char* SamplingPolicy::Mode() const {
  if (off) return "disabled";
  if (textOff) return "metadata";
  if (commentsOnly) return "comments";
  return "enabled";
}

SamplingPolicy Sampling(const Framework& fw) {
  return {.off = fw.opts.disableSampling, .textOff = fw.opts.disableSamplingText,
          .commentsOnly = fw.sampleCommentsOnly};
}

void InitFeatures(const std::shared_ptr<core::polytick::Ticker>& ticker) {
  Framework& fw = Get();
  fw.dbConnectionFeature = features::Register("DB Connection", "DB Connection");
  fw.dbConnectionFeature->SetState(features::ServiceState::kInitializing);
  fw.querySamplesFeature = features::Register("Query Samples", "Query samples");
  const SamplingPolicy sampling = Sampling(fw);
  fw.querySamplesFeature->SetState(sampling.Samples() ? features::ServiceState::kInitializing
                                                      : features::ServiceState::kDisabled);
  fw.querySamplesFeature->SetAttribute("default", sampling.Mode());
  fw.querySamplesFeature->SetAttribute("dyn", "forbidden");
  fw.querySamplesFeature->SetAttribute("sdv", fw.securityGatewayQueries ? "on" : "off");
  // Without a ticker the features are registered but never published.
  if (!ticker) return;
  auto sub = ticker->Subscribe("FeatureSendLoop");
  // Captured by value, the agent name, host id and client are fixed when the task is created.
  GoRobust("FeatureSendLoop", [sub, agent = fw.agentName, host = fw.qa->hostID,
                               client = fw.apiClient](const TaskContext&) {
    features::SendLoop(agent, host, &client->Agents, sub->C());
    sub->Unsubscribe();
  });
}

bool GoRobust(std::string name, TaskBody body, CheckinSpec checkin) {
  return ProcessTasks().GoRobust(std::move(name), std::move(body), std::move(checkin));
}

bool GoPlain(std::string name, TaskBody body, CheckinSpec checkin) {
  return ProcessTasks().Go(std::move(name), std::move(body), NoRestart(), std::move(checkin));
}

void SubscribeToSignificantChanges(const std::string& name, std::function<void()> hook) {
  std::lock_guard lock(significantChangeLock());
  significantChangeHooks()[name] = std::move(hook);
}

void SignificantChange(const std::string& reason) {
  // Held until the process ends: exactly one restart runs.
  significantChangeLock().lock();
  log::Println("restarting agent due to significant change:", reason);
  // Hooks start in key order, each in its own task without restart, named after its key.
  for (auto& [name, hook] : significantChangeHooks()) {
    if (!hook) continue;
    GoPlain("significantChange " + name, [h = hook](const TaskContext&) {
      try {
        h();
      } catch (...) {  // a failing hook must not stop the restart
      }
    });
  }
  // Hook tasks get 5 s to run; any still running are cut off by the exit.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  log::Exit(0);
}

std::string ObjectNameToMetricComponent(std::string_view name) {
  const auto first = name.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return "_";
  // Trims surrounding whitespace, so "  orders\n" becomes "orders" before scrubbing;
  // all-whitespace input gives "_".
  name = name.substr(first, name.find_last_not_of(" \t\n\r\v\f") - first + 1);
  std::string out = core::telemetry::ScrubMetricNameComponent(name);
  // Before ConfigInit (tests) digest-metrics has its default, on.
  if (Get().qa == nullptr || Get().qa->digestMetrics) out = core::telemetry::DigestNumbers(out);
  // Scrubbing or digesting that leaves nothing also yields "_".
  return out.empty() ? "_" : out;
}

}  // namespace bw::metricagent
