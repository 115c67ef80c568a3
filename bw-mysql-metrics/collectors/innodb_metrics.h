#pragma once
// The InnoDB metrics task "getInnodbMetrics": once a second, every enabled
// row of INFORMATION_SCHEMA.INNODB_METRICS as a point. It ends for good when
// the table is missing or not readable.

#include <cstdint>
#include <string>
#include <string_view>

#include "bw-mysql-metrics/collectors/runner.h"
#include "core/telemetry/telemetry.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kInnodbMetricsTask[] = "getInnodbMetrics";
inline constexpr char kInnodbMetricsTimer[] = "Query InnoDB metrics";
inline constexpr char kInnodbMetricsSQL[] =
    "SELECT NAME, COUNT, TYPE FROM INFORMATION_SCHEMA.INNODB_METRICS WHERE STATUS = 'enabled'";
// MariaDB's table has no STATUS column (error 1054): its ENABLED column says
// the same.
inline constexpr char kInnodbMetricsEnabledSQL[] =
    "SELECT NAME, COUNT, TYPE FROM INFORMATION_SCHEMA.INNODB_METRICS WHERE ENABLED = 1";
inline constexpr char kInnodbMetricsPrefix[] = "mysql.status.i_s_innodb_metrics.";
inline constexpr char kInnodbMetricsDisabled[] = "InnoDB Metrics Sampling is disabled";
inline constexpr char kInnodbMetricsMissing[] = "INNODB_METRICS table not found, will not try to query InnoDB Metrics.";
// The check-in text when PROCESS is missing.
inline constexpr char kInnodbMetricsNoProcess[] =
    "User lacks PROCESS privilege, so we can't use table "
    "`information_schema`.(`INNODB_METRICS`,`PROCESSLIST`) nor command SHOW PROCESSLIST.";

// The metric name of a row's NAME: scrubbed, under kInnodbMetricsPrefix.
std::string InnodbMetricName(std::string_view name);
// The point's type for a row's TYPE: a gauge when it is "value" in any
// case, else a running total.
uint8_t InnodbMetricType(std::string_view type);

class InnodbMetrics final : public PeriodicCollector {
 public:
  explicit InnodbMetrics(Context& ctx);
  // Off with show-status false ("InnoDB Metrics Sampling is disabled").
  bool Start() override;
  Next Collect(Pass& pass) override;

 private:
  Context& ctx_;
  Statement sql_;
  core::telemetry::NameCache names_;
};

}  // namespace bw::bw_mysql_metrics::collectors
