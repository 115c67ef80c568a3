#pragma once
// Which query capture start-up sets up once connected: performance_schema
// (off-host), the slow log (off-host), or neither (on-host, where the
// sibling agent captures queries).
//
// The performance_schema branch runs every probe that decides the capture,
// reports what is missing exactly as the agent does and hands over to the
// digest-metrics and samples tasks (collectors/perfschema.h). The slow-log
// branch probes the slow-log variables and hands over to the slow-log
// readers and feed (collectors/slowlog.h).
//
// Threads: the start-up task.

#include <functional>
#include <string>

#include "bw-mysql-metrics/agent_options.h"
#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/probes.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kOffHostPerfSchemaUnavailable[] = "Off-Host; PERFORMANCE_SCHEMA unavailable:";
inline constexpr char kOnHostPerfSchemaUnavailable[] = "On-Host; PERFORMANCE_SCHEMA unavailable:";
inline constexpr char kPerfSchemaUnavailableEvent[] = "PERFORMANCE_SCHEMA Unavailable";
inline constexpr char kSlowLogNotConfigured[] = "Slow log variables not properly configured";
inline constexpr char kSlowLogFileNotFound[] = "Variable slow_query_log_file not found in the db: ";

struct CaptureHooks {
  // The delayed fatal message (the orderly shutdown, then status 1).
  std::function<void(const std::string&)> delayedFatal;
  // An immediate fatal message (status 1).
  std::function<void(const std::string&)> fatal;
  // Starts the performance_schema capture once its probes decided
  // (env.probes): the digest-metrics and the samples tasks.
  std::function<void(AgentEnv&)> startPerfSchema;
  // Starts the slow-log capture once its variables are probed: the
  // source's reader and the feed.
  std::function<void(AgentEnv&, const ProbeEnv&)> startSlowLog;
};

// The capture branch: exactly one of performance_schema capture, slow-log
// capture or on-host. Reads env.probes.perfSchemaAvailable (set by the
// performance_schema probe before) and stores the digest and sample probes'
// results in env.probes.
void startCapture(AgentEnv& env, const ProbeEnv& probe, bool disableSampling, const CaptureHooks& hooks);

}  // namespace bw::bw_mysql_metrics
