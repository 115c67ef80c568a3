#pragma once
// The status task "getStatus": once a second the status checker's points,
// Aurora gauges, replication delay and host byte counters in one sample, and
// the events of the status-driven detectors (restart, replication,
// connection limit, stalls), sent before the sample.
//
// The checkers it drives are shared (their own locks); the detectors are
// its own.

#include <memory>
#include <optional>
#include <string>

#include "bw-mysql-metrics/collectors/runner.h"
#include "bw-mysql-metrics/status/detectors/event_detectors.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kStatusTask[] = "getStatus";
inline constexpr char kStatusDisabled[] = "SHOW STATUS sampling is disabled";
inline constexpr char kReplicationDelayMetric[] = "mysql.status.replication_delay_us";
inline constexpr char kReplicaPrivilegeKey[] = "*replication*client*privilege*";
inline constexpr char kAuroraReplicaTable[] = "`mysql.ro_replica_status`";

class Status final : public PeriodicCollector {
 public:
  explicit Status(Context& ctx);
  // Off with show-status false ("SHOW STATUS sampling is disabled").
  bool Start() override;
  Next Collect(Pass& pass) override;

 private:
  // Adds the replication delay from the replica snapshot; false when its
  // value is not a number.
  bool addReplicationDelay(core::telemetry::Sample& sample);
  // The missing-privilege text for a refused SHOW SLAVE STATUS on this
  // server (read from its version once).
  std::string replicaPrivilegeMessage();

  Context& ctx_;
  status::VariableCheckers& checkers_;
  std::unique_ptr<status::detectors::FaultRegistry> faultRegistry_;
  std::unique_ptr<status::detectors::FaultEventDetector> faults_;
  status::detectors::RestartDetector restart_;
  status::detectors::ReplicationStoppedDetector replication_;
  status::detectors::MaxConnectionsDetector maxConns_;
  status::detectors::AuroraEventDetector aurora_;
  // Null once the Aurora table turned out not to exist.
  status::detectors::VariableChecker* auroraStatus_;
  // Whether the replica read needs SLAVE MONITOR; unset until the version
  // was read.
  std::optional<bool> slaveMonitorNeeded_;
};

}  // namespace bw::bw_mysql_metrics::collectors
