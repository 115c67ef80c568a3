#pragma once
// The InnoDB metrics task "getInnodbMetrics": once a second, every enabled
// row of INFORMATION_SCHEMA.INNODB_METRICS as a point. It ends for good when
// the table is missing or not readable.
//
// One task.

#include <cstdint>
#include <string>
#include <string_view>

#include "bw-mysql-metrics/privileges.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "eventreporter/eventreporter.h"
#include "sqldb/db.h"
#include "sys/selftelemetry.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kInnodbMetricsTask[] = "getInnodbMetrics";
inline constexpr char kInnodbMetricsSQL[] =
    "SELECT NAME, COUNT, TYPE FROM INFORMATION_SCHEMA.INNODB_METRICS WHERE STATUS = 'enabled'";
// MariaDB's table has no STATUS column (error 1054): its ENABLED column says
// the same.
inline constexpr char kInnodbMetricsEnabledSQL[] =
    "SELECT NAME, COUNT, TYPE FROM INFORMATION_SCHEMA.INNODB_METRICS WHERE ENABLED = 1";
inline constexpr char kInnodbMetricsPrefix[] = "mysql.status.i_s_innodb_metrics.";

// The point of one row: the scrubbed name under kInnodbMetricsPrefix, a
// gauge when type is "value" in any case, else a running total.
void AddInnodbMetric(core::telemetry::Sample& sample, std::string_view name, double count, std::string_view type);

struct InnodbMetricsEnv {
  sys::SampleQueue* metricData = nullptr;
  eventreporter::EventQueue* events = nullptr;
  sqldb::DB* db = nullptr;
  const chan::Signal* stop = nullptr;
  const clock::Clock* clock = nullptr;
  uint64_t hostID = 0;
  std::string commentPrefix;
  bool showStatus = true;
  Privileges* privileges = nullptr;
};

// Runs until ticks is closed, the table is missing (1109) or not readable
// (1227); at once when showStatus is off.
void getInnodbMetrics(const InnodbMetricsEnv& env, core::polytick::TickQueue& ticks);

}  // namespace bw::bw_mysql_metrics
