#pragma once
// The mutex-wait task "getMutexMetrics" (enable-mutex-metrics, default
// "auto", with performance_schema usable): how often each InnoDB mutex was
// waited for and for how long, from performance_schema, on the first tick
// and then every 60th (every 301st after a read that found nothing). It
// ends when the summary table is missing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "bw-mysql-metrics/collectors/runner.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kMutexMetricsTask[] = "getMutexMetrics";
inline constexpr char kMutexReadSQL[] =
    "SELECT SUBSTRING(EVENT_NAME,25) AS e, COUNT_STAR, SUM_TIMER_WAIT/1000000 AS wait_us FROM "
    "performance_schema.events_waits_summary_global_by_event_name WHERE COUNT_STAR>0 AND EVENT_NAME LIKE "
    "'wait/synch/mutex/innodb/%'";
inline constexpr char kMutexMetricsTimer[] = "Query mutex metrics";
inline constexpr char kMutexMetricsUnavailable[] = "Mutex Metrics Unavailable";
inline constexpr char kMutexMetricsUnavailableMessage[] =
    "Try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments";
inline constexpr char kMutexTableMissing[] =
    "P_S.events_waits_summary_global_by_event_name table not found, mutex stats disabled";
inline constexpr char kNoMutexMetrics[] =
    "no mutex metrics, try enabling 'wait/synch/mutex/innodb/%' in P_S.setup_instruments";

// The points of one row: ".count", and ".wait_us" when it is above 0; a
// row never waited for gives none.
void AddMutexPoints(core::telemetry::Sample& s, std::string_view event, uint64_t count,
                    std::optional<double> waitMicros);

// The mutex probe: the read runs and yields a row.
bool mutexMetricsAvailable(Context& ctx);

// The gate: enable-mutex-metrics not "false", performance_schema usable and
// the probe; when that fails and the option is "true", the warning and the
// "Mutex Metrics Unavailable" event.
bool mutexMetricsGate(Context& ctx);

class MutexMetrics final : public PeriodicCollector {
 public:
  explicit MutexMetrics(Context& ctx);
  Next Collect(Pass& pass) override;

 private:
  Context& ctx_;
  Statement read_;
};

}  // namespace bw::bw_mysql_metrics::collectors
