/*
 * Runs the one query-capture branch start-up picks once connected, tried in this order:
 * performance_schema if enabled, else a slow-log source other than disabled, else nothing, with an
 * unavailable performance_schema only logged. The performance_schema branch either reports the
 * missing schema and stops, or stores its decisions in env.probes before its start hook reads
 * them.
 */
#include "bw-mysql-metrics/capture.h"

#include <memory>

#include "bw-mysql-metrics/events.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

void perfSchemaCapture(AgentEnv& env, const ProbeEnv& probe, bool disableSampling, const CaptureHooks& hooks) {
  // When unavailable, it warns and sends an event. It marks query metrics setup-required at error
  // severity and samples at default severity, and no start hook runs.
  if (!env.probes.perfSchemaAvailable) {
    const std::string& why = env.probes.perfSchemaError;
    log::Warnln(kOffHostPerfSchemaUnavailable, why);
    env.eventQueue.Send(NewEvent(*env.clock, env.hostID, kPerfSchemaUnavailableEvent, "warn", why));
    if (probe.queryMetrics) {
      probe.queryMetrics->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kError,
                                        kPerfSchemaUnavailableEvent);
    }
    if (probe.querySamples) {
      probe.querySamples->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kDefault,
                                        kPerfSchemaUnavailableEvent);
    }
    return;
  }
  // Both decisions are stored before startPerfSchema runs, so the hook finds them in env.probes.
  env.probes.perfSchemaDigests = perfSchemaDigestsEnabled(probe, env.opts->forceOffhostDigests);
  env.probes.perfSchemaSamplesTable =
      perfSchemaSamplesEnabled(probe, env.opts->forceOffhostSamples, disableSampling, env.opts->enablePsAltSamples);
  if (hooks.startPerfSchema) hooks.startPerfSchema(env);
}

void slowLogCapture(AgentEnv& env, const ProbeEnv& probe, const CaptureHooks& hooks) {
  // delayedFatal is called without a null check, so it must be set whenever this branch runs;
  // startSlowLog is still called after it.
  if (!slowLogVariablesEnabled(probe)) hooks.delayedFatal(kSlowLogNotConfigured);
  if (hooks.startSlowLog) hooks.startSlowLog(env, probe);
}

}  // namespace

void startCapture(AgentEnv& env, const ProbeEnv& probe, bool disableSampling, const CaptureHooks& hooks) {
  if (env.opts->enablePerfSchema) {
    perfSchemaCapture(env, probe, disableSampling, hooks);
  } else if (env.opts->slowLogSource.Choice() != kSlowLogDisabled) {
    slowLogCapture(env, probe, hooks);
  } else if (!env.probes.perfSchemaAvailable) {
    log::Println(kOnHostPerfSchemaUnavailable, env.probes.perfSchemaError);
  }
}

}  // namespace bw::bw_mysql_metrics
