#pragma once
// The event detectors: they turn the change sets of the variable checkers
// into events (configuration changes, Aurora primary and replica count,
// restarts and failovers, replication stopping or starting, the connection
// limit, server stalls). They only build events and points; the calling task
// queues the events. Each detector belongs to one task and has no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "bw-mysql-metrics/status/detectors/replica_errors.h"
#include "bw-mysql-metrics/status/detectors/variable_checker.h"
#include "bw-mysql-metrics/status/detectors/variables.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/timeseries/deriver.h"
#include "core/ts/ts.h"

namespace bw::bw_mysql_metrics::status::detectors {

using Events = std::vector<api_client::Event>;

// Event types, levels and texts.
inline constexpr char kConfigChangeType[] = "Database Configuration Change";
inline constexpr char kAuroraReplicationType[] = "Aurora Replication";
inline constexpr char kRestartType[] = "Database Server Restart";
inline constexpr char kFailoverType[] = "Database Server Failover";
inline constexpr char kReplicationStoppedType[] = "MySQL Replication Stopped";
inline constexpr char kReplicationStartedType[] = "MySQL Replication Started";
inline constexpr char kMaxConnectionsReachedType[] = "Max MySQL Connections Reached";
inline constexpr char kApproachingMaxConnectionsType[] = "Approaching Max MySQL Connections";
inline constexpr char kServerStallType[] = "MySQL Server Stall";
inline constexpr char kRestartExitText[] = "database server restart/failover detected; exiting";
inline constexpr int kRestartExitStatus = 31;
inline constexpr std::chrono::seconds kRestartExitDelay{5};

inline constexpr char kUptimeMetric[] = "mysql.status.uptime";
inline constexpr char kSlaveRunningMetric[] = "mysql.status.slave_running";
inline constexpr char kThreadsConnectedMetric[] = "mysql.status.threads_connected";
inline constexpr char kQuestionsMetric[] = "mysql.status.questions";
inline constexpr char kThreadsRunningMetric[] = "mysql.status.threads_running";
inline constexpr char kFaultsMetric[] = "mysql.status.brindlewick_faults";

// Every change of the variables is an event, except on the first call, which
// only arms the detector.
class ConfigurationChangeDetector {
 public:
  explicit ConfigurationChangeDetector(uint64_t hostID) : hostID_(hostID) {}
  Events DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample* sample);
  bool SkippedFirstRun() const { return skippedFirstRun_; }

 private:
  uint64_t hostID_;
  bool skippedFirstRun_ = false;
};

// Changes of the Aurora primary or replica count, once the values were known.
class AuroraEventDetector {
 public:
  explicit AuroraEventDetector(uint64_t hostID) : hostID_(hostID) {}
  Events DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample* sample) const;

 private:
  uint64_t hostID_;
};

// A drop of Uptime is a restart (or a failover when the new server has been
// up a while); an unexplained rise is a failover. After an event the agent
// ends (status 31) kRestartExitDelay later, through exitLater.
class RestartDetector {
 public:
  struct Options {
    uint64_t restartMinUptimeDecrease = 60;   // R; 0 disables the drop checks
    uint64_t failoverMinUptimeIncrease = 300;  // F; 0 disables the rise check
  };
  // exitLater runs once per event; the program passes ScheduleRestartExit.
  RestartDetector(uint64_t hostID, Options opts, std::function<void()> exitLater)
      : hostID_(hostID), opts_(opts), exitLater_(std::move(exitLater)) {}
  Events DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample* sample) const;

 private:
  uint64_t hostID_;
  Options opts_;
  std::function<void()> exitLater_;
};

// Starts the background step that ends the process kRestartExitDelay later
// with status 31 and kRestartExitText, measured on clk. It cannot be
// cancelled; a second call while one waits does nothing more.
void ScheduleRestartExit(const clock::Clock& clk);

// Slave_running turning OFF or ON, with the replica status as meta.
class ReplicationStoppedDetector {
 public:
  // slaveStatus is refreshed (forced) when Slave_running changes; stop (the
  // detecting task's) ends that read early.
  ReplicationStoppedDetector(uint64_t hostID, VariableChecker& slaveStatus, const chan::Signal& stop)
      : hostID_(hostID), slaveStatus_(slaveStatus), stop_(stop) {}
  Events DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample* sample) const;

 private:
  uint64_t hostID_;
  VariableChecker& slaveStatus_;
  const chan::Signal& stop_;
};

// The compact, key-sorted JSON {"slaveStatus": {...}} of a replica snapshot,
// each value as ShownReplicaValue leaves it (an error text read with the
// number of its errno column).
std::string ReplicaStatusMeta(const std::map<std::string, std::string>& replica);

// Threads_connected reaching max_connections, or crossing the warning
// threshold on its way there.
class MaxConnectionsDetector {
 public:
  // variables: where max_connections is looked up; thresholdPercent: P.
  MaxConnectionsDetector(uint64_t hostID, VariableChecker& variables, int thresholdPercent)
      : hostID_(hostID), variables_(variables), thresholdPercent_(thresholdPercent) {}
  Events DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample* sample);
  bool MaxReached() const { return maxReached_; }

 private:
  uint64_t hostID_;
  VariableChecker& variables_;
  int thresholdPercent_;
  uint64_t maxConnections_ = 0;
  bool maxReached_ = false;
};

using FaultQueue = chan::Queue<api_client::Event>;

// What the stall event detector needs of the fault detection registry (the
// stall and pile-up detectors): one observation per second, the episodes
// that began (to share with the host's other agents) and those that ended.
class FaultRegistry {
 public:
  virtual ~FaultRegistry() = default;
  // True when a detector reports a fault at this observation.
  virtual bool AddObservation(double throughput, double concurrency, core::ts::Ts ts) = 0;
  // The episodes that began and were not taken yet; the list is emptied.
  virtual Events UnrecordedFaults() = 0;
  // The episodes that ended and were not taken yet; the list is emptied.
  virtual Events EndedFaults() = 0;
  // Decorates and sends each event to out, waiting 500 ms in all at most;
  // true when every event was sent.
  virtual bool ForwardFaults(Events events, FaultQueue& out, const std::string& destination,
                             const std::function<void(api_client::Event&)>& decorate) = 0;
};

// Makes the fault registry for the detector specs ("stall", "pile-up").
using FaultRegistryFactory = std::function<std::unique_ptr<FaultRegistry>(const std::vector<std::string>& specs)>;

// Questions per second and running threads from each status sample, fed to
// the fault registry; began episodes go to the fault files' queue, ended
// ones become "MySQL Server Stall" events.
class FaultEventDetector {
 public:
  FaultEventDetector(uint64_t hostID, FaultRegistry& fd, FaultQueue& recordedFaults)
      : hostID_(hostID), fd_(fd), recordedFaults_(recordedFaults) {}
  Events DetectEvent(core::ts::Ts ts, const ChangeSet& changes, core::telemetry::Sample* sample);

  // Fills the fields a fault event carries beside the registry's own.
  void Decorate(api_client::Event& e) const;

 private:
  uint64_t hostID_;
  FaultRegistry& fd_;
  FaultQueue& recordedFaults_;
  core::telemetry::timeseries::Deriver tputDeriver_;
};

}  // namespace bw::bw_mysql_metrics::status::detectors
