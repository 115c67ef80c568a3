/*
 * Reads InnoDB mutex wait totals from performance_schema and turns each row into derive points.
 * mutexMetricsGate decides whether the task runs at all. It weighs the option, the
 * performance_schema probe result and a trial read through mutexMetricsAvailable.
 * MutexMetrics::Collect then runs the timed read on each due tick and feeds every scanned row
 * through AddMutexPoints into the pass's sample. Whether any point came out decides the pause
 * before the next read.
 */
#include "bw-mysql-metrics/collectors/mutex_metrics.h"

#include <string>

#include "bw-mysql-metrics/events.h"
#include "log/log.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::collectors {

void AddMutexPoints(core::telemetry::Sample& s, std::string_view event, uint64_t count,
                    std::optional<double> waitMicros) {
  // A zero count yields no points at all, so any wait value on such a row is dropped too.
  if (count == 0) return;
  // For event "buf_pool_mutex" the names become mysql.mutex.innodb.buf_pool_mutex.count and
  // mysql.mutex.innodb.buf_pool_mutex.wait_us.
  const std::string prefix = "mysql.mutex.innodb." + core::telemetry::ScrubMetricNameComponent(event);
  s.Add(prefix + ".count", static_cast<double>(count), core::telemetry::kTypeDerive);
  // A NULL or zero wait leaves the row with only its count point.
  if (waitMicros && *waitMicros > 0) s.Add(prefix + ".wait_us", *waitMicros, core::telemetry::kTypeDerive);
}

bool mutexMetricsAvailable(Context& ctx) {
  // The probe runs the same SQL as the collector. A query that succeeds but returns no rows also
  // counts as unavailable.
  Statement probe(ctx, "", {kMutexReadSQL});
  auto rows = ctx.Query(probe);
  return rows && rows->Next();
}

bool mutexMetricsGate(Context& ctx) {
  const std::string& choice = ctx.Options().mutexMetrics.Choice();
  // Short-circuit order keeps the probe query from being sent when the option is "false" or
  // performance_schema is unusable.
  if (choice != "false" && ctx.Probes().perfSchemaAvailable && mutexMetricsAvailable(ctx)) return true;
  // Only an explicit "true" earns the warning and the event; "auto" fails silently.
  if (choice == "true") {
    log::Warnln(kMutexMetricsUnavailable);
    ctx.SendEvent(
        NewEvent(ctx.Clock(), ctx.HostID(), kMutexMetricsUnavailable, "warn", kMutexMetricsUnavailableMessage));
  }
  return false;
}

MutexMetrics::MutexMetrics(Context& ctx) : ctx_(ctx), read_(ctx, kMutexMetricsTimer, {kMutexReadSQL}) {}

Next MutexMetrics::Collect(Pass& pass) {
  auto rows = ctx_.Query(read_);
  if (!rows) {
    // An unknown table is what the summary table's absence gives on some
    // servers, a table that doesn't exist on others: either way it will not
    // appear while the server runs.
    if (rows.error().Code() == sqldb::kErUnknownTable || rows.error().Code() == sqldb::kErNoSuchTable) {
      log::Warnln(kMutexTableMissing);
      // The task ends without reporting an error, since a retry cannot find the table.
      return Next::Quiet().End();
    }
    // Other errors are reported, and the read is retried after 59 skipped ticks, so on the 60th.
    return Next::Failed(rows.error()).Pause(59);
  }
  std::string_view event;
  uint64_t count = 0;
  std::optional<double> waitMicros;
  while (rows->Next()) {
    // A row that fails to scan aborts the pass; points from earlier rows were already added to the
    // sample.
    if (auto s = rows->Scan(event, count, waitMicros); !s) return Next::Failed(s.error()).Pause(59);
    AddMutexPoints(pass.Sample(), event, count, waitMicros);
  }
  // Any row with a non-zero count keeps the 60-tick cadence. No points at all logs kNoMutexMetrics
  // and waits 300 ticks before the next read.
  if (pass.Sample().GetNumMetrics() > 0) return Next::Ok().Pause(59);
  return Next::Warn().Log(bw::Error(kNoMutexMetrics)).Pause(300);
}

}  // namespace bw::bw_mysql_metrics::collectors
