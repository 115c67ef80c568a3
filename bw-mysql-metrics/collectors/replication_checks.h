#pragma once
// The replication heartbeat ("runReplicationChecks", gated by
// repl-heartbeat): every agent writes its server's row of the heartbeat
// table once a second (the writer "pingReplDelay", on the one-second
// ticker) and reads, at each half second, the newest row another server
// wrote (the reader "getReplDelay", on the half-second ticker), reporting
// its age as the replication delay. While the reader runs, the status task
// leaves that gauge to it (VariableCheckers::replHeartbeat); when the table
// is unusable the flag is cleared and the status task reports the delay
// from the replica status again.
//
// The table must exist; the agent never creates it. Its name is taken only
// as database.table of letters, digits, '_' and '$', so it can go into the
// statements as an identifier; any other name is "not configured".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/runner.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kReplicationChecksTask[] = "runReplicationChecks";
inline constexpr char kHeartbeatReaderTask[] = "getReplDelay";
inline constexpr char kHeartbeatWriterTask[] = "pingReplDelay";
inline constexpr char kHeartbeatReaderSubscription[] = "runReplicationChecksHalf";
inline constexpr char kHeartbeatWriterSubscription[] = "runReplicationChecksOne";

inline constexpr char kReplicationDisabled[] = "replication delay checks are disabled";
inline constexpr char kHeartbeatReadOnly[] = "Heartbeat: read-only server, disabling writes [%s/%s]";
inline constexpr char kHeartbeatVariables[] = "@@binlog_format=%s, @@server_id=%d";
inline constexpr char kHeartbeatInvalidServerID[] = "invalid @@server_id:";
inline constexpr char kHeartbeatProbeFailed[] = "Error querying heartbeat table: %v";
inline constexpr char kHeartbeatNoTable[] = "no replication heartbeat table configured by the name ";
inline constexpr char kHeartbeatStarted[] = "replication heartbeat routines started";
inline constexpr char kHeartbeatBadName[] =
    "invalid table name: expected database.table, each of 1 to 64 letters, digits, '_' or '$'";
inline constexpr char kHeartbeatInsertFailed[] = "couldn't INSERT heartbeat";
inline constexpr char kHeartbeatLag[] = "replication lag at %f is %f relative to %d";

inline constexpr char kHeartbeatNotConfiguredType[] = "Replication Heartbeat Not Configured";
inline constexpr char kHeartbeatNotConfiguredMessage[] =
    "Heartbeat table could not be reached. If you want to set it up see ";
inline constexpr char kHeartbeatFailureType[] = "Replication Heartbeat Failure";
inline constexpr char kHeartbeatSelectFailed[] = "Can't SELECT heartbeat table %s: %s";
inline constexpr char kHeartbeatInsertEvent[] = "Can't INSERT heartbeat table %s: %s";
inline constexpr char kHeartbeatUpdateFailed[] = "Can't UPDATE heartbeat table %s: %s";
inline constexpr char kHeartbeatTimer[] = "Get replication delay";

// The statements over the table identifier ("`db`.`table`"); values are
// bound. The read takes every row (one per server): the time-to-live is
// the reader's to judge (HeartbeatDelay), since a fresh row of a writer
// whose clock is behind by more than it still counts.
std::string HeartbeatProbeSQL(std::string_view table);
std::string HeartbeatInsertSQL(std::string_view table);
std::string HeartbeatUpdateSQL(std::string_view table);
std::string HeartbeatReadSQL(std::string_view table);

// The option's table name as a quoted identifier ("`db`.`table`"), or none
// when it is not database.table with each part 1 to 64 of [A-Za-z0-9_$].
std::optional<std::string> HeartbeatTableIdentifier(std::string_view name);

// Whether the server is read-only by its two variables' texts (either one
// true by isBoolTrue); logs kHeartbeatReadOnly when it is.
bool replicationReadOnly(const std::string& readOnly, const std::string& innodbReadOnly);

// server_id as the variables checker holds it: "missing var" when absent,
// "cannot parse: ..." when it is not an unsigned 32-bit decimal.
Result<uint32_t> parseServerID(const std::pair<std::string, bool>& variable);

// One row of the heartbeat table.
struct HeartbeatRow {
  uint32_t serverID = 0;
  uint64_t hostID = 0;
  double ts = 0;
};

// The reader's delay from read to read. Which rows count: those of other
// servers, each either younger than the time-to-live or changed since the
// previous read (rows are written every second, so a changed row is a
// fresh one, whatever the clocks say); the newest of them (largest ts)
// sets the delay to now - (ts + 0.5), never below 0: the reader ticks half
// a second after the writer, and a row stamped after now (the writer's
// clock ahead, the read running late in its second) is no delay. With no
// row counting the delay stays as it was. Pure; one task uses it.
class HeartbeatDelay {
 public:
  HeartbeatDelay(uint32_t ownServerID, double ttlSeconds) : own_(ownServerID), ttl_(ttlSeconds) {}
  // One read's rows, its result back at now (Unix seconds with fraction):
  // the server whose row set the delay, none when no row counted.
  std::optional<uint32_t> Update(const std::vector<HeartbeatRow>& rows, double now);
  double Delay() const { return delay_; }

 private:
  const uint32_t own_;
  const double ttl_;
  double delay_ = 0;
  // Each other server's ts at the previous read; none before the first.
  std::optional<std::map<uint32_t, double>> seen_;
};

// The reader: once a half second, the delay by HeartbeatDelay with now
// taken on the task's clock as the read returns (not the tick's time), as
// the gauge kReplicationDelayMetric. A tick without a row that counts
// repeats the last delay; a failed read sends nothing, and its first
// logged failure of the reader's life the "Can't SELECT" event.
// table: the option's text (for messages); identifier: its quoted form.
class HeartbeatReader final : public PeriodicCollector {
 public:
  HeartbeatReader(Context& ctx, std::string table, std::string identifier, uint32_t serverID);
  Next Collect(Pass& pass) override;

 private:
  bw::Status read(std::vector<HeartbeatRow>& out);

  Context& ctx_;
  const std::string table_;
  const uint32_t serverID_;
  Statement read_;
  HeartbeatDelay delay_;
  uint32_t from_ = 0;
  bool eventSent_ = false;
};

// The writer: the server's own row, inserted once (a failed insert ends the
// task with the "Can't INSERT" event) and kept current by an update every
// second (the first logged failure of its life: the "Can't UPDATE" event).
class HeartbeatWriter final : public PeriodicCollector {
 public:
  HeartbeatWriter(Context& ctx, std::string table, std::string identifier, uint32_t serverID);
  Next Collect(Pass& pass) override;

 private:
  Context& ctx_;
  const std::string table_;
  const uint32_t serverID_;
  Statement insert_;
  Statement update_;
  bool inserted_ = false;
  bool eventSent_ = false;
};

// The gate: repl-heartbeat; when off, logs kReplicationDisabled.
bool replicationGate(Context& ctx);

// The task's body: waits for the server variables (ended by the task's
// stop), decides read-only, sets up and starts the reader and, unless
// read-only, the writer, then returns.
void runReplicationChecks(Context& ctx);

}  // namespace bw::bw_mysql_metrics::collectors
