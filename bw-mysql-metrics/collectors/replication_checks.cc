/*
 * Sets up and runs the replication heartbeat. runReplicationChecks waits for the server variables,
 * reads server_id and the two read-only flags, turns the configured table name into a backquoted
 * identifier and probes the table once before starting anything. On success it starts the reader
 * on the half-second ticker and, unless the server is read-only, the writer on the one-second
 * ticker. On failure it clears VariableCheckers::replHeartbeat, sends the "not configured" event
 * and reports a warning. The writer inserts its own row once and then updates its timestamp, while
 * the reader reads every row into HeartbeatDelay, which keeps the previous read's timestamps to
 * tell moving rows from stale ones.
 */
#include "bw-mysql-metrics/collectors/replication_checks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "bw-mysql-metrics/agent_options.h"
#include "bw-mysql-metrics/collectors/runner.h"
#include "bw-mysql-metrics/collectors/status.h"
#include "bw-mysql-metrics/collectors/table.h"
#include "bw-mysql-metrics/events.h"
#include "bw-mysql-metrics/privileges.h"
#include "log/log.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::collectors {

std::string HeartbeatProbeSQL(std::string_view table) { return "SELECT * FROM " + std::string(table); }

std::string HeartbeatInsertSQL(std::string_view table) {
  return "INSERT IGNORE INTO " + std::string(table) + "(server_id, host_id, ts) VALUES(?, ?, ?)";
}

std::string HeartbeatUpdateSQL(std::string_view table) {
  return "UPDATE " + std::string(table) + " SET ts = ?, host_id = ? WHERE server_id = ?";
}

std::string HeartbeatReadSQL(std::string_view table) {
  return "SELECT server_id, host_id, ts FROM " + std::string(table) + " ORDER BY server_id";
}

namespace {

// Only letters, digits, '_' and '$', 1 to 64 of them, pass. A backquote or dot is rejected, so the
// part can be backquoted without escaping.
bool identifierPart(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

// Unix seconds with fraction: a time 1.5 s past the epoch gives 1.5.
double unixSeconds(clock::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

api_client::Event failureEvent(const Context& ctx, const char* format, const std::string& table,
                               const bw::Error& err) {
  // The format takes the table's text, then the error's text, matching the two %s of the
  // kHeartbeat*Failed formats.
  return NewEvent(ctx.Clock(), ctx.HostID(), kHeartbeatFailureType, "warn", log::Sprintf(format, table, err.Text()));
}

// The server variables: the variables task reads them; with show-variables
// 0 nobody does, so this task reads them itself, once a second until a
// read succeeds. False when the task's stop came first.
bool waitForVariables(Context& ctx) {
  status::detectors::BlacklistableVariableChecker& vars = *ctx.Checkers().mysqlVariables;
  // Another task reads the variables, so this one only waits for that read.
  if (ctx.Options().showVariables != 0) return vars.Wait(ctx.Stop());
  for (;;) {
    auto r = vars.Update(ctx.Stop(), core::ts::FromTime(ctx.Clock().Now()), nullptr, true);
    if (!r) log::Warnln("replication checks: can't read the server variables:", r.error());
    if (ctx.Stop().Fired()) return false;
    // Only a read that actually happened ends the loop; otherwise it retries a second later, and a
    // stop during the sleep returns false.
    if (r && r->read) return vars.Wait(ctx.Stop());
    if (!ctx.Clock().SleepFor(std::chrono::seconds(1), &ctx.Stop())) return false;
  }
}

// The set-up's error: the variables the heartbeat needs, the table's name
// and a first read of it.
bw::Status setUp(Context& ctx, const std::string& table, const std::optional<std::string>& identifier,
             uint32_t& serverID) {
  status::detectors::VariableChecker& vars = *ctx.Checkers().mysqlVariables;
  // A value such as "4294967296" fails here, so setUp fails and the task ends as "not configured"
  // without probing the table.
  auto id = parseServerID(vars.GetVariable("server_id"));
  if (!id) {
    log::Warnln(kHeartbeatInvalidServerID, id.error());
    return Fail(id.error());
  }
  serverID = *id;
  log::Printf(kHeartbeatVariables, vars.GetVariable("binlog_format").first, serverID);
  // A rejected name fails without touching the server. A valid one is probed with SELECT *, where
  // only whether the query runs matters and no row is read.
  bw::Status probe = identifier ? bw::Status(Ok()) : Fail(kHeartbeatBadName);
  if (probe) {
    Statement sql(ctx, "", {HeartbeatProbeSQL(*identifier)});
    auto rows = ctx.Query(sql);
    if (!rows) probe = Fail(rows.error());
  }
  if (!probe) {
    log::Warnf(kHeartbeatProbeFailed, probe.error());
    log::Warnln(kHeartbeatNoTable + table);
  }
  return probe;
}

}  // namespace

HeartbeatReader::HeartbeatReader(Context& ctx, std::string table, std::string identifier, uint32_t serverID)
    : PeriodicCollector({.errorPrefix = std::string(kHeartbeatReaderTask) + ":", .errorSticky = false}),
      ctx_(ctx),
      table_(std::move(table)),
      serverID_(serverID),
      read_(ctx, kHeartbeatTimer, {HeartbeatReadSQL(identifier)}),
      delay_(serverID, std::chrono::duration<double>(ctx.Options().replHeartbeatTTL).count()) {}

Next HeartbeatReader::Collect(Pass& pass) {
  std::vector<HeartbeatRow> rows;
  bw::Status st = read(rows);
  if (!st) {
    // The event goes out only for a failure the pass actually logged, and only once per reader.
    if (pass.LogError(st.error()) && !eventSent_) {
      pass.Event(failureEvent(ctx_, kHeartbeatSelectFailed, table_, st.error()));
      eventSent_ = true;
    }
    return Next::Ok().Drop();
  }
  // The rows are as old as they are when the read returns; the tick's own
  // time is behind them whenever the pass runs late in its second.
  const double now = unixSeconds(ctx_.Clock().Now());
  // from_ keeps the last server that set the delay, so a tick where no row counts still logs it
  // beside the repeated delay.
  if (auto from = delay_.Update(rows, now)) from_ = *from;
  log::Debugf(kHeartbeatLag, now, delay_.Delay(), from_);
  // The gauge is in whole microseconds: a delay of 0.2345678 s is sent as 234567.
  pass.Sample().Add(kReplicationDelayMetric, std::floor(delay_.Delay() * 1e6), core::telemetry::kTypeGauge);
  return Next::Ok();
}

bw::Status HeartbeatReader::read(std::vector<HeartbeatRow>& out) {
  auto rows = ctx_.Query(read_);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    HeartbeatRow r;
    if (auto s = rows->Scan(r.serverID, r.hostID, r.ts); !s) return s;
    out.push_back(r);
  }
  return Ok();
}

HeartbeatWriter::HeartbeatWriter(Context& ctx, std::string table, std::string identifier, uint32_t serverID)
    : PeriodicCollector({.errorPrefix = std::string(kHeartbeatWriterTask) + ":", .errorSticky = false}),
      ctx_(ctx),
      table_(std::move(table)),
      serverID_(serverID),
      insert_(ctx, "", {HeartbeatInsertSQL(identifier)}),
      update_(ctx, "", {HeartbeatUpdateSQL(identifier)}) {}

Next HeartbeatWriter::Collect(Pass& pass) {
  // The writer stamps the tick's time, while the reader measures against the clock as its read
  // returns.
  const double now = unixSeconds(pass.Time());
  if (!inserted_) {
    // INSERT IGNORE leaves an existing row for this server_id in place. A successful insert is the
    // whole first pass, and updates start on the next one.
    auto r = ctx_.Exec(insert_, serverID_, ctx_.HostID(), now);
    if (r) {
      inserted_ = true;
      return Next::Quiet();
    }
    log::Warnln(kHeartbeatInsertFailed, r.error());
    pass.Event(failureEvent(ctx_, kHeartbeatInsertEvent, table_, r.error()));
    // A failed insert ends the writer for good; the reader keeps running.
    return Next::Quiet().End();
  }
  log::Debugln("execing replication heartbeat", serverID_, ctx_.HostID(), now);
  // The arguments follow HeartbeatUpdateSQL's placeholders: ts, host_id, then server_id in the
  // WHERE.
  auto r = ctx_.Exec(update_, now, ctx_.HostID(), serverID_);
  if (!r) {
    if (pass.LogError(r.error()) && !eventSent_) {
      pass.Event(failureEvent(ctx_, kHeartbeatUpdateFailed, table_, r.error()));
      eventSent_ = true;
    }
  }
  return Next::Ok();
}

std::optional<std::string> HeartbeatTableIdentifier(std::string_view name) {
  // The name is split at the first dot. "db.t.x" gives table "t.x", which fails on its dot, while
  // "metrics.hb" gives "`metrics`.`hb`".
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view db = name.substr(0, dot), table = name.substr(dot + 1);
  if (!identifierPart(db) || !identifierPart(table)) return std::nullopt;
  return "`" + std::string(db) + "`.`" + std::string(table) + "`";
}

bool replicationReadOnly(const std::string& readOnly, const std::string& innodbReadOnly) {
  const bool ro = isBoolTrue(readOnly) || isBoolTrue(innodbReadOnly);
  if (ro) log::Printf(kHeartbeatReadOnly, readOnly, innodbReadOnly);
  return ro;
}

Result<uint32_t> parseServerID(const std::pair<std::string, bool>& variable) {
  if (!variable.second) return Fail("missing var");
  const std::string& s = variable.first;
  // A parse failure is then classified by its leading digits. "12abc" has digits "12" that parse,
  // so it is invalid syntax. "99999999999" has digits that overflow, so it is out of range. "" and
  // "-1" have no digits, so both are invalid syntax.
  if (std::optional<uint32_t> v = text::ParseNumber<uint32_t>(s)) return *v;
  // The leading digits alone not being a number means they are too many.
  const std::string_view digits = std::string_view(s).substr(0, s.find_first_not_of("0123456789"));
  if (!digits.empty() && !text::ParseNumber<uint32_t>(digits)) return Fail("cannot parse: value out of range: " + s);
  return Fail("cannot parse: invalid syntax: " + s);
}

// Example: own 1, ttl 60, now 1000. Server 2 at ts 995 is young and counts. Server 3 at ts 900,
// unchanged since the last read, is skipped. The delay is 1000 - (995 + 0.5) = 4.5.
std::optional<uint32_t> HeartbeatDelay::Update(const std::vector<HeartbeatRow>& rows, double now) {
  std::optional<uint32_t> from;
  double newest = 0;
  std::map<uint32_t, double> seen;
  for (const HeartbeatRow& r : rows) {
    if (r.serverID == own_) continue;
    // Every other server's ts is recorded, whether it counts or not, so the next read can tell
    // whether it moved.
    seen[r.serverID] = r.ts;
    // Past the time-to-live only a row that moved since the previous read
    // counts: one left behind by a server that stopped writing does not,
    // and one a writer keeps stamping with a clock far behind does.
    const bool young = r.ts > now - ttl_;
    bool moved = false;
    // Before the first read there is no previous map, so only young rows count. After it, a server
    // new to the table counts as moved.
    if (seen_) {
      auto it = seen_->find(r.serverID);
      moved = it == seen_->end() || it->second != r.ts;
    }
    if (!young && !moved) continue;
    // On equal timestamps the first row read keeps the delay.
    if (from && r.ts <= newest) continue;
    newest = r.ts;
    from = r.serverID;
  }
  seen_ = std::move(seen);
  // The reader ticks half a second after the writer: a row that came at
  // once is read a little after ts + 0.5 (by the time the read took).
  // Anything younger is no delay, a row stamped after now (the writer's
  // clock ahead, the read late in its second) included.
  if (from) delay_ = std::max(0.0, now - (newest + 0.5));
  return from;
}

bool replicationGate(Context& ctx) {
  if (!ctx.Options().replHeartbeat) log::Println(kReplicationDisabled);
  return ctx.Options().replHeartbeat;
}

void runReplicationChecks(Context& ctx) {
  if (!waitForVariables(ctx)) return;
  status::detectors::VariableChecker& vars = *ctx.Checkers().mysqlVariables;
  const bool readOnly =
      replicationReadOnly(vars.GetVariable("read_only").first, vars.GetVariable("innodb_read_only").first);

  const std::string& table = ctx.Options().replHeartbeatTable;
  const std::optional<std::string> identifier = HeartbeatTableIdentifier(table);
  uint32_t serverID = 0;
  if (!setUp(ctx, table, identifier, serverID)) {
    // With the flag cleared, the status task reports the delay from the replica status again.
    ctx.Checkers().replHeartbeat = false;
    ctx.SendEvent(NewEvent(ctx.Clock(), ctx.HostID(), kHeartbeatNotConfiguredType, "info",
                           std::string(kHeartbeatNotConfiguredMessage) + kPrivilegesDocs));
    ctx.Report(checkin::kWarn);
    return;
  }

  AgentEnv& env = ctx.Env();
  status::VariableCheckers* checkers = &ctx.Checkers();
  // setUp succeeded only with a valid identifier, so *identifier is set here.
  GoPeriodicWith<HeartbeatReader>(
      env, kHeartbeatReaderTask, CheckinKind::kStatus, ctx.HalfSec(),
      {.subscription = kHeartbeatReaderSubscription, .after = [checkers] { checkers->replHeartbeat = false; }},
      table, *identifier, serverID);
  // A read-only server writes no row, but its reader still reports the delay from the other
  // servers' rows.
  if (!readOnly) {
    GoPeriodicWith<HeartbeatWriter>(env, kHeartbeatWriterTask, CheckinKind::kStatus, ctx.OneSecondTicker(),
                                    {.subscription = kHeartbeatWriterSubscription}, table, *identifier, serverID);
  }
  log::Println(kHeartbeatStarted);
}

}  // namespace bw::bw_mysql_metrics::collectors
