#pragma once
// The row-statistics task "getRowMetrics" (enable-row-metrics, default
// "false"): the rows read and changed per table that servers with user
// statistics keep in information_schema.TABLE_STATISTICS, read on the first
// tick and then every 60th, the last values sent again every second in
// between. Numbered or hex-suffixed copies of a table (log_2017_01, ...)
// fold into one name (scrubObjectName). It ends above 10000 points.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bw-mysql-metrics/collectors/runner.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kRowMetricsTask[] = "getRowMetrics";
inline constexpr char kRowProbeSQL[] =
    "SELECT TABLE_SCHEMA, TABLE_NAME, ROWS_READ, ROWS_CHANGED, ROWS_CHANGED_X_INDEXES FROM "
    "`information_schema`.`TABLE_STATISTICS` LIMIT 1";
inline constexpr char kRowReadSQL[] =
    "SELECT TABLE_NAME, SUM(ROWS_READ), SUM(ROWS_CHANGED), SUM(ROWS_CHANGED_X_INDEXES) FROM "
    "`information_schema`.`TABLE_STATISTICS` GROUP BY TABLE_NAME ORDER BY NULL";
inline constexpr char kRowMetricsTimer[] = "Query row metrics";
inline constexpr char kRowMetricsUnavailable[] =
    "Table row metrics requested but unavailable, enable by setting userstat=1";
inline constexpr char kRowMetricsUnavailableType[] = "Row Metrics Unavailable";
inline constexpr char kNoRowStats[] = "no table row stats found";
inline constexpr char kRowMetricsTooMany[] = "Disabling row metrics, %d > %d objects";
inline constexpr size_t kRowMetricsMaxPoints = 10000;

// The length of the run of hex digits b starts with, but 0 when a letter
// g-z (any case) ends it; the whole length when b is all hex digits.
size_t skipHex(std::string_view b);
// Folds a table name: letters lower-cased; runs of other bytes (digits
// included) become one '?' ('_' stays '_'); after such a byte a run of hex
// digits not followed by a letter becomes '?'. log_2017_01 gives log_?_?,
// user_deadbeef gives user_?, user_data stays.
std::string scrubObjectName(std::string_view s);

// The three sums of one folded name.
struct RowsImpacted {
  uint64_t read = 0;
  uint64_t changed = 0;
  uint64_t changedXIdx = 0;
};
using RowsByName = std::unordered_map<std::string, RowsImpacted>;
// Adds one TABLE_STATISTICS row (its name folded) into byName.
void AddTableRows(RowsByName& byName, std::string_view tableName, const RowsImpacted& sums);
// The three metric names of each folded name, made once and shared by every
// sample that carries them. One task.
class RowPointNames {
 public:
  void Add(core::telemetry::Sample& s, const std::string& name, const RowsImpacted& r);

 private:
  core::telemetry::NameCache read_, changed_, changedXIdx_;
};
void AddRowPoints(core::telemetry::Sample& s, const RowsByName& byName, RowPointNames& names);

// The end of one read with the sums by folded name: their points into s and
// the ticks to skip (59), or the empty read's error (299 skipped), or the
// collector's end above kRowMetricsMaxPoints (nothing in s).
Next FinishRowRead(const RowsByName& byName, core::telemetry::Sample& s, uint32_t& skip, RowPointNames& names);

// The row probe: the statement runs and yields a row.
bool rowMetricsAvailable(Context& ctx);

// The gate: enable-row-metrics not "false" and the probe; when it fails and
// the option is "true", the warning and the "Row Metrics Unavailable" event.
bool rowMetricsGate(Context& ctx);

class RowMetrics final : public PeriodicCollector {
 public:
  explicit RowMetrics(Context& ctx);
  Next Collect(Pass& pass) override;

 private:
  Context& ctx_;
  Statement read_;
  RowPointNames names_;
  size_t previousNames_ = 0;
};

}  // namespace bw::bw_mysql_metrics::collectors
