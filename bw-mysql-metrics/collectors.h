#pragma once
// The collectors the agent starts once it is connected, and the one
// environment every start function gets.
//
// The table is the one place that says what runs: one row per collector,
// in start order, with the gate that decides whether it starts and the
// function that starts it. Adding a collector is one row and one start
// function; main does not change.
//
//   void startGetThings(CollectorEnv& env) {
//     GoTicking(env, *env.oneSecondTicker, "getThings", metricagent::CheckinStatus(),
//               [&env](const metricagent::TaskContext& ctx, core::polytick::TickQueue& ticks) {
//                 getThings(*env.metricData, ticks, *env.db, ctx.Clock());
//               });
//   }
//   {"getThings", "enable-things", [](CollectorEnv& e) { return e.opts->things; }, startGetThings},
//
// Threads: main fills the environment on the start-up task; the fields
// marked "after the connection" are set before StartCollectors runs and
// never change afterwards, so the tasks may read every field freely. The
// queues are safe to use from any task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "bw-mysql-metrics/agent_options.h"
#include "bw-mysql-metrics/fault_alert.h"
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

struct CollectorEnv {
  CollectorEnv() = default;
  CollectorEnv(const CollectorEnv&) = delete;
  CollectorEnv& operator=(const CollectorEnv&) = delete;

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
  FaultQueue faultsToSend{kFaultsCapacity};
  FaultQueue faultsReceived{kFaultsCapacity};
  // Records for the sibling agent (variables, connections): made on-host
  // once the link that drains it starts; null otherwise, and collectors then
  // send none.
  std::unique_ptr<common::MetricAgentDataQueue> serverInfo;
  // Written only by the "sendFaults" task; collectors may do their
  // once-per-period work on any tick while it is true.
  std::unique_ptr<common::AtomicBool> faultHighAlert = common::NewAtomicBool(false);

  // Options and the framework, after configuration.
  const AgentOptions* opts = nullptr;
  const metricagent::Framework* fw = nullptr;
  uint64_t hostID = 0;
  std::string agentName;
  bool offHost = false;
  const AgentFeatures* features = nullptr;

  // After the connection.
  std::shared_ptr<sqldb::DB> db;
  common::Creds creds;
  queries::DigestQueue* digestQueue = nullptr;  // null while query analysis is off
  ProbeResults probes;
};

struct Collector {
  std::string name;
  // What gates it, in words (the option or probe), for the reader and the log.
  std::string gate;
  // Decides whether the collector starts; may probe the server and log why
  // not. Empty: always.
  std::function<bool(CollectorEnv&)> enabled;
  std::function<void(CollectorEnv&)> start;
};

// The agent's collectors, in start order.
const std::vector<Collector>& Collectors();

// Runs each row's gate in order and starts the rows it lets through.
void StartCollectors(CollectorEnv& env, const std::vector<Collector>& table);

// A periodic task under the restart wrapper: subscribes under name on
// ticker, runs body on the subscription's ticks and lets go of the
// subscription when body returns (its ticks closed). env and ticker must
// outlive the task.
void GoTicking(core::polytick::Ticker& ticker, const std::string& name, metricagent::CheckinSpec checkin,
               std::function<void(const metricagent::TaskContext&, core::polytick::TickQueue&)> body);

// The variables reporter ("SendVarsToAPI") on env's variables queue.
void startSendVarsToAPI(CollectorEnv& env);

inline constexpr char kReplicationDisabled[] = "replication delay checks are disabled";
inline constexpr char kHeartbeatReadOnly[] = "Heartbeat: read-only server, disabling writes [%s/%s]";
// What the replication checks read to decide whether the heartbeat may be
// written; read from the server itself, so the decision never waits on a
// variables collector that may be off (show-variables 0).
inline constexpr char kReadOnlyQuery[] = "SELECT @@read_only, @@innodb_read_only";

// Whether the server is read-only by its two variables' texts (either one
// true by isBoolTrue); logs kHeartbeatReadOnly when it is.
bool replicationReadOnly(const std::string& readOnly, const std::string& innodbReadOnly);

}  // namespace bw::bw_mysql_metrics
