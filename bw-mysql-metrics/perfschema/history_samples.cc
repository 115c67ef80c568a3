/*
 * Reads statement history for query samples. historyStatement builds the SQL for a window of
 * timer_end values after a cursor, and parseHistoryRow turns each result row into a historyRow.
 * HistorySamples::Poll places each row's start time in a window around the tick, adding back timer
 * rollovers, and checks that every row needs the same rollover count. It then moves the timer_end
 * cursor and, unless it is only positioning, runs the row through a filter chain as a
 * samplingEvent, whose text is fetched lazily and at most once. SetStartTime must run before
 * polling: it sets the server start time, corrected for clock skew, that the statement adds to
 * timer_start, and it resets the cursor.
 */
#include "bw-mysql-metrics/perfschema/history_samples.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "core/digest/mysql/mysql.h"
#include "dbagent/query_sample.h"
#include "log/log.h"
#include "queryagent/filter/agent_tag.h"
#include "queryagent/filter/probability.h"
#include "sqldb/errors.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::perfschema {

namespace {

// The type byte passed to Sample.Add for points that are plain gauges.
constexpr uint8_t kGauge = 'g';

// Fails on a NULL cell, giving a ScanError that names the column index.
Result<std::string_view> text(const sqldb::Rows& row, size_t i) {
  auto c = row.Cell(i);
  if (!c) return Fail(sqldb::ScanError(i, "converting NULL to string is unsupported"));
  return *c;
}

Result<uint64_t> unsignedCell(const sqldb::Rows& row, size_t i) {
  auto t = text(row, i);
  if (!t) return Fail(t.error());
  auto v = parseUint64(*t);
  if (!v) return Fail(sqldb::ScanError(i, v.error().Text()));
  return *v;
}

template <typename T>
Result<T> numberCell(const sqldb::Rows& row, size_t i) {
  auto t = text(row, i);
  if (!t) return Fail(t.error());
  auto v = text::ParseNumber<T>(*t);
  // The error quotes at most the first 64 characters of the cell.
  if (!v) return Fail(sqldb::ScanError(i, "converting \"" + std::string(t->substr(0, 64)) + "\" to a number"));
  return *v;
}

// The length of v in decimal digits; compareTimerEnd orders by this first.
size_t digits(uint64_t v) { return std::to_string(v).size(); }

}  // namespace

// Selects nine columns in the order parseHistoryRow reads them. The start is serverStart plus
// timer_start divided by 10^12, so picoseconds become seconds, and the duration is the picosecond
// difference divided by 1000, so nanoseconds. A cursor of 0 sets no upper bound, so the whole
// table is read.
std::string historyStatement(std::string_view tag, int64_t serverStart, std::string_view table, uint64_t cursor) {
  std::string s;
  s.reserve(400);
  s += tag;
  s += "select thread_id, event_id, digest, IFNULL(current_schema,''), ";
  s += std::to_string(serverStart);
  s += " + timer_start / 1000000000000, floor((timer_end - timer_start) / 1000), timer_end, mysql_errno, warnings from ";
  s += table;
  s += " where digest is not null and end_event_id is not null and timer_end > ";
  s += std::to_string(cursor);
  if (cursor != 0) {
    // The bound is computed here: near the top of the timer's range the
    // server's own sum would overflow.
    const uint64_t bound = cursor > UINT64_MAX - kPollWindowPicos ? UINT64_MAX : cursor + kPollWindowPicos;
    s += " and timer_end < ";
    s += std::to_string(bound);
  }
  return s;
}

// Takes THREAD_ID and EVENT_ID as its two placeholders. The LEFT JOIN keeps the statement's text
// when its thread row is gone, with user and host as ''.
std::string textStatement(std::string_view table) {
  return "SELECT IFNULL(s.SQL_TEXT,''), IFNULL(t.PROCESSLIST_USER,''), IFNULL(t.PROCESSLIST_HOST,'') FROM " +
         std::string(table) + " s LEFT JOIN performance_schema.threads t USING(THREAD_ID) WHERE s.THREAD_ID=? AND "
                              "s.EVENT_ID=?";
}

Result<historyRow> parseHistoryRow(const sqldb::Rows& row) {
  constexpr size_t kColumns = 9;
  // Any column count other than 9 fails before a cell is read.
  if (row.ColumnCount() != kColumns) {
    return Fail("sql: expected " + std::to_string(row.ColumnCount()) + " destination arguments in Scan, not " +
                std::to_string(kColumns));
  }
  historyRow r;
  auto thread = unsignedCell(row, 0);
  if (!thread) return Fail(thread.error());
  r.threadID = *thread;
  auto event = unsignedCell(row, 1);
  if (!event) return Fail(event.error());
  r.eventID = *event;
  auto digest = text(row, 2);
  if (!digest) return Fail(digest.error());
  r.digest = *digest;
  auto schema = text(row, 3);
  if (!schema) return Fail(schema.error());
  r.schema = *schema;
  auto ts = numberCell<double>(row, 4);
  if (!ts) return Fail(ts.error());
  r.timestamp = *ts;
  auto duration = numberCell<int64_t>(row, 5);
  if (!duration) return Fail(duration.error());
  r.durationNs = *duration;
  auto end = unsignedCell(row, 6);
  if (!end) return Fail(end.error());
  r.timerEnd = *end;
  auto err = text(row, 7);
  if (!err) return Fail(err.error());
  // The error number is kept as text; sample() treats exactly "0" as no error.
  r.errorNumber = *err;
  auto warnings = numberCell<uint32_t>(row, 8);
  if (!warnings) return Fail(warnings.error());
  r.warnings = *warnings;
  return r;
}

// Orders values by digit count first, then by value. With a cursor of 999, a timerEnd of 1000
// advances and 99 is unexpected. With equal lengths, a larger value advances and an equal or
// smaller one is kept. A cursor of 0 has one digit, so any timerEnd of two or more digits advances
// it.
CursorMove compareTimerEnd(uint64_t timerEnd, uint64_t cursor) {
  const size_t a = digits(timerEnd), b = digits(cursor);
  if (a > b) return CursorMove::kAdvance;
  if (a < b) return CursorMove::kUnexpected;
  return timerEnd > cursor ? CursorMove::kAdvance : CursorMove::kKeep;
}

samplingEvent::samplingEvent(const historyRow& r, uint64_t bwId, std::string database, std::string err,
                             const TextFetcher* fetch, const IsNoRows* noRows)
    : mysqlThread_(r.threadID),
      mysqlEvent_(r.eventID),
      duration_(r.durationNs),
      warnings_(r.warnings),
      database_(std::move(database)),
      err_(std::move(err)),
      timestamp_(r.timestamp),
      bwId_(bwId),
      fetch_(fetch),
      noRows_(noRows) {}

// Fetches at most once: a non-empty cached text is returned, and a mysqlEvent_ of 0 means no
// further fetch. Both a failed fetch and an empty text set it to 0. Failures that isNoRows
// recognises are not logged.
std::string_view samplingEvent::Text() const {
  if (!text_.empty() || mysqlEvent_ == 0) return text_;
  auto got = (*fetch_)(mysqlThread_, mysqlEvent_);
  if (!got) {
    mysqlEvent_ = 0;
    text_.clear();
    if (!(*noRows_)(got.error())) log::Warnln(kTextFailed, got.error());
    return text_;
  }
  text_ = std::move(got->text);
  user_ = std::move(got->user);
  origin_ = std::move(got->origin);
  if (text_.empty()) mysqlEvent_ = 0;
  return text_;
}

queryagent::filter::TimePoint samplingEvent::Timestamp() const {
  // Any fractional part of the seconds is dropped.
  return queryagent::filter::TimePoint(std::chrono::seconds(static_cast<int64_t>(timestamp_)));
}

// Acts only on results already chosen for sampling, which is what triggers the text fetch. A
// statement whose digest tags mark it as the agent's own is dropped.
queryagent::filter::Result AgentQueryFilter::Check(queryagent::filter::TimePoint, const queryagent::filter::Event& event,
                                                   queryagent::filter::Result r) {
  if (!r.Sample()) return r;
  auto d = core::digest::mysql::Digest(std::string(event.Text()));
  if (queryagent::filter::IsAgentStatement(d.Tags)) return r.With(queryagent::filter::Result::kDrop);
  return r;
}

// Keeps the base filters first and finds the last ProbabilityFilter among them. The pattern
// filter, if non-null, and then the agent filter are appended after them; when a budget exists,
// each is wrapped in GiveBackOnDrop with it.
queryagent::filter::FilterChain NewHistoryChain(const queryagent::filter::FilterChain& base,
                                                std::shared_ptr<queryagent::filter::Filter> pattern) {
  namespace filter = queryagent::filter;
  std::shared_ptr<filter::probability::ProbabilityFilter> budget;
  for (const auto& f : base.Filters()) {
    if (auto p = std::dynamic_pointer_cast<filter::probability::ProbabilityFilter>(f)) budget = p;
  }
  std::vector<std::shared_ptr<filter::Filter>> filters = base.Filters();
  auto late = [&](std::shared_ptr<filter::Filter> f) {
    if (!f) return;
    if (budget) f = std::make_shared<filter::probability::GiveBackOnDrop>(std::move(f), budget);
    filters.push_back(std::move(f));
  };
  late(std::move(pattern));
  late(std::make_shared<AgentQueryFilter>());
  return filter::NewFilterChain(std::move(filters));
}

void HistorySamples::SetStartTime(int64_t serverStart, int64_t serverNow, core::ts::Ts ts) {
  // Clock skew in 32-bit seconds, as the tick's second is.
  const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(serverNow) - ts.Seconds());
  if (ahead > kSkewSeconds) {
    serverStart -= ahead;
    if (start_ == 0) log::Warnln("MySQL server time", ahead, "seconds in the future");
  } else if (ahead < -kSkewSeconds) {
    serverStart -= ahead;
    if (start_ == 0) log::Warnln("MySQL server time", -ahead, "seconds in the past");
  }
  // Logs a restart only when a start was already set and it moved by more than
  // kStartChangeSeconds.
  if (start_ != 0 && std::llabs(start_ - serverStart) > static_cast<int64_t>(kStartChangeSeconds)) {
    log::Println(kRestartStart, start_, "->", serverStart);
  }
  start_ = serverStart;
  // Clearing the cursor and the rollover count makes the next Poll reposition from the start
  // instead of sampling.
  cursor_ = 0;
  currentRollover_ = -1;
}

std::string HistorySamples::Statement(std::string_view tag) const {
  return historyStatement(tag, start_, env_.table, cursor_);
}

// Every count is written as a gauge, including those whose names end in tput.
void HistorySamples::pollCounts::into(core::telemetry::Sample& g) const {
  auto gauge = [&](const char* name, uint64_t v) { g.Add(name, static_cast<double>(v), kGauge); };
  gauge("agents.bw_mysql_metrics.samples.row_count", rows);
  gauge("agents.bw_mysql_metrics.samples_untracked.tput", untracked);
  gauge("agents.bw_mysql_metrics.samples_sent.tput", sent);
  gauge("agents.bw_mysql_metrics.samples_failedts.tput", failedTs);
  gauge("agents.bw_mysql_metrics.samples_failedsend.tput", failedSend);
  gauge("agents.bw_mysql_metrics.samples_failedid.tput", failedID);
  gauge("agents.bw_mysql_metrics.samples_failedtext.tput", failedText);
  gauge("agents.bw_mysql_metrics.samples_audit.tput", audit);
  gauge("agents.bw_mysql_metrics.samples_important.tput", important);
  gauge("agents.bw_mysql_metrics.samples_ratelimited.tput", rateLimited);
  gauge("agents.bw_mysql_metrics.samples_dropped.tput", dropped);
}

HistorySamples::Outcome HistorySamples::Poll(sqldb::Rows& rows, core::ts::Ts ts, queryagent::filter::TimePoint now) {
  Outcome out;
  // With a cursor of 0 the read only finds the end of the history: rows move the cursor but are
  // not sampled.
  const bool positioning = cursor_ == 0;
  const uint64_t startCursor = cursor_;
  const double high = static_cast<double>(ts.Seconds()) + kWindowAhead;
  pollCounts counts;

  // needStart_ stays true when the read returns no rows.
  needStart_ = true;
  while (rows.Next()) {
    ++counts.rows;
    needStart_ = false;
    auto r = parseHistoryRow(rows);
    // A row that cannot be parsed ends the read and marks the poll incomplete.
    if (!r) {
      log::Warnln(kSamplesScanFailed, r.error());
      out.complete = false;
      break;
    }
    // A row that fits no window is skipped without moving the cursor.
    if (!placeInTime(*r, high, counts)) continue;
    if (!followRollover(*r, out) || !advanceCursor(*r, startCursor, out)) break;
    if (positioning) continue;
    sample(*r, now, counts);
  }

  out.gauges.Host = env_.hostID;
  out.gauges.Timestamp = ts;
  counts.into(out.gauges);
  return out;
}

// The row's start time in the window that ends kWindowAhead past the tick
// (high), with the timer's rollovers added back; false (counted) when it
// fits none.
bool HistorySamples::placeInTime(historyRow& r, double high, pollCounts& counts) {
  const double low = high - kWindowSpan;
  double timestamp = r.timestamp;
  if (!std::isfinite(timestamp)) {
    ++counts.failedTs;
    return false;
  }
  int corrections = 0;
  // Each pass adds one timer span, up to kMaxRolloverCorrections times. A timestamp above high
  // only moves further away, so it uses up the corrections and is counted in failedTs.
  while ((timestamp < low || timestamp > high) && corrections < kMaxRolloverCorrections) {
    timestamp += kTimerSpanSeconds;
    ++corrections;
  }
  if (timestamp < low || timestamp > high) {
    ++counts.failedTs;
    return false;
  }
  r.timestamp = timestamp;
  r.rollovers = corrections;
  return true;
}

// Every row of a read needs the same number of rollovers; one that does not
// means the timer just rolled over: the history is left alone a while and
// read again from its end.
bool HistorySamples::followRollover(const historyRow& r, Outcome& out) {
  // The first placed row after a reset fixes the expected count. Later rows, across polls too,
  // must match it until the next reset.
  if (currentRollover_ == -1) {
    currentRollover_ = r.rollovers;
    if (r.rollovers != 0) log::Println(kRolloverIs, r.rollovers);
    return true;
  }
  if (currentRollover_ == r.rollovers) return true;
  log::Warnf(kRolloverMismatch, env_.table, r.rollovers, currentRollover_);
  // Pauses, then sets the cursor to 0 so that the read after the pause repositions at the
  // history's end.
  out.pause = kRolloverPauseTicks;
  needStart_ = true;
  cursor_ = 0;
  currentRollover_ = -1;
  out.complete = false;
  return false;
}

bool HistorySamples::advanceCursor(const historyRow& r, uint64_t startCursor, Outcome& out) {
  switch (compareTimerEnd(r.timerEnd, cursor_)) {
    case CursorMove::kAdvance:
      cursor_ = r.timerEnd;
      return true;
    case CursorMove::kKeep:
      return true;
    // Leaves the cursor where it was and ends the read, so the poll is incomplete.
    case CursorMove::kUnexpected:
      log::Warn("Unexpected timer_end:", r.timerEnd, " original_latest_timer_end:", startCursor,
                " latest_timer_end:", cursor_);
      out.complete = false;
      return false;
  }
  return true;
}

// A statement the digest metrics know, through the chain; a chosen one
// with its text is offered as a sample.
void HistorySamples::sample(const historyRow& r, queryagent::filter::TimePoint now, pollCounts& counts) {
  // The lookup gets env_.stop. An id of 0 means the digest is not identified, and the statement is
  // counted in failedID.
  auto [id, verb] = env_.provider->ID(std::string(r.digest), env_.stop);
  if (id == 0) {
    ++counts.failedID;
    return;
  }
  if (!env_.verbs->known(id)) {
    ++counts.untracked;  // only statements the digest metrics have seen
    return;
  }
  // An error number of "0" becomes an empty error, and an empty schema becomes kNullDatabase.
  std::string err = r.errorNumber == "0" ? "" : std::string(r.errorNumber);
  std::string database = r.schema.empty() ? kNullDatabase : std::string(r.schema);
  samplingEvent e(r, id, std::move(database), std::move(err), &env_.fetchText, &env_.isNoRows);
  const queryagent::filter::Result res = env_.chain->Check(now, e);
  // The audit, important and rate-limited counts are independent of one another and of the drop
  // below.
  if (res.Audit()) ++counts.audit;
  if (res.Important()) ++counts.important;
  if (res.RateLimited()) ++counts.rateLimited;
  if (res.Drop()) {
    ++counts.dropped;
    return;
  }
  if (!res.Sample()) return;
  // The text was usually fetched already by AgentQueryFilter; the cached value is reused here.
  if (e.Text().empty()) {
    ++counts.failedText;
    return;
  }
  dbagent::SampleShape shape;
  shape.hostID = env_.hostID;
  shape.maxSampleLength = env_.maxSampleLength;
  shape.maxImportantSampleLength = env_.maxImportantSampleLength;
  shape.sourceCutLength = textLength_;
  // A rejected offer is counted and logged at debug level.
  if (env_.offer(dbagent::NewQuerySample(e, res, shape))) {
    ++counts.sent;
  } else {
    ++counts.failedSend;
    log::Debugf("unable to send sample for %016x/%s", id, "query");
  }
}

}  // namespace bw::bw_mysql_metrics::perfschema
