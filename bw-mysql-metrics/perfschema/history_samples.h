#pragma once
// Statement-history samples: once per tick, the statements that finished
// since the last read of a performance_schema history table, identified
// by the agent's query identifier, run through the sample filter chain, and
// the chosen ones (their text fetched then) offered to the query-sample
// queue without waiting.
//
// HistorySamples is the state of the "GetSamplesPS" task between polls and
// the work on one poll's rows; the task (a collector of the program) reads
// the server's start time and the history under the digest lock and hands
// the rows in. The position in the history (the largest TIMER_END read) and
// the other counters are held as unsigned 64-bit numbers and rendered into
// the statement by the agent, never copied from server text.
//
// Threads: a HistorySamples, its events and the chain belong to one task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api-client/records.h"
#include "bw-mysql-metrics/perfschema/digest_metrics.h"
#include "bw-mysql-metrics/perfschema/id_provider.h"
#include "bw-mysql-metrics/perfschema/rows.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "errors/errors.h"
#include "queryagent/filter/filter.h"
#include "sqldb/rows.h"

namespace bw::bw_mysql_metrics::perfschema {

inline constexpr char kSamplesTask[] = "GetSamplesPS";
inline constexpr char kHistoryLong[] = "performance_schema.events_statements_history_long";
inline constexpr char kHistory[] = "performance_schema.events_statements_history";

inline constexpr char kStartTimeSQLIS[] =
    "select unix_timestamp()-variable_value, unix_timestamp() from information_schema.global_status where "
    "variable_name='Uptime'";
inline constexpr char kStartTimeSQLPS[] =
    "select unix_timestamp()-variable_value, unix_timestamp() from performance_schema.global_status where "
    "variable_name='Uptime'";
// Neither schema has the server's uptime: samples cannot be timed.
inline constexpr errors::Sentinel kNoUptime{"cannot get Uptime from I_S nor P_S"};

inline constexpr char kBlankTable[] = "GetSamples() called with blank sampleTable";
inline constexpr char kSamplesFatal[] = "GetSamplesPS fatal error:";
inline constexpr char kUptimeFailed[] = "GetSamplesPS uptime query failed:";
inline constexpr char kUptimeSlow[] = "GetSamplesPS uptime query took too long, retrying in 30s";
inline constexpr char kRestartStart[] = "GetSamplesPS restart due to startTime:";
inline constexpr char kSamplesQueryFailed[] = "PS samples query failed:";
inline constexpr char kSamplesScanFailed[] = "GetSamples PS scan failed:";
inline constexpr char kRolloverIs[] = "GetSamples currentRollover is";
inline constexpr char kRolloverMismatch[] =
    "%s: inconsistent timestamp rollover [%d!=%d], a rollover just occurred? pausing samples for 5m";
inline constexpr char kTextFailed[] = "PS sql text query failed:";

inline constexpr uint32_t kUptimeRetryTicks = 30;
inline constexpr std::chrono::seconds kUptimeSlowLimit{5};
inline constexpr uint32_t kRolloverPauseTicks = 300;
inline constexpr int32_t kSkewSeconds = 60;
inline constexpr uint32_t kStartChangeSeconds = 2;
inline constexpr uint32_t kWindowAhead = 300;
inline constexpr uint32_t kWindowSpan = 259200;  // three days
inline constexpr double kTimerSpanSeconds = 18446744.0;  // a 64-bit picosecond timer
inline constexpr int kMaxRolloverCorrections = 5;
// One poll reads at most 60 s of the server's picosecond timer past the cursor.
inline constexpr uint64_t kPollWindowPicos = 60000000000000ULL;
// The bytes of a statement's text the history keeps, where the server does
// not say (kSQLTextLengthSQL): a text that long, or ending in "...", was
// cut by the server.
inline constexpr size_t kTruncatedTextLength = 1024;
inline constexpr char kSQLTextLengthSQL[] = "SELECT @@performance_schema_max_sql_text_length";

// The statement that reads the history from the cursor on; cursor 0 reads
// the whole table (a positioning poll).
std::string historyStatement(std::string_view tag, int64_t serverStart, std::string_view table, uint64_t cursor);
// The statement that reads one statement's text and client.
std::string textStatement(std::string_view table);

// One history row; the texts are views into the row, valid until the next.
struct historyRow {
  uint64_t threadID = 0;
  uint64_t eventID = 0;
  std::string_view digest;
  std::string_view schema;
  double timestamp = 0;  // statement start, Unix seconds
  int64_t durationNs = 0;
  uint64_t timerEnd = 0;
  std::string_view errorNumber;
  uint32_t warnings = 0;
  int rollovers = 0;  // of the timer, added back into timestamp
};
Result<historyRow> parseHistoryRow(const sqldb::Rows& row);

// What the text statement found: the text (empty when none), the client's
// user and host.
struct statementText {
  std::string text;
  std::string user;
  std::string origin;
};
// Reads one statement's text (under the digest lock); kNoRows-like errors
// mean the history no longer holds it.
using TextFetcher = std::function<Result<statementText>(uint64_t threadID, uint64_t eventID)>;
// Whether an error of the text statement means "no row".
using IsNoRows = std::function<bool(const Error&)>;

// One history row as the sample filters see it. The text (with the user and
// the client host) is fetched on first use.
class samplingEvent final : public queryagent::filter::Event {
 public:
  samplingEvent(const historyRow& r, uint64_t bwId, std::string database, std::string err, const TextFetcher* fetch,
                const IsNoRows* noRows);

  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return database_; }
  std::chrono::nanoseconds Duration() const override { return std::chrono::nanoseconds(duration_); }
  std::string_view Error() const override { return err_; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return origin_; }
  uint64_t QueryID() const override { return bwId_; }
  std::span<const core::digest::Tag> Tags() const override { return {}; }
  std::string_view Text() const override;
  bool TextIsEmpty() const override { return mysqlEvent_ == 0; }
  queryagent::filter::TimePoint Timestamp() const override;
  std::string_view User() const override { return user_; }
  uint32_t Warnings() const override { return warnings_; }

  double timestamp() const { return timestamp_; }

 private:
  uint64_t mysqlThread_;
  mutable uint64_t mysqlEvent_;  // 0 once the text is known to be unavailable
  int64_t duration_;
  uint32_t warnings_;
  std::string database_;
  std::string err_;
  double timestamp_;
  uint64_t bwId_;
  mutable std::string text_, user_, origin_;
  const TextFetcher* fetch_;
  const IsNoRows* noRows_;
};

// Last in the samples chain: a statement chosen for a sample that carries
// the agent's own comment tag is dropped.
class AgentQueryFilter final : public queryagent::filter::Filter {
 public:
  queryagent::filter::Result Check(queryagent::filter::TimePoint now, const queryagent::filter::Event& event,
                                   queryagent::filter::Result r) override;
};

// The statement-history chain: the filters of the sampling chain base, then
// pattern (left out when null) and AgentQueryFilter. The last two look at
// events the probability filter of base has already chosen; an event either
// of them drops gives its unit of the second's sample budget back, so the
// agent's own and blacklisted statements do not use up the samples of the
// application's. Order, sketches and text fetches stay as in an unwrapped
// chain.
queryagent::filter::FilterChain NewHistoryChain(const queryagent::filter::FilterChain& base,
                                                std::shared_ptr<queryagent::filter::Filter> pattern);

struct HistoryEnv {
  std::string table;  // the history table's full name
  QueryIDProvider* provider = nullptr;
  bwIdToVerbType* verbs = nullptr;
  queryagent::filter::FilterChain* chain = nullptr;
  // Offers a sample without waiting; false when the queue refused it.
  std::function<bool(std::shared_ptr<api_client::QuerySample>)> offer;
  TextFetcher fetchText;
  IsNoRows isNoRows;
  uint64_t hostID = 0;
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  // The polling task's stop: ends a wait for the provider (null: none).
  const chan::Signal* stop = nullptr;
};

class HistorySamples {
 public:
  explicit HistorySamples(HistoryEnv env) : env_(std::move(env)) {}

  // The server's start time must be read (again) before the next poll.
  bool NeedStart() const { return needStart_; }
  // The start time read at tick ts: corrects the server's clock skew,
  // restarts from the history's end (cursor 0).
  void SetStartTime(int64_t serverStart, int64_t serverNow, core::ts::Ts ts);
  // The server keeps this many bytes of a statement's text.
  void SetTextLength(size_t bytes) { textLength_ = bytes; }
  // The poll failed: the next tick reads the start time again.
  void Failed() { needStart_ = true; }
  // The next poll's statement.
  std::string Statement(std::string_view tag) const;
  uint64_t Cursor() const { return cursor_; }

  struct Outcome {
    core::telemetry::Sample gauges;
    bool complete = true;
    uint32_t pause = 0;  // ticks to skip before the next poll
  };
  // One poll's rows at the tick ts (now: the tick's time, for the chain).
  Outcome Poll(sqldb::Rows& rows, core::ts::Ts ts, queryagent::filter::TimePoint now);

 private:
  // What one poll did with its rows: the samples task's gauges.
  struct pollCounts {
    uint64_t rows = 0, untracked = 0, sent = 0, failedTs = 0, failedSend = 0, failedID = 0, failedText = 0, audit = 0,
             important = 0, rateLimited = 0, dropped = 0;
    void into(core::telemetry::Sample& gauges) const;
  };
  // The steps of a poll for one row, in order; false from the last two ends
  // the poll.
  bool placeInTime(historyRow& r, double high, pollCounts& counts);
  bool followRollover(const historyRow& r, Outcome& out);
  bool advanceCursor(const historyRow& r, uint64_t startCursor, Outcome& out);
  void sample(const historyRow& r, queryagent::filter::TimePoint now, pollCounts& counts);

  HistoryEnv env_;
  bool needStart_ = true;
  uint64_t cursor_ = 0;
  int64_t start_ = 0;
  int currentRollover_ = -1;
  size_t textLength_ = kTruncatedTextLength;
};

// The cursor rule: a longer number is later; among equal lengths the
// larger; a shorter one is unexpected.
enum class CursorMove { kAdvance, kKeep, kUnexpected };
CursorMove compareTimerEnd(uint64_t timerEnd, uint64_t cursor);

}  // namespace bw::bw_mysql_metrics::perfschema
