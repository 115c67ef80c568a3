#pragma once
// Digest metrics from performance_schema: the server's cumulative statement
// statistics (events_statements_summary_by_digest) turned into per-second
// rates per query identifier, per verb, per schema and in total, with gauges
// of the poll's own cost and the event for an overflow row that catches too
// many statements.
//
// DigestMetrics is the state of the "getQueryMetricsPS" task between polls
// and the work on one poll's rows; the task (a collector of the program)
// sends the statement under the digest lock and hands the rows in.
//
// Counters are read as exact unsigned 64-bit numbers and their differences
// taken in integers; only the rates are floating point.
//
// A row (DIGEST and schema) enters the derivative table when it is first
// counted. A row no earlier poll read is new since the previous poll: all of
// its statements fall in that interval. A row an earlier poll read but could
// not count (its DIGEST not yet identified, its cells unreadable) holds
// statements of unknown age: its first count only primes its rates (0 at
// that poll, for its query, verb, schema and the totals alike), and it has
// rates from the next poll on.
//
// Threads: a DigestMetrics belongs to its task. bwIdToVerb is process-wide
// and safe from any task.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api-client/records.h"
#include "bw-mysql-metrics/perfschema/id_provider.h"
#include "bw-mysql-metrics/perfschema/rows.h"
#include "clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "ewma/ewma.h"
#include "proto/query/names.h"
#include "proto/utils/u64index.h"
#include "sqldb/rows.h"
#include "sqldb/values.h"

namespace bw::bw_mysql_metrics::perfschema {

inline constexpr char kQueryMetricsTask[] = "getQueryMetricsPS";
inline constexpr char kPollTimer[] = "Query events_statements_summary_by_digest";
inline constexpr char kPollSQL[] =
    "SELECT IFNULL(SCHEMA_NAME,''), DIGEST, LAST_SEEN, COUNT_STAR, SUM_TIMER_WAIT/1000000, SUM_LOCK_TIME/1000000, "
    "SUM_ERRORS, SUM_WARNINGS, SUM_ROWS_AFFECTED, SUM_ROWS_SENT, SUM_ROWS_EXAMINED, SUM_CREATED_TMP_DISK_TABLES, "
    "SUM_CREATED_TMP_TABLES, SUM_SELECT_FULL_JOIN, SUM_SELECT_FULL_RANGE_JOIN, SUM_SELECT_RANGE, "
    "SUM_SELECT_RANGE_CHECK, SUM_SELECT_SCAN, SUM_SORT_MERGE_PASSES, SUM_SORT_RANGE, SUM_SORT_ROWS, SUM_SORT_SCAN, "
    "SUM_NO_INDEX_USED, SUM_NO_GOOD_INDEX_USED FROM performance_schema.events_statements_summary_by_digest "
    "WHERE LAST_SEEN >= ? AND COUNT_STAR > 0";
// Servers before 5.6.9 have no SCHEMA_NAME column (error 1054).
inline constexpr char kPollSQLPre569[] =
    "SELECT '', DIGEST, LAST_SEEN, COUNT_STAR, SUM_TIMER_WAIT/1000000, SUM_LOCK_TIME/1000000, SUM_ERRORS, "
    "SUM_WARNINGS, SUM_ROWS_AFFECTED, SUM_ROWS_SENT, SUM_ROWS_EXAMINED, SUM_CREATED_TMP_DISK_TABLES, "
    "SUM_CREATED_TMP_TABLES, SUM_SELECT_FULL_JOIN, SUM_SELECT_FULL_RANGE_JOIN, SUM_SELECT_RANGE, "
    "SUM_SELECT_RANGE_CHECK, SUM_SELECT_SCAN, SUM_SORT_MERGE_PASSES, SUM_SORT_RANGE, SUM_SORT_ROWS, SUM_SORT_SCAN, "
    "SUM_NO_INDEX_USED, SUM_NO_GOOD_INDEX_USED FROM performance_schema.events_statements_summary_by_digest "
    "WHERE LAST_SEEN >= ? AND COUNT_STAR > 0";
inline constexpr size_t kPollColumns = 24;

inline constexpr char kUsingPre569[] = "GetQueryMetrics: using pre-5.6.9 query";
inline constexpr char kStartCheckFailed[] = "GetQueryMetrics error:";
inline constexpr char kPollFailed[] = "PS metrics query failed:";
inline constexpr char kScanFailed[] = "GetQueryMetrics PS scan failed:";
inline constexpr char kBackingOff[] = "temporarily disabling PERFORMANCE_SCHEMA: runtime = %.3fms";
inline constexpr char kRegression[] =
    "REG: digest=%v schema=%s lastTs=%v maxTs=%v bwid=%016x\nprev=%#v\n new=%#v";
inline constexpr char kDefaultRowEvent[] = "PERFORMANCE_SCHEMA configuration";
inline constexpr char kDefaultRowMessage[] =
    "Default row catching about %.0f%% of all queries. Consider increasing value of performance_schema_digests_size.";
using proto::query::kNullDatabase;

inline constexpr int kStartAttempts = 10;  // failures retried after kStartRetry; the next one ends the task
inline constexpr std::chrono::seconds kStartRetry{30};
inline constexpr double kRunTimeAge = 100;
inline constexpr double kBackOffNanos = 800e6;
inline constexpr int kRegressionLogBudget = 5;
// A row read while it could not be counted is remembered for as long as the
// identity provider keeps a digest nobody asks for, and looked over as
// often as the provider sweeps its cache.
inline constexpr uint32_t kUncountedMemory = kStaleAfter;  // seconds since its last reading
inline constexpr uint32_t kUncountedSweep = std::chrono::seconds(kSweepInterval).count();

// The 21 counters of one row, in the poll's column order.
enum SummaryField : size_t {
  countStar,
  sumTimerWait,  // picoseconds in stmtCounts, microseconds per second in rates
  sumLockTime,   // likewise
  sumErrors,
  sumWarnings,
  sumRowsAffected,
  sumRowsSent,
  sumRowsExamined,
  sumCreatedTmpDiskTables,
  sumCreatedTmpTables,
  sumSelectFullJoin,
  sumSelectFullRangeJoin,
  sumSelectRange,
  sumSelectRangeCheck,
  sumSelectScan,
  sumSortMergePasses,
  sumSortRange,
  sumSortRows,
  sumSortScan,
  sumNoIndexUsed,
  sumNoGoodIndexUsed,
  kSummaryFields,
};

// One row's cumulative counters, exact.
struct stmtCounts {
  std::array<uint64_t, kSummaryFields> v{};
};

// Per-second rates (the times in microseconds per second), or a sum of them.
struct stmtParsedSummary {
  std::array<double, kSummaryFields> v{};
  void Add(const stmtParsedSummary& o) {
    for (size_t i = 0; i < kSummaryFields; ++i) v[i] += o.v[i];
  }
};

// One poll row; the texts are views into the row, valid until the next.
// LAST_SEEN stays text ("YYYY-MM-DD HH:MM:SS[.ffffff]", whose byte order is
// its time order): only the newest of a poll is read as a time.
struct digestRow {
  std::string_view schema;
  std::optional<std::string_view> digest;
  std::string_view lastSeen;
  stmtCounts counts;
};
Result<digestRow> parseDigestRow(const sqldb::Rows& row);

// The rates of one (DIGEST, schema) between polls.
class stmtSummaryDeriv {
 public:
  // The rates from the stored counts to counts at ts: 0 for a counter
  // without a stored second, when ts is not later, or when it went down.
  // Stores counts and ts whatever the result.
  stmtParsedSummary Derive(const stmtCounts& counts, core::ts::Ts ts);
  // Moves the stored second of every counter to ts, keeping the counts.
  void Advance(core::ts::Ts ts);
  // COUNT_STAR as last derived.
  uint64_t countTotal = 0;

 private:
  std::array<uint64_t, kSummaryFields> prev_{};
  std::array<core::ts::Ts, kSummaryFields> prevTs_{};
};

// Writes one summary's counters under its prefix: "host.queries.q.<id>",
// else "host.dbs.<schema component>", else "host.verbs.<verb>", else
// "host.totals.queries".
void addMetrics(core::telemetry::Sample& s, std::string_view idText, std::string_view schemaComponent,
                std::string_view verb, const stmtParsedSummary& summary);

// Query identifier to verb, for the samples task: only grows, and an
// identifier's verb never changes (it comes from its digest).
class bwIdToVerbType {
 public:
  // The verb, "" when unknown; valid for the process's life.
  std::string_view get(uint64_t id) const;
  bool known(uint64_t id) const;
  size_t len() const;
  void set(uint64_t id, std::string_view verb);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::string> verbs_;  // guarded by mu_
};
bwIdToVerbType& bwIdToVerb();

struct DigestMetricsEnv {
  QueryIDProvider* provider = nullptr;
  bwIdToVerbType* verbs = nullptr;
  uint64_t hostID = 0;
  double othersTolerance = 0.5;  // ps-others-tolerance
  const clock::Clock* clock = &clock::Real();
  // A schema name as one metric-name component
  // (metricagent::ObjectNameToMetricComponent in the program).
  std::function<std::string(std::string_view)> metricComponent;
  // The polling task's stop: ends a wait for the provider (null: none).
  const chan::Signal* stop = nullptr;
};

class DigestMetrics {
 public:
  explicit DigestMetrics(DigestMetricsEnv env);

  // The argument of the next poll: rows last seen from this time on (the
  // zero time before the first poll: every row).
  sqldb::Time LowerBound() const { return lowerBound_; }

  // Adds one poll's duration to the run-time average; above 800 ms on
  // average the caller backs off: the average (in ms) is returned and
  // reset.
  std::optional<double> BackOff(std::chrono::nanoseconds queryTime);

  struct Outcome {
    core::telemetry::Sample sample;
    std::optional<api_client::Event> event;  // the overflow row catches too much
    bool complete = true;                    // every row was read
  };
  // One poll's rows at the tick ts: queryTime is what the statement took,
  // pollStart when it was sent.
  Outcome Poll(sqldb::Rows& rows, core::ts::Ts ts, std::chrono::nanoseconds queryTime, clock::TimePoint pollStart);

 private:
  struct stringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using byName = std::unordered_map<std::string, V, stringHash, std::equal_to<>>;

  // The point names of one prefix, each made when first written and kept
  // (a cache: the same digests come back every second).
  using PointNames = std::vector<core::telemetry::Name>;
  // The sums of one poll under one name. They sit in slots made once per
  // name and reused, so a poll allocates nothing for names it has seen.
  struct pollSum {
    stmtParsedSummary sum;  // this poll's sum
    uint64_t poll = 0;      // the poll that last added to sum
    mutable PointNames names;
    // Adds rates to the sum of the poll numbered poll (the first add of a
    // poll starts the sum afresh).
    void add(uint64_t poll, const stmtParsedSummary& rates);
  };
  // A schema's or a verb's sums.
  struct slot : pollSum {
    std::string name;  // the schema's metric component, or the verb
  };
  // A query identifier's sums.
  struct idSlot : pollSum {
    uint64_t id = 0;
  };
  struct schemaDeriv {
    std::string schema;
    size_t schemaSlot;  // into schemaSlots_; (size_t)-1 for no schema
    stmtSummaryDeriv d;
  };
  // One identified DIGEST: its identifier's slot and its rates per schema
  // (nearly always one).
  struct digestEntry {
    std::string digest;
    size_t idSlot;    // into ids_
    size_t verbSlot;  // into verbSlots_; (size_t)-1 for no verb
    std::vector<schemaDeriv> schemas;
  };
  // What reading one poll's rows found, besides the sums in the slots.
  struct rowsRead {
    uint64_t rows = 0;
    uint64_t regressions = 0;  // rows the server made afresh
    std::string newest;        // the largest LAST_SEEN
  };
  // The sums one poll touched, each family in name order.
  struct pollSums {
    std::vector<const idSlot*> ids;  // without the overflow row
    std::vector<const slot*> schemas;
    std::vector<const slot*> verbs;
    stmtParsedSummary others;  // the overflow row's
    stmtParsedSummary totals;  // the verbs' and the overflow row's
  };

  // The (DIGEST, schema) a row counts under ("" for the overflow row's
  // DIGEST, "null_database" for a DIGEST without schema); none for a row
  // that is never counted.
  struct rowName {
    std::string_view digest;
    std::string_view schema;
  };
  static std::optional<rowName> nameOf(std::optional<std::string_view> schema,
                                       std::optional<std::string_view> digest);

  // The steps of a poll, in order.
  rowsRead readRows(sqldb::Rows& rows, core::ts::Ts ts, uint64_t poll, Outcome& out);
  void addRow(const digestRow& r, core::ts::Ts ts, uint64_t poll, rowsRead& read);
  digestEntry* identify(std::string_view digest);
  // The row's derivative; made is set when it was made now.
  schemaDeriv& schemaOf(digestEntry& e, std::string_view schema, bool& made);

  // Rows read but not counted: remembered when read, forgotten when first
  // counted (true when it was remembered) or kUncountedMemory after their
  // last reading.
  bool counted(const rowName& n);
  void uncountedRead(const rowName& n, core::ts::Ts ts);
  bool countedNow(const rowName& n);
  void forgetUncounted(core::ts::Ts ts);
  void advanceLowerBound(const std::string& newest, Outcome& out);
  pollSums sumsOf(uint64_t poll);
  double othersRatio(const pollSums& sums, uint64_t poll);
  std::optional<api_client::Event> overflowEvent(double ratio, uint64_t poll, core::ts::Ts ts) const;
  void writePoints(const pollSums& sums, const rowsRead& read, double ratio, std::chrono::nanoseconds queryTime,
                   clock::TimePoint pollStart, core::ts::Ts ts, core::telemetry::Sample& sample);

  size_t slotOf(std::vector<slot>& slots, byName<size_t>& index, std::string_view key, std::string name);

  DigestMetricsEnv env_;
  sqldb::Time lowerBound_{};
  // DIGEST ("" for the overflow row) -> entry, found through a flat index
  // of the DIGEST's hash; DIGESTs whose hash another took sit in
  // collisions_.
  digestEntry* findDigest(std::string_view digest);
  digestEntry& addDigest(digestEntry e);
  std::vector<digestEntry> digests_;
  proto::utils::U64Index digestIndex_{8192};
  byName<uint32_t> collisions_;
  std::vector<idSlot> ids_;
  std::vector<uint32_t> idOrder_;  // ids_ by identifier, rebuilt when ids_ grows
  std::unordered_map<uint64_t, size_t> idIndex_;
  std::vector<slot> schemaSlots_;
  byName<size_t> schemaSlotIndex_;  // schema -> slot
  std::vector<slot> verbSlots_;
  byName<size_t> verbSlotIndex_;  // verb -> slot
  // A row's (DIGEST, schema) hash -> the second of its last reading. Empty
  // but for rows the provider could not identify yet, so a poll of known
  // rows never looks into it.
  std::unordered_map<uint64_t, uint32_t> uncounted_;
  uint32_t nextUncountedSweep_ = 0;
  std::unique_ptr<ewma::MovingAverage> runTime_;
  core::ts::Ts prevTs_;
  uint64_t polls_ = 0;
  int regressionBudget_ = kRegressionLogBudget;
  // Statements the overflow row counted, and statements counted in all,
  // over the polls so far (both halved every 1024 polls): their ratio is
  // the others_ratio gauge.
  double others_ = 0;
  double total_ = 0;
  PointNames totalsNames_;
};

}  // namespace bw::bw_mysql_metrics::perfschema
