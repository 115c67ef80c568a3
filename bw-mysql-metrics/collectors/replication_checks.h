#pragma once
// The replication checks ("runReplicationChecks"), gated by repl-heartbeat.
// The heartbeat reader and writer are not part of this build yet: the task
// makes the read-only decision they start from, and the log says the
// checks do not run.

#include <string>

#include "bw-mysql-metrics/collectors/context.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kReplicationChecksTask[] = "runReplicationChecks";
inline constexpr char kReplicationDisabled[] = "replication delay checks are disabled";
inline constexpr char kHeartbeatReadOnly[] = "Heartbeat: read-only server, disabling writes [%s/%s]";
inline constexpr char kReplicationNotStarted[] = "replication delay checks not started (not available in this build)";
// What the replication checks read to decide whether the heartbeat may be
// written; read from the server itself, so the decision never waits on a
// variables collector that may be off (show-variables 0).
inline constexpr char kReadOnlyQuery[] = "SELECT @@read_only, @@innodb_read_only";

// Whether the server is read-only by its two variables' texts (either one
// true by isBoolTrue); logs kHeartbeatReadOnly when it is.
bool replicationReadOnly(const std::string& readOnly, const std::string& innodbReadOnly);

// The gate: repl-heartbeat; when off, logs kReplicationDisabled.
bool replicationGate(Context& ctx);

// The task's body: the read-only decision, cancelled by the task's stop.
void runReplicationChecks(Context& ctx);

}  // namespace bw::bw_mysql_metrics::collectors
