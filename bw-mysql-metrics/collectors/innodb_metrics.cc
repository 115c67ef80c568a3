/*
 * Runs the getInnodbMetrics pass: it reads the enabled INNODB_METRICS rows and adds each one as a
 * point. On an unknown-column error the statement switches once to its ENABLED = 1 form and keeps
 * that form for later passes. A missing table ends the task quietly, a missing PROCESS privilege
 * warns and ends it, and any other error fails only that pass.
 */
#include "bw-mysql-metrics/collectors/innodb_metrics.h"

#include <string>

#include "log/log.h"
#include "sqldb/errors.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::collectors {

std::string InnodbMetricName(std::string_view name) {
  // For example, "Buffer-Pool Reads" becomes "mysql.status.i_s_innodb_metrics.buffer_pool_reads".
  return std::string(kInnodbMetricsPrefix) + core::telemetry::ScrubMetricNameComponent(name);
}

uint8_t InnodbMetricType(std::string_view type) {
  // Only "value", in any case, gives a gauge; "values", "counter" and every other TYPE give a
  // derive.
  return text::EqualFoldASCII(type, "value") ? core::telemetry::kTypeGauge : core::telemetry::kTypeDerive;
}

InnodbMetrics::InnodbMetrics(Context& ctx)
    : PeriodicCollector({.errorPrefix = "getInnodbMetrics:", .errorSticky = true}),
      ctx_(ctx),
      sql_(ctx, kInnodbMetricsTimer, {kInnodbMetricsSQL, kInnodbMetricsEnabledSQL}) {}

bool InnodbMetrics::Start() {
  if (ctx_.Options().showStatus) return true;
  log::Warnln(kInnodbMetricsDisabled);
  return false;
}

Next InnodbMetrics::Collect(Pass& pass) {
  auto rows = ctx_.Query(sql_);
  // Switch succeeds only from the first form. If the fallback also fails with 1054, the error
  // reaches the default case and fails the pass.
  if (!rows && rows.error().Code() == sqldb::kErBadField && sql_.Switch()) rows = ctx_.Query(sql_);
  if (!rows) {
    switch (rows.error().Code()) {
      case sqldb::kErUnknownTable:
        log::Warnln(kInnodbMetricsMissing);
        return Next::Quiet().End();
      case sqldb::kErSpecificAccessDenied:
        // Records the need for PROCESS in the privilege registry, with the event queue so it can
        // raise an event.
        ctx_.Privileges().needsProcessPrivilege(&ctx_.Events());
        log::Warnln("Do not have privileges to query INNODB_METRICS table: ", rows.error());
        return Next::Warn(kInnodbMetricsNoProcess).End();
      default:
        return Next::Failed(rows.error());
    }
  }
  std::string_view name, type;
  double count = 0;
  while (rows->Next()) {
    // A row that fails to scan is logged and skipped, and the remaining rows are still added.
    if (auto s = rows->Scan(name, count, type); !s) {
      log::Warnln(s.error());
      continue;
    }
    // names_ turns NAME into its metric name through InnodbMetricName.
    pass.Sample().Add(names_.Get(name, InnodbMetricName), count, InnodbMetricType(type));
  }
  rows->Close();
  return Next::Ok();
}

}  // namespace bw::bw_mysql_metrics::collectors
