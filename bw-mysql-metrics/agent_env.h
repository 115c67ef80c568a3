#pragma once
// What main builds for the agent's tasks: the shared queues, the options and
// framework, the connection, the probes' findings, the variable checkers and
// the missing-privilege registry. The collectors see it through their
// context (collectors/context.h); the capture branch and the sample path
// take it as it is.
//
// Threads: main fills the environment on the start-up task; the fields
// marked "after the connection" are set before the collectors start and
// never change afterwards, so tasks may read every field freely. The queues,
// the checkers and the registry are safe to use from any task.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "bw-mysql-metrics/agent_options.h"
#include "bw-mysql-metrics/fault_alert.h"
#include "bw-mysql-metrics/privileges.h"
#include "bw-mysql-metrics/status/checkers.h"
#include "bw-mysql-metrics/status/detectors/event_detectors.h"
#include "chan/queue.h"
#include "clock/clock.h"
#include "common/atomic_bool.h"
#include "common/metric_agent_data.h"
#include "common/sendstuff/sendstuff.h"
#include "common/variations.h"
#include "core/polytick/polytick.h"
#include "eventreporter/eventreporter.h"
#include "metricagent/metricagent.h"
#include "metricagent/task.h"
#include "sqldb/db.h"
#include "sys/selftelemetry.h"

namespace bw::queries {
class DigestQueue;
}

namespace bw::bw_mysql_metrics {

// Queue capacities.
inline constexpr size_t kMetricDataCapacity = 400;
inline constexpr size_t kEventQueueCapacity = 40;
inline constexpr size_t kQuerySamplesCapacity = 256;
inline constexpr size_t kExplainedQuerySamplesCapacity = 256;
inline constexpr size_t kServerInfoCapacity = 512;
inline constexpr size_t kVarsCapacity = 10;
inline constexpr size_t kFaultsCapacity = 5;

using QuerySampleQueue = chan::Queue<std::shared_ptr<api_client::QuerySample>>;
// Server variables for the variables reporter.
using VarsQueue = common::sendstuff::VarsQueue;

// What the capability probes found, once connected.
struct ProbeResults {
  bool mysqlFuncReadable = false;
  bool sessionVariablesUsable = false;
  // performance_schema usable; otherwise perfSchemaError says why.
  bool perfSchemaAvailable = false;
  std::string perfSchemaError;
  // With performance_schema capture: statement digests readable, and the
  // history table samples come from (empty: none).
  bool perfSchemaDigests = false;
  std::string perfSchemaSamplesTable;
};

// What the program does where a collector asks for the process itself; each
// empty in tests unless the test sets it.
struct ProgramHooks {
  // After a restart or failover event (the program: ScheduleRestartExit).
  std::function<void()> restartExit;
  // The server answered (the program: dbstatus::SetCheckPoint).
  std::function<void()> setCheckPoint;
  // Whether the server answered recently (the program: dbstatus::IsAlive);
  // empty: it counts as alive.
  std::function<bool()> isAlive;
  // Restarts the agent (the program: metricagent::SignificantChange, which
  // does not return).
  std::function<void(const std::string& reason)> significantChange;
  // The fault registry for the detector specs ("stall", "pile-up"); empty:
  // no fault detection.
  status::detectors::FaultRegistryFactory newFaultRegistry;
};

struct AgentEnv {
  AgentEnv() = default;
  AgentEnv(const AgentEnv&) = delete;
  AgentEnv& operator=(const AgentEnv&) = delete;

  const clock::Clock* clock = &clock::Real();
  std::shared_ptr<core::polytick::Ticker> oneSecondTicker;
  std::shared_ptr<core::polytick::Ticker> halfSec;

  // The shared queues.
  sys::SampleQueue metricData{kMetricDataCapacity};
  eventreporter::EventQueue eventQueue{kEventQueueCapacity};
  QuerySampleQueue querySamples{kQuerySamplesCapacity};
  // The samples with their plans, from the EXPLAIN router to the sender
  // (used only with enable-explains).
  QuerySampleQueue explainedQuerySamples{kExplainedQuerySamplesCapacity};
  VarsQueue vars{kVarsCapacity};
  status::detectors::FaultQueue faultsToSend{kFaultsCapacity};
  status::detectors::FaultQueue faultsReceived{kFaultsCapacity};
  // Records for the sibling agent (variables, connections): made on-host
  // once the link that drains it starts; null otherwise, and collectors then
  // send none.
  std::unique_ptr<common::MetricAgentDataQueue> serverInfo;
  // Written only by the "sendFaults" task; collectors may do their
  // once-per-period work on any tick while it is true.
  std::unique_ptr<common::AtomicBool> faultHighAlert = common::NewAtomicBool(false);

  // Options and the framework, after configuration. Both are set before
  // any collector starts and never null afterwards, nor is the framework's
  // qa (query analysis's options): main sets the process's, tests a
  // framework with every option at its default (testkit::DefaultFramework).
  const AgentOptions* opts = nullptr;
  const metricagent::Framework* fw = nullptr;
  uint64_t hostID = 0;
  std::string agentName;
  // The comment tag every collector statement starts with.
  std::string queryCommentPrefix;
  bool offHost = false;
  const AgentFeatures* features = nullptr;
  ProgramHooks hooks;
  // Where the collectors' tasks start: main's starter for them, whose stop
  // signals the shutdown fires with the tickers' stop.
  metricagent::Tasks* tasks = nullptr;

  // After the connection.
  std::shared_ptr<sqldb::DB> db;
  common::Creds creds;
  queries::DigestQueue* digestQueue = nullptr;  // null while query analysis is off
  ProbeResults probes;
  // The one registry of missing privileges (BuildCollectorState).
  std::unique_ptr<Privileges> privileges;
  // The process-wide variable checkers (BuildCollectorState).
  std::unique_ptr<status::VariableCheckers> checkers;
};

// Once connected, before the collectors: decides whether the server is
// Aurora, builds the privilege registry and the variable checkers (they read
// through env.db; their connection errors go to env.eventQueue). stop ends
// the Aurora detection's statements and its wait.
void BuildCollectorState(AgentEnv& env, const chan::Signal& stop);

}  // namespace bw::bw_mysql_metrics
