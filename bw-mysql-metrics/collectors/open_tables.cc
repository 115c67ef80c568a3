/*
 * Runs SHOW OPEN TABLES on a schedule and turns its rows into per-table gauges, guarded by a cap
 * on the server's Open_tables status. Each Collect first judges the previous statement's runtime,
 * then checks whether the tick is due. It reads Open_tables from the status checker and asks
 * OpenTablesCap whether to run, posting stop or start events on a change. Rows are summed per
 * table key by AddOpenTable and emitted by AddOpenTablesPoints. lastRuntime_ and lastHighAlert_
 * carry one pass's outcome into the next, and cap_ keeps its paused state across passes.
 */
#include "bw-mysql-metrics/collectors/open_tables.h"

#include <chrono>

#include "bw-mysql-metrics/events.h"
#include "bw-mysql-metrics/status/detectors/variables.h"
#include "log/log.h"
#include "metricagent/metricagent.h"

namespace bw::bw_mysql_metrics::collectors {

bool OpenTablesCap::Allow(int64_t n, Change& change) {
  // change is always written, so callers need not initialize it.
  change = Change::kNone;
  if (n > max_) {
    // Only the first pass above max reports kStopped; later ones report kNone while paused.
    if (!paused_) change = Change::kStopped;
    paused_ = true;
    return false;
  }
  // With max 1000 and leeway 10, a paused cap refuses 991 through 1000 and allows 990.
  if (paused_ && n > max_ - leeway_) return false;
  // Resuming does not clear paused_; the caller's Clear does that once the statement has run or
  // failed.
  if (paused_) change = Change::kStarted;
  return true;
}

void AddOpenTable(std::map<std::string, OpenTableCounts>& byKey, std::string_view database, std::string_view table,
                  double inUse, double nameLocked) {
  // Rows that map to the same key are merged. Two shop/Orders rows with inUse 1 and 2 give count 2
  // and used 3.
  OpenTableCounts& c = byKey[metricagent::ObjectNameToMetricComponent(database) + "_" +
                             metricagent::ObjectNameToMetricComponent(table)];
  c.count += 1;
  c.used += inUse;
  c.locked += nameLocked;
}

void AddOpenTablesPoints(core::telemetry::Sample& s, const std::map<std::string, OpenTableCounts>& byKey) {
  // std::map iterates in key order, so points are added sorted by table key.
  for (const auto& [key, c] : byKey) {
    const std::string prefix = "mysql.tables." + key + ".open.";
    s.Add(prefix + "count", c.count, core::telemetry::kTypeGauge);
    s.Add(prefix + "used", c.used, core::telemetry::kTypeGauge);
    s.Add(prefix + "locked", c.locked, core::telemetry::kTypeGauge);
  }
}

OpenTables::OpenTables(Context& ctx)
    : ctx_(ctx),
      period_(static_cast<uint32_t>(ctx.Options().showOpenTables)),
      silent_(period_ == kOpenTablesSilentPeriod),
      timed_(ctx, kOpenTablesTimer, {kOpenTablesSQL}),
      untimed_(ctx, "", {kOpenTablesSQL}),
      cap_(ctx.Options().maxOpenTables, ctx.Options().maxOpenTablesLeeway) {}

bool OpenTables::Start() {
  // A period of 0 is the only value that keeps the task from starting.
  if (period_ != 0) return true;
  log::Println(kOpenTablesDisabled);
  return false;
}

api_client::Event OpenTables::event(const Pass& pass, const char* type, const char* message) const {
  api_client::Event e = NewEvent(ctx_.Clock(), ctx_.HostID(), type, "info", message);
  e.Start = pass.Ts().Seconds();
  return e;
}

Next OpenTables::Collect(Pass& pass) {
  // The previous statement's runtime: slow outside high alert ends the
  // task; under high alert it is forgiven.
  if (lastRuntime_ > 1.0) {
    if (!lastHighAlert_) {
      log::Println(kOpenTablesSlow, lastRuntime_);
      return Next::Warn().End();
    }
    // Reset so a forgiven slow run is not judged again on the next pass.
    lastRuntime_ = 0;
  }
  // Recorded before the due check, so both the statement choice below and the next pass's slowness
  // check see this tick's alert state.
  lastHighAlert_ = pass.HighAlert();
  if (!pass.Due(period_, static_cast<uint32_t>(ctx_.HostID()))) return Next::Quiet();

  auto [v, found] = ctx_.Checkers().mysqlStatus->GetVariable("Open_tables");
  // A missing or empty value skips the pass without touching the cap.
  if (!found || v.empty()) {
    log::Debugln("Open_tables not yet ready");
    return Next::Quiet();
  }
  log::Debugln("SHOW OPEN TABLES tick", pass.Ts().Seconds(), "open tables:", v);
  // The value is parsed as a float and truncated for the cap, so "1000.7" compares as 1000.
  auto n = status::detectors::ParseFloat(v);
  if (!n) {
    log::Warnf(kOpenTablesNotNumber, v);
    // A value that cannot be parsed ends the task with an error status.
    return Next::Error().End();
  }
  OpenTablesCap::Change change;
  const bool allowed = cap_.Allow(static_cast<int64_t>(*n), change);
  // The cap's state changes the same way whether or not silent_ is set; silent_ only suppresses
  // the events.
  if (!silent_ && change == OpenTablesCap::Change::kStopped) {
    pass.Event(event(pass, kOpenTablesStoppedType, kOpenTablesStoppedMessage));
  }
  if (!silent_ && change == OpenTablesCap::Change::kStarted) {
    pass.Event(event(pass, kOpenTablesStartedType, kOpenTablesStartedMessage));
  }
  // While paused the statement is skipped entirely.
  if (!allowed) return Next::Quiet();

  // Under high alert the statement runs on every tick and is not timed.
  const clock::TimePoint began = ctx_.Clock().Now();
  auto rows = ctx_.Query(lastHighAlert_ ? untimed_ : timed_);
  if (!rows) {
    // A failed statement still clears the pause and is only logged, keeping the task's status OK.
    // lastRuntime_ keeps its earlier value.
    cap_.Clear();
    return Next::Ok().Log(rows.error());
  }
  // Only the query call is timed, not the reading of its rows.
  lastRuntime_ = std::chrono::duration<double>(ctx_.Clock().Now() - began).count();
  log::Debugln("SHOW OPEN TABLES executed in", lastRuntime_);

  std::map<std::string, OpenTableCounts> byKey;
  std::string_view database, table;
  double inUse = 0, nameLocked = 0;
  while (rows->Next()) {
    // A row that fails to scan is logged and skipped; the remaining rows still count.
    if (auto s = rows->Scan(database, table, inUse, nameLocked); !s) {
      log::Warnln(s.error());
      continue;
    }
    AddOpenTable(byKey, database, table, inUse, nameLocked);
  }
  AddOpenTablesPoints(pass.Sample(), byKey);
  // Without this Clear, the cap would stay paused after a kStarted. Every later pass would again
  // need n <= max - leeway and would announce kStarted again.
  cap_.Clear();
  return Next::Ok();
}

}  // namespace bw::bw_mysql_metrics::collectors
