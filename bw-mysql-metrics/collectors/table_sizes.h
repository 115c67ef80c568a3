#pragma once
// The size poller "getSizeMetrics" (enable-table-sizes): data, index and
// free space, total and row count of the largest tables and schemas, as
// gauges "host.tables.<table>.<kind>" and "host.dbs.<schema>.<kind>".
//
// It reads information_schema.TABLES in small batches of one schema's
// tables, bounded by table-name ranges, one batch per second, so the server
// never builds statistics for all tables at once. A pass over every batch
// ends with a sample of the top-table-limit tables and top-schema-limit
// schemas (the rest summed under "other"), re-sent every second until the
// next pass ends. Between passes the table lists are read again, one schema
// per second, and the batch size is chosen so that a pass takes about
// tgt-size-metrics-interval.
//
// It gives up for good when the server makes it expensive: before starting
// (innodb_stats_on_metadata on, or more than 50,000 tables unless forced),
// after error-limit failed batches in a row, or when the moving average of
// batch read times passes time-abort ("Size Metrics Aborted").
//
// Names from the server go into statements only as bound values, and batch
// bounds compare bytes: information_schema compares names without regard
// to case, which would put a table "A" into the batch of "a" as well.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "bw-mysql-metrics/collectors/runner.h"
#include "core/telemetry/telemetry.h"
#include "errors/errors.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kSizeMetricsTask[] = "getSizeMetrics";

// Start-up.
inline constexpr char kSizeMetricsDisabled[] = "size metrics disabled:";
inline constexpr char kStatsOnMetadataUnreadable[] = "can't access innodb_stats_on_metadata: ";
inline constexpr char kStatsOnMetadataOn[] =
    "innodb_stats_on_metadata is ON, and that makes I_S.TABLES access very expensive";
inline constexpr char kTablesUnreadable[] = "can't access I_S.TABLES: ";
inline constexpr char kTooManyTables[] = "too many tables %d > %d";
inline constexpr int64_t kMaxTablesUnforced = 50000;

// The poller's lines.
inline constexpr char kNoSchemas[] = "no schemas found, cannot generate table size metrics";
inline constexpr char kTableListFailed[] = "getSizeMetrics table list failed:";
inline constexpr char kTableBatchesFailed[] = "getSizeMetrics table batches failed";
inline constexpr char kWillUse[] = "getSizeMetrics will use";
inline constexpr char kTooManyErrors[] = "getSizeMetrics: too many errors seen; exiting";
inline constexpr char kBatchQueryFailed[] = "getSizeMetrics batchQuery %s failed: %v";
inline constexpr char kNoSizeAvailable[] = "getSizeMetrics no size available for tables %s: %q/%q";
inline constexpr char kBatchScanFailed[] = "getSizeMetrics query for %s failed: %v";
inline constexpr char kShortFetch[] = "getSizeMetrics short fetch:";
inline constexpr char kRebatchFailed[] = "getSizeMetrics rebatch failed:";

// The action timer of the batch reads and its report.
inline constexpr char kSizeReadTimer[] = "Delay reading table size";
inline constexpr char kSizeAbortedType[] = "Size Metrics Aborted";
inline constexpr char kSizeAbortedMessage[] = "Poll time exceeded, lasting %v. Disabling table size metrics";

inline constexpr char kTableMetricPrefix[] = "host.tables.";
inline constexpr char kSchemaMetricPrefix[] = "host.dbs.";

// Schemas never polled, whatever schema-blacklist says.
inline constexpr const char* kFixedSchemaExclusions[] = {
    "common_schema", "information_schema", "lost+found", "mysql", "performance_schema", "processlist", "sys",
};

// The statements (without the comment tag); "?" are bound values.
inline constexpr char kStatsOnMetadataSQL[] = "SELECT @@innodb_stats_on_metadata";
inline constexpr char kCountTablesSQL[] = "SELECT COUNT(*) FROM information_schema.TABLES";
inline constexpr char kSchemaListSQL[] =
    "\n\t\t\tSELECT\n\t\t\t\tschema_name\n\t\t\tFROM\n\t\t\t\tinformation_schema.SCHEMATA\n\t\t\tWHERE\n\t\t\t\t"
    "schema_name NOT IN (%s)";
inline constexpr char kTableListSQL[] =
    "\n\t\t\tSELECT\n\t\t\t\ttable_name\n\t\t\tFROM\n\t\t\t\tinformation_schema.TABLES\n\t\t\tWHERE\n\t\t\t\t"
    "table_schema=? AND CAST(table_schema AS BINARY)=CAST(? AS BINARY)";
inline constexpr char kBatchColumns[] =
    "SELECT table_schema, table_name, data_length, index_length, data_free, table_rows FROM information_schema.TABLES";

// The exclusion list: the fixed names and every entry of schema-blacklist
// (split at ",", trimmed, lower-cased, empty entries left out), each once.
std::vector<std::string> parseBlacklistedSchemas(std::string_view option);

// The schema-list statement for n excluded names ("?" each).
std::string schemaListSQL(size_t excluded);

// One schema's tables, sorted byte-wise.
struct tableCountList {
  std::string schema;
  std::vector<std::string> tables;
  std::string String() const;  // "%s count=%d"
};

// The tables of one batch query: one schema's tables from first to last
// (byte-wise, both included; an empty bound is open).
struct tableBatch {
  std::string schema;
  std::string first;
  std::string last;
  int tblCount = 0;

  // "%s[%q..%q:%d]"
  std::string String() const;
  // The statement (without the comment tag) and its values in order.
  std::string sql() const;
  std::vector<std::string> args() const;
};

using tableBatchList = std::vector<tableBatch>;
// Every batch's text and a blank, then "count=%d".
std::string String(const tableBatchList& batches);

// The batches of at most n tables (0 counts as 1; below 0: none): a whole
// schema when it fits, else ranges of n names and the remainder.
tableBatchList getTableBatches(const std::vector<tableCountList>& lists, int n);

// The batch size after a rebuild: 1 when max-subbatch-size is 1, else the
// tables per second that spread a pass over the target interval (whole
// seconds, at least 1), at most max-subbatch-size.
int rebatchSize(int64_t tables, int64_t targetSeconds, int maxSubbatchSize);

// One table's or schema's sizes.
struct sizeData {
  std::string name;
  double data = 0;
  double index = 0;
  double free = 0;
  double rows = 0;
};

// Sizes by metric-name component.
using SizeAccumulator = std::map<std::string, sizeData>;

// Adds d under key (the metric-name component of d's name); a key met
// again keeps its first name and sums the sizes.
void aggregateSizeData(SizeAccumulator& acc, const std::string& key, const sizeData& d);

// The kept entries: a name stays when it is among the n largest by data,
// index, free or rows; the rest is summed into "other".
std::vector<sizeData> getTop(const SizeAccumulator& acc, int n);

// The five gauges of every kept table and schema.
core::telemetry::Sample makeSample(const std::vector<sizeData>& tables, const std::vector<sizeData>& schemas,
                                   uint64_t host, core::ts::Ts at);

// A size as read: below 0 or above 2^63 counts as 0.
double clampSize(double v);

// The options the poller reads once at its start.
struct SizeSettings {
  bool forced = false;  // enable-table-sizes "true"
  std::string schemaBlacklist;
  int maxSubbatchSize = 50;
  int64_t targetSeconds = 3600;  // tgt-size-metrics-interval, at least 1
  int errorLimit = 5;
  std::chrono::nanoseconds timeAbort{std::chrono::seconds(3)};
  int topTableLimit = 50;
  int topSchemaLimit = 50;
};
SizeSettings sizeSettings(const Context& ctx);

class TableSizes final : public PeriodicCollector {
 public:
  explicit TableSizes(Context& ctx);
  TableSizes(Context& ctx, SizeSettings settings);

  // The schema list of the first pass.
  bool Start() override;
  Next Collect(Pass& pass) override;

 private:
  // The table lists, read one schema per tick.
  struct Lister {
    std::vector<std::string> schemas;
    size_t next = 0;
    std::vector<tableCountList> lists;
    int64_t total = 0;
  };
  Status beginListing();
  Status listNext();
  Next readBatch(Pass& pass);
  Next endPass(Pass& pass);
  Next rebuildStep(Pass& pass);
  Next finishRebuild(std::optional<Error> err);
  // The last pass's sample (the runner's kept one) as this tick's, with
  // the tick's outcome.
  Next sendLast(Pass& pass, bool ok);
  // The end for good, other than the ticks closing.
  Next giveUp();

  Context& ctx_;
  const SizeSettings settings_;
  const std::vector<std::string> excluded_;
  action::ewmaContext timing_;

  enum class Phase { kFirstListing, kPolling, kRebuilding };
  Phase phase_ = Phase::kFirstListing;
  Lister lister_;
  tableBatchList batches_;
  size_t at_ = 0;
  int errors_ = 0;
  SizeAccumulator tables_;
  SizeAccumulator schemas_;
};

// The probe: none when sizes may be read; forced skips the table count.
Status sizeMetricsAvailable(Context& ctx, bool forced);

// The table's gate: enable-table-sizes not "false" and the probe's
// success; a failed probe logs kSizeMetricsDisabled (WARN when forced).
bool sizeMetricsGate(Context& ctx);

}  // namespace bw::bw_mysql_metrics::collectors
