/*
 * Runs the status sampling loop: for each tick it reads the status checker into a fresh sample and
 * feeds its changes to the restart, replication, connection-limit and, when a registry could be
 * made, fault detectors. It then reads Aurora replica status when enabled, reads the replica
 * checker for the replication delay, and adds host byte counters. The detectors and the fault
 * registry are local to one call, so their state carries across ticks but not across calls. Every
 * event gathered in a tick is sent before that tick's sample, and the checkin is set to OK only if
 * no step cleared ok.
 */
#include "bw-mysql-metrics/status_collector.h"

#include "bw-mysql-metrics/checkers.h"
#include "checkin/checkin.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

namespace {

constexpr char kReplicaPrivilegeMessage[] =
    "User lacks REPLICATION CLIENT (SLAVE MONITOR on MariaDB) privilege, so we can't monitor replication. "
    "If you want to set it up see ";

// Moves each event of more onto the end of to, keeping the detectors' order.
void append(Events& to, Events more) {
  for (auto& e : more) to.push_back(std::move(e));
}

}  // namespace

void getStatus(const StatusTaskEnv& env, core::polytick::TickQueue& ticks) {
  // Returns before any detector or registry is built, so a disabled task ends at once without
  // reading a tick.
  if (!env.showStatus) {
    log::Println("SHOW STATUS sampling is disabled");
    return;
  }
  std::unique_ptr<FaultRegistry> fd;
  std::unique_ptr<FaultEventDetector> faults;
  // No factory means no fault detection; a factory that returns null for the specs also leaves
  // faults empty.
  if (env.newFaultRegistry) {
    std::vector<std::string> specs = {"stall"};
    // The spec list is {"stall"} by default and {"stall", "pile-up"} only when the pile-up
    // detector is enabled.
    if (!env.disablePileupDetector) specs.push_back("pile-up");
    fd = env.newFaultRegistry(specs);
    if (fd) faults = std::make_unique<FaultEventDetector>(env.hostID, *fd, *env.faultsToSend);
  }
  RestartDetector restart(env.hostID, env.restart, env.restartExit);
  ReplicationStoppedDetector replication(env.hostID, *env.slaveStatus);
  MaxConnectionsDetector maxConns(env.hostID, *env.mysqlVariables, env.maxDbConnsThreshold);
  AuroraEventDetector aurora(env.hostID);
  // A local copy of the pointer, so dropping the Aurora checker below lasts for the rest of this
  // call only.
  VariableChecker* auroraStatus = env.auroraReplicaStatus;

  while (auto tick = ticks.Receive()) {
    const core::ts::Ts ts = core::ts::FromTime(*tick);
    core::telemetry::Sample sample;
    sample.Host = env.hostID;
    sample.Timestamp = ts;
    // While the high-alert flag is set, every checker Update in this tick is forced past its own
    // gating.
    const bool force = env.faultHighAlert != nullptr && env.faultHighAlert->Get();
    bool ok = true;
    Events events;

    auto status = env.mysqlStatus->Update(ts, &sample, force);
    // A failed status read still lets the Aurora, delay and byte steps run and the sample be sent;
    // the checkin is marked as an error and OK is withheld.
    if (!status) {
      log::Warnln("couldn't update MySQL status variables:", status.error());
      checkin::Update(kStatusTask, checkin::kError, "");
      ok = false;
    } else {
      // Reached only after a successful status read.
      if (env.setCheckPoint) env.setCheckPoint();
      const ChangeSet& changes = status->changes;
      append(events, restart.DetectEvent(ts, changes, &sample));
      append(events, replication.DetectEvent(ts, changes, &sample));
      append(events, maxConns.DetectEvent(ts, changes, &sample));
      if (faults) append(events, faults->DetectEvent(ts, changes, &sample));
    }

    if (auroraStatus != nullptr && env.isAuroraInstance != nullptr && env.isAuroraInstance->IsTrue()) {
      auto a = auroraStatus->Update(ts, &sample, force);
      if (a) {
        append(events, aurora.DetectEvent(ts, a->changes, &sample));
      } else if (a.error().Is(kNoAuroraReplicaTable)) {
        // A missing Aurora replica table stops Aurora reads for the rest of this call, without an
        // error or checkin change.
        auroraStatus = nullptr;
      } else if (a.error().Is(kNoAuroraReplicaPrivilege)) {
        std::string table = "`mysql.ro_replica_status`";
        std::string consequence = "can't monitor Aurora replication";
        if (env.privileges) env.privileges->needsSelectPrivilege(table, consequence, env.events);
        checkin::Update(kStatusTask, checkin::kError,
                        "User lacks SELECT privilege for table " + table + ", so we " + consequence + ".");
        ok = false;
      } else {
        log::Warnln("couldn't get Aurora replica status:", a.error());
      }
    }

    // The replica checker is read here on its own period; the detectors and
    // the lookups below use its snapshot. Only a missing privilege is told,
    // once, through the privilege registry.
    auto replica = env.slaveStatus->Update(ts, &sample, force);
    // Only this error code is reported, through the privilege registry; any other replica read
    // failure is silent here, and the delay below still uses whatever the checker returns.
    if (!replica && replica.error().Code() == 1227 && env.privileges) {
      env.privileges->needsPrivilege(kReplicaPrivilegeKey, std::string(kReplicaPrivilegeMessage) + kPrivilegesDocs,
                                     env.events);
    }

    auto [behind, found] = env.slaveStatus->GetVariable("Seconds_Behind_Master");
    const bool heartbeat = env.replHeartbeat != nullptr && env.replHeartbeat->load(std::memory_order_relaxed);
    // The delay is skipped while the heartbeat owns it, or when the variable is missing or empty.
    if (found && !heartbeat && !behind.empty()) {
      if (auto v = ParseFloat(behind)) {
        // Seconds are scaled to microseconds, so "15" becomes 15e6 as a gauge.
        sample.Add(kReplicationDelayMetric, *v * 1e6, core::telemetry::kTypeGauge);
      } else {
        log::Warnf("Unable to convert mysqlVariables Seconds_Behind_Master to float64 [%s]", behind);
        checkin::Update(kStatusTask, checkin::kError, "");
        ok = false;
      }
    }

    if (env.enablePerfSchema) {
      const double received = sample.Get("mysql.status.bytes_received").Value;
      const double sent = sample.Get("mysql.status.bytes_sent").Value;
      // Both counters must be positive; a zero bytes_sent leaves out both host counters.
      if (received > 0 && sent > 0) {
        sample.Add("host.status.bytes_received", received, core::telemetry::kTypeDerive);
        sample.Add("host.status.bytes_sent", sent, core::telemetry::kTypeDerive);
      }
    }

    // Events go out before the sample of the same tick.
    for (auto& e : events) env.events->Send(std::move(e));
    env.metricData->Send(std::move(sample));
    if (ok) checkin::Update(kStatusTask, checkin::kOK, "");
  }
}

}  // namespace bw::bw_mysql_metrics
