/*
 * Runs one status pass per Collect call. It updates the MySQL status checker and, only when that
 * succeeds, feeds its change set to the restart, replication and max-connections detectors, plus
 * the fault detector if Start built one. Next come the Aurora replica checker (on Aurora
 * instances) and the replica checker, then the replication delay and the host byte counters. Any
 * failure along the way makes the pass return Next::Error. Two pieces of state persist across
 * passes: auroraStatus_, which is dropped for good once the replica table is found missing, and
 * slaveMonitorNeeded_, which caches what the server version says.
 */
#include "bw-mysql-metrics/collectors/status.h"

#include <optional>

#include "log/log.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

// Sent when the version is unknown or SlaveMonitorNeeded finds the older privilege set, so it
// names both privileges.
constexpr char kReplicaPrivilegeMessage[] =
    "User lacks REPLICATION CLIENT (SLAVE MONITOR on MariaDB) privilege, so we can't monitor replication. "
    "If you want to set it up see ";
// A MariaDB user may well hold REPLICATION CLIENT (BINLOG MONITOR), which
// no longer allows SHOW SLAVE STATUS there: the event names what is missing.
constexpr char kSlaveMonitorPrivilegeMessage[] =
    "User lacks SLAVE MONITOR privilege, so we can't monitor replication (from MariaDB 10.5.9 on, "
    "REPLICATION CLIENT does not allow SHOW SLAVE STATUS). If you want to set it up see ";
// Asked only to decide which of the two privilege messages applies.
constexpr char kVersionSQL[] = "SELECT @@version";
constexpr char kAuroraConsequence[] = "can't monitor Aurora replication";

// The names of the points this collector adds beside the checkers'.
struct Names {
  core::telemetry::Name delay{kReplicationDelayMetric};
  core::telemetry::Name received{"mysql.status.bytes_received"};
  core::telemetry::Name sent{"mysql.status.bytes_sent"};
  core::telemetry::Name hostReceived{"host.status.bytes_received"};
  core::telemetry::Name hostSent{"host.status.bytes_sent"};
};

// Built on the first call and never destroyed, so the reference stays valid for the life of the
// process.
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

}  // namespace

// auroraStatus_ points into the checker set and may be null; Collect skips Aurora while it is
// null.
Status::Status(Context& ctx)
    : ctx_(ctx),
      checkers_(ctx.Checkers()),
      restart_(ctx.HostID(), {ctx.Options().restartMinUptimeDecrease, ctx.Options().failoverMinUptimeIncrease},
               ctx.Hooks().restartExit),
      replication_(ctx.HostID(), *checkers_.slaveStatus, ctx.Stop()),
      maxConns_(ctx.HostID(), *checkers_.mysqlVariables, ctx.Options().maxDbConnsThreshold),
      aurora_(ctx.HostID()),
      auroraStatus_(checkers_.auroraReplicaStatus.get()) {}

bool Status::Start() {
  // Returning false leaves the collector unstarted.
  if (!ctx_.Options().showStatus) {
    log::Println(kStatusDisabled);
    return false;
  }
  // The fault detector exists only if the hook is set and returns a registry; "pile-up" is left
  // out of the specs when its detector is disabled.
  if (ctx_.Hooks().newFaultRegistry) {
    std::vector<std::string> specs = {"stall"};
    if (!ctx_.Options().disablePileupDetector) specs.push_back("pile-up");
    faultRegistry_ = ctx_.Hooks().newFaultRegistry(specs);
    if (faultRegistry_) {
      faults_ =
          std::make_unique<status::detectors::FaultEventDetector>(ctx_.HostID(), *faultRegistry_, ctx_.FaultsToSend());
    }
  }
  return true;
}

Next Status::Collect(Pass& pass) {
  const core::ts::Ts ts = pass.Ts();
  core::telemetry::Sample& sample = pass.Sample();
  const bool force = pass.HighAlert();
  // The text of the last failure of this pass, in the order they happen.
  std::optional<std::string> failure;
  auto add = [&pass](status::detectors::Events events) {
    for (auto& e : events) pass.Event(std::move(e));
  };

  auto status = checkers_.mysqlStatus->Update(ctx_.Stop(), ts, &sample, force);
  if (!status) {
    log::Warnln("couldn't update MySQL status variables:", status.error());
    // An empty text still marks the pass failed, since failure becomes engaged; a later failure
    // overwrites it with its own text.
    failure = "";
  } else {
    // The checkpoint is set only after a successful status update.
    if (ctx_.Hooks().setCheckPoint) ctx_.Hooks().setCheckPoint();
    const status::detectors::ChangeSet& changes = status->changes;
    add(restart_.DetectEvent(ts, changes, &sample));
    add(replication_.DetectEvent(ts, changes, &sample));
    add(maxConns_.DetectEvent(ts, changes, &sample));
    if (faults_) add(faults_->DetectEvent(ts, changes, &sample));
  }

  if (auroraStatus_ != nullptr && checkers_.isAuroraInstance.IsTrue()) {
    auto a = auroraStatus_->Update(ctx_.Stop(), ts, &sample, force);
    if (a) {
      add(aurora_.DetectEvent(ts, a->changes, &sample));
    } else if (a.error().Is(status::kNoAuroraReplicaTable)) {
      // A missing table is not an error: Aurora is no longer queried by this collector.
      auroraStatus_ = nullptr;
    } else if (a.error().Is(status::kNoAuroraReplicaPrivilege)) {
      // The privilege is recorded in the registry, and the failure text ends the pass in error.
      ctx_.Privileges().needsSelectPrivilege(kAuroraReplicaTable, kAuroraConsequence, &ctx_.Events());
      failure = std::string("User lacks SELECT privilege for table ") + kAuroraReplicaTable + ", so we " +
                kAuroraConsequence + ".";
    } else {
      log::Warnln("couldn't get Aurora replica status:", a.error());
    }
  }

  // The replica checker is read here on its own period; the detectors and
  // the lookups below use its snapshot. Only a missing privilege is told,
  // once, through the privilege registry.
  auto replica = checkers_.slaveStatus->Update(ctx_.Stop(), ts, &sample, force);
  // This only applies to an access-denied error, and only while the registry still counts the
  // privilege as held.
  if (!replica && replica.error().Code() == sqldb::kErSpecificAccessDenied && ctx_.Privileges().hasPrivilege(kReplicaPrivilegeKey)) {
    ctx_.Privileges().needsPrivilege(kReplicaPrivilegeKey, replicaPrivilegeMessage() + kPrivilegesDocs,
                                     &ctx_.Events());
  }
  // Only an unparsable delay fails the pass.
  if (!addReplicationDelay(sample)) failure = "";

  if (ctx_.Options().enablePerfSchema) {
    // Host counters are copied only when both MySQL counters are positive; a zero or missing one
    // adds neither.
    const double received = sample.Get(names().received).Value;
    const double sent = sample.Get(names().sent).Value;
    if (received > 0 && sent > 0) {
      sample.Add(names().hostReceived, received, core::telemetry::kTypeDerive);
      sample.Add(names().hostSent, sent, core::telemetry::kTypeDerive);
    }
  }
  // An engaged optional, even one that is empty, gives Next::Error.
  return failure ? Next::Error(*failure) : Next::Ok();
}

std::string Status::replicaPrivilegeMessage() {
  // The version is queried on each refusal until it has been read once; after that the cached
  // answer is used.
  if (!slaveMonitorNeeded_) {
    Statement sql(ctx_, "", {kVersionSQL});
    auto rows = ctx_.Query(sql);
    std::string version;
    if (rows && rows->Next() && rows->Scan(version)) slaveMonitorNeeded_ = SlaveMonitorNeeded(version);
    // Unread, the server is asked again with the next refusal; the
    // message meanwhile names both privileges.
    if (!slaveMonitorNeeded_) return kReplicaPrivilegeMessage;
  }
  return *slaveMonitorNeeded_ ? kSlaveMonitorPrivilegeMessage : kReplicaPrivilegeMessage;
}

bool Status::addReplicationDelay(core::telemetry::Sample& sample) {
  auto [behind, found] = checkers_.slaveStatus->GetVariable("Seconds_Behind_Master");
  const bool heartbeat = checkers_.replHeartbeat.load(std::memory_order_relaxed);
  // A missing or empty value, or heartbeat replication, adds no delay point and counts as success.
  if (!found || heartbeat || behind.empty()) return true;
  auto v = status::detectors::ParseFloat(behind);
  if (!v) {
    log::Warnf("Unable to convert mysqlVariables Seconds_Behind_Master to float64 [%s]", behind);
    return false;
  }
  // The seconds are stored as microseconds: "12" becomes 12 × 1e6 = 12000000.
  sample.Add(names().delay, *v * 1e6, core::telemetry::kTypeGauge);
  return true;
}

}  // namespace bw::bw_mysql_metrics::collectors
