#pragma once
// The status task "getStatus": once a second the status checker's points,
// Aurora gauges, replication delay and host byte counters in one sample, and
// the events of the status-driven detectors (restart, replication,
// connection limit, stalls), queued before the sample.
//
// One task; the checkers it drives are shared (their own locks).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bw-mysql-metrics/event_detectors.h"
#include "bw-mysql-metrics/privileges.h"
#include "bw-mysql-metrics/variable_checker.h"
#include "common/atomic_bool.h"
#include "common/trilean.h"
#include "core/polytick/polytick.h"
#include "eventreporter/eventreporter.h"
#include "sys/selftelemetry.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kStatusTask[] = "getStatus";
inline constexpr char kReplicationDelayMetric[] = "mysql.status.replication_delay_us";
inline constexpr char kReplicaPrivilegeKey[] = "*replication*client*privilege*";

// Makes the fault registry for the detector specs ("stall", "pile-up").
using FaultRegistryFactory = std::function<std::unique_ptr<FaultRegistry>(const std::vector<std::string>& specs)>;

struct StatusTaskEnv {
  sys::SampleQueue* metricData = nullptr;
  eventreporter::EventQueue* events = nullptr;
  FaultQueue* faultsToSend = nullptr;
  uint64_t hostID = 0;

  bool showStatus = true;
  bool enablePerfSchema = false;
  // While set, the heartbeat owns the replication delay (it may clear it).
  const std::atomic<bool>* replHeartbeat = nullptr;
  bool disablePileupDetector = true;
  RestartDetector::Options restart;
  int maxDbConnsThreshold = 95;

  VariableChecker* mysqlStatus = nullptr;
  VariableChecker* slaveStatus = nullptr;
  VariableChecker* mysqlVariables = nullptr;
  // Null when the server is not Aurora; the task drops it for good when the
  // table turns out not to exist.
  VariableChecker* auroraReplicaStatus = nullptr;
  const common::Trilean* isAuroraInstance = nullptr;
  const common::AtomicBool* faultHighAlert = nullptr;
  Privileges* privileges = nullptr;

  // Null: no fault detection.
  FaultRegistryFactory newFaultRegistry;
  // Runs after a restart or failover event (the program: ScheduleRestartExit).
  std::function<void()> restartExit;
  // Records that the server answered (the program: dbstatus::SetCheckPoint).
  std::function<void()> setCheckPoint;
};

// Runs until ticks is closed; returns at once when showStatus is off.
void getStatus(const StatusTaskEnv& env, core::polytick::TickQueue& ticks);

}  // namespace bw::bw_mysql_metrics
