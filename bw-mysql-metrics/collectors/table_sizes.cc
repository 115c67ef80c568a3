/*
 * Measures table and schema sizes a batch at a time. On Start, the schema list (minus the excluded
 * schemas) is read. Then, one schema per tick, each schema's sorted table list is read, and the
 * lists are split into batches. In the polling phase, each tick reads one batch and adds its rows
 * to a per-table and a per-schema accumulator. After the last batch the top entries of each are
 * sent as one sample, and the listing and batching start over, paced by the target interval.
 * Consecutive failures past errorLimit, or a read slower than timeAbort, end the task: with Error
 * when table sizes are forced, otherwise OK.
 */
#include "bw-mysql-metrics/collectors/table_sizes.h"

#include <algorithm>
#include <set>
#include <utility>

#include "bw-mysql-metrics/agent_options.h"
#include "log/log.h"
#include "metricagent/metricagent.h"
#include "metricagent/topn.h"
#include "sqldb/errors.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return {};
  // Example: "  a b " gives first 2 and last 4, so the length is 4 − 2 + 1 = 3 and the result is
  // "a b". The result views into s.
  return s.substr(first, s.find_last_not_of(" \t\n\r\v\f") - first + 1);
}

// The same schema by both comparisons: the plain one lets the server look
// the schema up instead of scanning them all, the byte one keeps "A" and
// "a" apart.
constexpr char kSchemaIs[] = "table_schema=? AND CAST(table_schema AS BINARY)=CAST(? AS BINARY)";
// Same two-way comparison as kSchemaIs, applied to the table name.
constexpr char kTableIs[] = "table_name=? AND CAST(table_name AS BINARY)=CAST(? AS BINARY)";
// Only base tables are measured, so views are left out.
constexpr char kBaseTable[] = " AND table_type='BASE TABLE'";

}  // namespace

// The fixed exclusions come first, then each trimmed, lower-cased, non-empty piece of the comma
// list. The set removes duplicates and sorts, so " Foo, ,foo" adds "foo" once.
std::vector<std::string> parseBlacklistedSchemas(std::string_view option) {
  std::set<std::string> names(std::begin(kFixedSchemaExclusions), std::end(kFixedSchemaExclusions));
  while (!option.empty()) {
    const size_t comma = option.find(',');
    const std::string_view part = trim(option.substr(0, comma));
    if (!part.empty()) names.insert(text::ToLowerASCII(part));
    if (comma == std::string_view::npos) break;
    option.remove_prefix(comma + 1);
  }
  return {names.begin(), names.end()};
}

// excluded placeholders separated by commas; for example, 3 gives "?,?,?".
std::string schemaListSQL(size_t excluded) {
  std::string marks;
  for (size_t i = 0; i < excluded; ++i) marks += i == 0 ? "?" : ",?";
  // NOT IN () is a syntax error; the fixed exclusions make n at least 7.
  if (marks.empty()) marks = "NULL";
  return log::Sprintf(kSchemaListSQL, marks);
}

std::string tableCountList::String() const { return log::Sprintf("%s count=%d", schema, tables.size()); }

std::string tableBatch::String() const { return log::Sprintf("%s[%q..%q:%d]", schema, first, last, tblCount); }

// A one-table batch with a name is an exact lookup on table and schema. Any other batch selects
// the whole schema, optionally bounded by first and last, with both bounds inclusive. The bounds
// compare bytes, which matches the order std::sort gives std::string, so the ranges follow the
// sorted list.
std::string tableBatch::sql() const {
  std::string s = std::string(kBatchColumns) + " WHERE ";
  if (tblCount == 1 && (!last.empty() || !first.empty())) {
    return s + kTableIs + " AND " + kSchemaIs + kBaseTable;
  }
  s += std::string(kSchemaIs) + kBaseTable;
  if (!first.empty()) s += " AND CAST(table_name AS BINARY)>=CAST(? AS BINARY)";
  if (!last.empty()) s += " AND CAST(table_name AS BINARY)<=CAST(? AS BINARY)";
  return s;
}

// The order must match the placeholders in sql(). The exact lookup uses the table twice and then
// the schema twice; a range uses the schema twice, then first and last when each is set.
std::vector<std::string> tableBatch::args() const {
  if (tblCount == 1 && (!last.empty() || !first.empty())) {
    // A one-table batch from the size-1 split has only last set; the remainder batch has only
    // first set.
    const std::string& table = last.empty() ? first : last;
    return {table, table, schema, schema};
  }
  std::vector<std::string> a = {schema, schema};
  if (!first.empty()) a.push_back(first);
  if (!last.empty()) a.push_back(last);
  return a;
}

std::string String(const tableBatchList& batches) {
  std::string s;
  for (const tableBatch& b : batches) s += b.String() + " ";
  return s + log::Sprintf("count=%d", batches.size());
}

// n below zero yields nothing, and n of 0 is treated as 1. With size 1, each table is its own
// batch. A schema with no more than size tables gets one unbounded batch. Otherwise the list is
// cut into runs of size. Example with t0..t6 and n 3: q=2 and r=1 give [..t2:3], [t3..t5:3],
// [t6..:1]. The first batch is open below, and the remainder batch is open above.
tableBatchList getTableBatches(const std::vector<tableCountList>& lists, int n) {
  tableBatchList out;
  if (n < 0) return out;
  const size_t size = n == 0 ? 1 : static_cast<size_t>(n);
  for (const tableCountList& l : lists) {
    const std::vector<std::string>& t = l.tables;
    if (size == 1) {
      for (const std::string& table : t) out.push_back({l.schema, "", table, 1});
    } else if (t.size() <= size) {
      out.push_back({l.schema, "", "", static_cast<int>(t.size())});
    } else {
      const size_t q = t.size() / size;
      const size_t r = t.size() % size;
      for (size_t i = 0; i < q; ++i) {
        out.push_back({l.schema, i == 0 ? "" : t[size * i], t[size * (i + 1) - 1], static_cast<int>(size)});
      }
      if (r > 0) out.push_back({l.schema, t[size * q], "", static_cast<int>(r)});
    }
  }
  return out;
}

// The size aims to cover all tables in about targetSeconds ticks, capped at maxSubbatchSize.
// Example: 1000 tables over 300 s with a cap of 50 gives 3. Fewer tables than seconds gives 0,
// which getTableBatches treats as 1.
int rebatchSize(int64_t tables, int64_t targetSeconds, int maxSubbatchSize) {
  if (maxSubbatchSize == 1) return 1;
  const int64_t per = tables / std::max<int64_t>(targetSeconds, 1);
  return static_cast<int>(std::min<int64_t>(per, maxSubbatchSize));
}

// The first entry for a key is copied whole, name included. Later entries add their four numbers
// to it.
void aggregateSizeData(SizeAccumulator& acc, const std::string& key, const sizeData& d) {
  auto [it, added] = acc.try_emplace(key, d);
  if (added) return;
  it->second.data += d.data;
  it->second.index += d.index;
  it->second.free += d.free;
  it->second.rows += d.rows;
}

std::vector<sizeData> getTop(const SizeAccumulator& acc, int n) {
  metricagent::NamedSizeVectors m;
  // Each entry becomes four values, in the order data, index, free, rows; out reads them back by
  // these positions.
  for (const auto& [key, d] : acc) m.emplace_hint(m.end(), key, metricagent::SizesFloat({d.data, d.index, d.free, d.rows}));
  std::vector<sizeData> out;
  // GetArrayTopFloat picks the top n entries, and ScrubMetricNameComponent is passed in to clean
  // each key.
  for (const auto& [key, v] : metricagent::GetArrayTopFloat(m, core::telemetry::ScrubMetricNameComponent, n)) {
    out.push_back({key, v[0], v[1], v[2], v[3]});
  }
  return out;
}

core::telemetry::Sample makeSample(const std::vector<sizeData>& tables, const std::vector<sizeData>& schemas,
                                   uint64_t host, core::ts::Ts at) {
  core::telemetry::Sample s;
  s.Host = host;
  s.Timestamp = at;
  // Each table or schema adds five points.
  s.Reserve(5 * (tables.size() + schemas.size()));
  auto add = [&s](const char* prefix, const sizeData& d) {
    const std::string base = prefix + d.name;
    s.Add(base + ".data_length", d.data, core::telemetry::kTypeGauge);
    s.Add(base + ".index_length", d.index, core::telemetry::kTypeGauge);
    // Derived point: for example, data 100 and index 20 give a total_length of 120.
    s.Add(base + ".total_length", d.index + d.data, core::telemetry::kTypeGauge);
    s.Add(base + ".data_free", d.free, core::telemetry::kTypeGauge);
    s.Add(base + ".row_count", d.rows, core::telemetry::kTypeGauge);
  };
  for (const sizeData& d : tables) add(kTableMetricPrefix, d);
  for (const sizeData& d : schemas) add(kSchemaMetricPrefix, d);
  return s;
}

double clampSize(double v) {
  constexpr double kMax = 9223372036854775808.0;  // 2^63
  // A size below zero or above 2^63 is sent as 0.
  return (v < 0 || v > kMax) ? 0 : v;
}

namespace {

std::vector<sqldb::Value> values(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// One row of a batch; any field may be NULL.
struct BatchRow {
  std::optional<std::string> schema;
  std::optional<std::string> table;
  std::optional<double> data, index, free, rows;
};

// A batch's rows, and the error that cut its reading short, if any.
struct BatchRead {
  std::vector<BatchRow> rows;
  std::optional<Error> readError;
};

// The statement with the comment tag, untimed: the batch reads have a
// timer of their own around the rows as well.
Result<sqldb::Rows> query(Context& ctx, std::string_view sql, const std::vector<std::string>& args) {
  const std::vector<sqldb::Value> v = values(args);
  return ctx.QueryArgs("", sql, v);
}

// The first column's texts that are neither NULL nor empty, in order.
Result<std::vector<std::string>> names(sqldb::Rows& rows) {
  std::vector<std::string> out;
  std::optional<std::string> name;
  while (rows.Next()) {
    if (Status s = rows.Scan(name); !s) return Fail(s.error());
    if (name && !name->empty()) out.push_back(std::move(*name));
  }
  return out;
}

Result<std::vector<std::string>> readSchemas(Context& ctx, const std::vector<std::string>& excluded) {
  // The excluded list sizes the placeholders and also supplies the arguments, so their counts
  // match.
  auto rows = query(ctx, schemaListSQL(excluded.size()), excluded);
  if (!rows) return Fail(rows.error());
  return names(*rows);
}

Result<tableCountList> readTables(Context& ctx, const std::string& schema) {
  // Both arguments are the schema.
  auto rows = query(ctx, kTableListSQL, {schema, schema});
  if (!rows) return Fail(rows.error());
  auto tables = names(*rows);
  if (!tables) return Fail(tables.error());
  // Sorting here fixes the order that getTableBatches cuts and the batch bounds rely on.
  std::sort(tables->begin(), tables->end());
  return tableCountList{schema, std::move(*tables)};
}

// The statement's error, or what was read.
Result<BatchRead> readBatchRows(Context& ctx, const tableBatch& b) {
  auto rows = query(ctx, b.sql(), b.args());
  if (!rows) return Fail(rows.error());
  BatchRead read;
  read.rows.reserve(rows->RowCount());
  while (rows->Next()) {
    BatchRow r;
    // On a failed scan, the rows read so far are kept and the error is recorded.
    if (Status s = rows->Scan(r.schema, r.table, r.data, r.index, r.free, r.rows); !s) {
      read.readError = s.error();
      break;
    }
    read.rows.push_back(std::move(r));
  }
  return read;
}

}  // namespace

SizeSettings sizeSettings(const Context& ctx) {
  const AgentOptions& o = ctx.Options();
  SizeSettings s;
  // Forced only when the option is exactly "true"; any other value lets the gate's probe decide.
  s.forced = o.tableSizes.Choice() == "true";
  s.schemaBlacklist = o.schemaBlacklist;
  // A batch of no table reads nothing.
  s.maxSubbatchSize = std::max(o.maxSubbatchSize, 1);
  // The batch size divides by the interval's whole seconds.
  s.targetSeconds = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(o.tgtSizeMetricsInterval).count(), 1);
  s.errorLimit = o.errorLimit;
  s.timeAbort = o.timeAbort;
  // The top limits come from the framework's options, not the agent's.
  s.topTableLimit = ctx.Framework().opts.topTableLimit;
  s.topSchemaLimit = ctx.Framework().opts.topSchemaLimit;
  return s;
}

TableSizes::TableSizes(Context& ctx) : TableSizes(ctx, sizeSettings(ctx)) {}

TableSizes::TableSizes(Context& ctx, SizeSettings settings)
    : PeriodicCollector({.errorPrefix = std::string(kSizeMetricsTask) + ":", .repeatLast = true}),
      ctx_(ctx),
      settings_(std::move(settings)),
      excluded_(parseBlacklistedSchemas(settings_.schemaBlacklist)),
      timing_(action::NewDefaultEWMAContext()) {
  // A batch read slower than timeAbort counts as exceeded. The timer then sends an event of
  // kSizeAbortedType, with a message formatted from the average duration.
  timing_.Opts->MaxExpected = settings_.timeAbort;
  timing_.Opts->EvtTypeDone = kSizeAbortedType;
  timing_.Opts->MsgDone = [](std::chrono::nanoseconds average) { return log::Sprintf(kSizeAbortedMessage, average); };
}

Status TableSizes::beginListing() {
  // Schemas, position, lists and total are all reset before the read. An empty schema list is an
  // error.
  lister_ = Lister{};
  auto schemas = readSchemas(ctx_, excluded_);
  if (!schemas) return Fail(schemas.error());
  if (schemas->empty()) return Fail(kNoSchemas);
  lister_.schemas = std::move(*schemas);
  return Ok();
}

Status TableSizes::listNext() {
  // Requires next < schemas.size(). A schema with no tables adds nothing to lists or total.
  auto list = readTables(ctx_, lister_.schemas[lister_.next++]);
  if (!list) return Fail(list.error());
  if (list->tables.empty()) return Ok();
  lister_.total += static_cast<int64_t>(list->tables.size());
  lister_.lists.push_back(std::move(*list));
  return Ok();
}

// Ends the task. The result is Error only when sizes were forced; an unforced run ends OK.
Next TableSizes::giveUp() { return (settings_.forced ? Next::Error() : Next::Ok()).End(); }

bool TableSizes::Start() {
  // A failed first listing reports the check-in itself and returns false, so Collect never runs.
  if (Status s = beginListing(); !s) {
    ctx_.Report(settings_.forced ? checkin::kError : checkin::kOK);
    log::Warnln(kTableListFailed, s.error());
    return false;
  }
  return true;
}

Next TableSizes::Collect(Pass& pass) {
  switch (phase_) {
    case Phase::kFirstListing: {
      if (Status s = listNext(); !s) {
        log::Warnln(kTableListFailed, s.error());
        return giveUp();
      }
      // One schema is listed per tick, and the tick stays quiet until the last one is done.
      if (lister_.next < lister_.schemas.size()) return Next::Quiet();
      // The first batching uses maxSubbatchSize itself; later rebuilds use rebatchSize.
      batches_ = getTableBatches(lister_.lists, settings_.maxSubbatchSize);
      // No batches means that no listed schema had any tables.
      if (batches_.empty()) {
        log::Warnln(kTableBatchesFailed);
        return giveUp();
      }
      log::Println(kWillUse, batches_.size(), "batches for", lister_.total, "tables with maxSubbatchSize",
                   settings_.maxSubbatchSize);
      phase_ = Phase::kPolling;
      return Next::Quiet();
    }
    case Phase::kPolling:
      return readBatch(pass);
    case Phase::kRebuilding:
      return rebuildStep(pass);
  }
  return Next::Quiet();
}

Next TableSizes::readBatch(Pass& pass) {
  // errors_ counts consecutive failures, and a good batch resets it to 0.
  if (errors_ >= settings_.errorLimit) {
    log::Warnln(kTooManyErrors);
    return giveUp();
  }
  const tableBatch& batch = batches_[at_];
  // The timer covers both the statement and the reading of all its rows.
  action::Timer timer = timing_.Start(kSizeReadTimer);
  Result<BatchRead> read = readBatchRows(ctx_, batch);
  timer.Done();
  // The timer has logged and sent "Size Metrics Aborted".
  if (timer.Exceeded()) return giveUp();
  if (!read) {
    log::Warnf(kBatchQueryFailed, batch.String(), read.error());
    ++errors_;
    // at_ does not move, so the same batch is tried again on the next tick.
    return Next::Error().Drop();
  }

  const std::string batchText = batch.String();
  std::vector<std::pair<std::string, sizeData>> rows;  // schema, sizes
  rows.reserve(read->rows.size());
  for (BatchRow& r : read->rows) {
    // A row with any NULL field is skipped, with only a debug log.
    if (!r.schema || !r.table || !r.data || !r.index || !r.free || !r.rows) {
      log::Debugf(kNoSizeAvailable, batchText, r.schema.value_or(""), r.table.value_or(""));
      continue;
    }
    rows.push_back({std::move(*r.schema), sizeData{std::move(*r.table), clampSize(*r.data), clampSize(*r.index),
                                                   clampSize(*r.free), clampSize(*r.rows)}});
  }
  // Rows are read in full with the statement, so a failed scan is the one
  // way a reading breaks off.
  if (read->readError) {
    log::Warnf(kBatchScanFailed, batchText, *read->readError);
    ++errors_;
    // The rows this batch did read are not added, and at_ stays put, so the batch is retried. The
    // last sample is repeated and the tick reports Error.
    return sendLast(pass, false);
  }
  for (auto& [schema, d] : rows) {
    // The table entry is keyed by the table name alone, so tables with the same name in different
    // schemas add into one entry.
    aggregateSizeData(tables_, metricagent::ObjectNameToMetricComponent(d.name), d);
    // The same sizes are reused for the schema total, now named after the schema.
    d.name = schema;
    aggregateSizeData(schemas_, metricagent::ObjectNameToMetricComponent(schema), d);
  }
  errors_ = 0;
  // Between batches, the last sample is repeated; after the last batch, the pass ends.
  if (++at_ < batches_.size()) return sendLast(pass, true);
  return endPass(pass);
}

Next TableSizes::endPass(Pass& pass) {
  const std::vector<sizeData> tables = getTop(tables_, settings_.topTableLimit);
  const std::vector<sizeData> schemas = getTop(schemas_, settings_.topSchemaLimit);
  // Both accumulators are emptied, so the next pass starts from zero.
  tables_.clear();
  schemas_.clear();
  pass.Sample() = makeSample(tables, schemas, ctx_.HostID(), pass.Ts());
  // Before the schema list is read.
  pass.SendNow();
  Next next = Next::Ok();
  phase_ = Phase::kRebuilding;
  // If the schema list cannot be read, the old batches are kept and polling resumes.
  if (Status s = beginListing(); !s) return finishRebuild(s.error());
  return next;
}

Next TableSizes::rebuildStep(Pass& pass) {
  // The sample goes out before the tick's table-list read.
  Next sent = sendLast(pass, true);
  // Sent before listNext, so a slow or failing table-list read does not hold back this tick's
  // sample.
  pass.SendNow();
  if (Status s = listNext(); !s) return finishRebuild(s.error());
  if (lister_.next < lister_.schemas.size()) return sent;
  // All schemas turned out to be empty; the old batches are kept.
  if (lister_.total == 0) return finishRebuild(std::nullopt);
  // The new size uses the fresh total; see rebatchSize for a worked example.
  const int size = rebatchSize(lister_.total, settings_.targetSeconds, settings_.maxSubbatchSize);
  batches_ = getTableBatches(lister_.lists, size);
  at_ = 0;
  errors_ = 0;
  phase_ = Phase::kPolling;
  return sent;
}

// Polling resumes from the start of whatever batches_ still holds, which are the old ones unless a
// rebuild finished.
Next TableSizes::finishRebuild(std::optional<Error> err) {
  if (err) {
    log::Warnln(kRebatchFailed, *err);
  } else {
    log::Warnln(kRebatchFailed);
  }
  at_ = 0;
  // A failed rebuild counts as one consecutive error toward errorLimit, and the next good batch
  // clears it.
  errors_ = 1;
  phase_ = Phase::kPolling;
  return Next::Error();
}

// ok false always repeats and reports Error. ok true reports Ok when Repeat returns true, and
// Quiet otherwise.
Next TableSizes::sendLast(Pass& pass, bool ok) {
  if (!ok) {
    pass.Repeat();
    return Next::Error();
  }
  return pass.Repeat() ? Next::Ok() : Next::Quiet();
}

Status sizeMetricsAvailable(Context& ctx, bool forced) {
  Statement stats(ctx, "", {kStatsOnMetadataSQL});
  std::optional<std::string> on;
  if (Status read = ctx.QueryRow(stats).Scan(on); !read) return Fail(kStatsOnMetadataUnreadable + read.error().Text());
  const std::string value = on.value_or("");
  // Sizes are refused when the stats-on-metadata value is "on" in any case, or "1". A NULL value
  // is read as "" and passes.
  if (text::EqualFoldASCII(value, "on") || value == "1") return Fail(kStatsOnMetadataOn);
  if (forced) return Ok();

  Statement count(ctx, "", {kCountTablesSQL});
  int64_t tables = 0;
  if (Status read = ctx.QueryRow(count).Scan(tables); !read) return Fail(kTablesUnreadable + read.error().Text());
  // Unless forced, a server with more tables than kMaxTablesUnforced is refused.
  if (tables > kMaxTablesUnforced) return Fail(log::Sprintf(kTooManyTables, tables, kMaxTablesUnforced));
  return Ok();
}

// "false" turns sizes off without a log line. "true" forces them and logs a refusal as a warning.
// Any other value runs the full probe and logs a refusal at normal level.
bool sizeMetricsGate(Context& ctx) {
  const std::string& choice = ctx.Options().tableSizes.Choice();
  if (choice == "false") return false;
  const bool forced = choice == "true";
  Status s = sizeMetricsAvailable(ctx, forced);
  if (s) return true;
  if (forced) {
    log::Warnln(kSizeMetricsDisabled, s.error());
  } else {
    log::Println(kSizeMetricsDisabled, s.error());
  }
  return false;
}

}  // namespace bw::bw_mysql_metrics::collectors
