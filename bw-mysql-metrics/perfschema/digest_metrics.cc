/*
 * Turns each poll's rows from the digest summary table into per-second rates and telemetry points.
 * Poll runs its steps in a fixed order: readRows parses each row, finds or identifies its DIGEST,
 * derives rates per (DIGEST, schema) and adds them into identifier, verb and schema slots stamped
 * with the poll number; then advanceLowerBound, sumsOf, othersRatio, overflowEvent and
 * writePoints. Slots, derivatives and point names persist across polls, so names already seen
 * allocate nothing. polls_ and prevTs_ change only at the end of Poll, so every step in between
 * still sees the previous poll's values. bwIdToVerb is a process-wide map that only grows, guarded
 * by a shared mutex.
 */
#include "bw-mysql-metrics/perfschema/digest_metrics.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "api-client/event.h"
#include "dbagent/family.h"
#include "log/log.h"
#include "proto/query/names.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::perfschema {

namespace {

// Type bytes passed to PointBatch::Add: counters for the rates, gauges for the poll's own
// measurements.
constexpr uint8_t kCounter = 'c';
constexpr uint8_t kGauge = 'g';
constexpr double kMillion = 1e6;

// Every counter's suffix, in byte order of the names they make, so one
// summary's points come out sorted. The time has its own rule (kTime).
constexpr SummaryField kTime = kSummaryFields;
// field indexes stmtParsedSummary::v, except kTime, for which writeSummary has its own rule.
struct fieldName {
  size_t field;
  std::string_view suffix;
};
// sumErrors appears twice, so each error rate is written under both .errors.mysql.tput and
// .errors.tput. The cached names in writeSummary are indexed by position in this table.
constexpr fieldName kFieldNames[] = {
    {sumRowsAffected, ".affected_rows.tput"},
    {sumCreatedTmpDiskTables, ".created_tmp_disk_tables.tput"},
    {sumCreatedTmpTables, ".created_tmp_tables.tput"},
    {sumErrors, ".errors.mysql.tput"},
    {sumErrors, ".errors.tput"},
    {sumLockTime, ".lock_time_us"},
    {sumNoGoodIndexUsed, ".no_good_index.tput"},
    {sumNoIndexUsed, ".no_index.tput"},
    {sumRowsExamined, ".rows_examined.tput"},
    {sumRowsSent, ".rows_sent.tput"},
    {sumSelectFullJoin, ".select_full_join.tput"},
    {sumSelectFullRangeJoin, ".select_full_range_join.tput"},
    {sumSelectRange, ".select_range.tput"},
    {sumSelectRangeCheck, ".select_range_check.tput"},
    {sumSelectScan, ".select_scan.tput"},
    {sumSortMergePasses, ".sort_merge_passes.tput"},
    {sumSortRange, ".sort_range.tput"},
    {sumSortRows, ".sort_rows.tput"},
    {sumSortScan, ".sort_scan.tput"},
    {kTime, ".time_us"},
    {countStar, ".tput"},
    {sumWarnings, ".warnings.tput"},
};

// One summary's counters under the prefix in name, in name order. names
// (may be null) keeps the names made, so the next poll's points of the
// same prefix share them instead of making their texts again.
void writeSummary(dbagent::PointBatch& batch, std::string& name, std::vector<core::telemetry::Name>* names,
                  const stmtParsedSummary& summary) {
  const auto& v = summary.v;
  const size_t prefix = name.size();
  // A cache is sized on first use to one Name per table entry; an empty Name means that point has
  // not been named yet.
  if (names != nullptr && names->empty()) names->resize(std::size(kFieldNames));
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    const fieldName& n = kFieldNames[i];
    double value = 0;
    if (n.field == kTime) {
      // Time is written whenever there is time or any statements; with statements but a time rate
      // of 0 it is written as 1.0, e.g. 3 statements/s and no measured time give time_us = 1.0.
      if (!(v[sumTimerWait] > 0 || v[countStar] > 0)) continue;
      value = v[sumTimerWait] > 0 ? v[sumTimerWait] : 1.0;
    } else {
      value = v[n.field];
      // Zero rates, and NaN, produce no point.
      if (!(value > 0)) continue;
    }
    if (names != nullptr && !(*names)[i].empty()) {
      batch.Add((*names)[i], value, kCounter);
      continue;
    }
    // Cuts name back to the bare prefix before appending, since the previous suffix is still
    // attached.
    name.resize(prefix);
    name += n.suffix;
    core::telemetry::Name made(name);
    // The cached copy is taken before made is moved into the batch.
    if (names != nullptr) (*names)[i] = made;
    batch.Add(std::move(made), value, kCounter);
  }
  // Leaves name holding just the prefix again for the caller.
  name.resize(prefix);
}

// Marks a digest with no verb slot or a schemaDeriv with no schema slot.
constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

// Columns follow kPollSQL: 0 schema, 1 DIGEST, 2 LAST_SEEN, then from 3 on the counters in
// SummaryField order.
Result<digestRow> parseDigestRow(const sqldb::Rows& row) {
  if (row.ColumnCount() != kPollColumns) {
    return Fail("sql: expected " + std::to_string(row.ColumnCount()) + " destination arguments in Scan, not " +
                std::to_string(kPollColumns));
  }
  digestRow r;
  auto schema = row.Cell(0);
  // The poll SQL wraps SCHEMA_NAME in IFNULL, so a NULL here fails the row.
  if (!schema) return Fail(sqldb::ScanError(0, "converting NULL to string is unsupported"));
  r.schema = *schema;
  // DIGEST stays optional: a NULL DIGEST marks the overflow row.
  r.digest = row.Cell(1);
  auto lastSeen = row.Cell(2);
  if (!lastSeen) return Fail(sqldb::ScanError(2, "converting NULL to time is unsupported"));
  r.lastSeen = *lastSeen;
  for (size_t f = 0; f < kSummaryFields; ++f) {
    const size_t col = f + 3;
    auto cell = row.Cell(col);
    if (!cell) return Fail(sqldb::ScanError(col, "converting NULL is unsupported"));
    // The SQL divides both timers by 1000000, so parseMillionths reads them back into the
    // picosecond integers stmtCounts holds.
    auto v = (f == sumTimerWait || f == sumLockTime) ? parseMillionths(*cell) : parseUint64(*cell);
    // A single NULL or unparseable counter fails the whole row.
    if (!v) return Fail(sqldb::ScanError(col, v.error().Text()));
    r.counts.v[f] = *v;
  }
  return r;
}

stmtParsedSummary stmtSummaryDeriv::Derive(const stmtCounts& counts, core::ts::Ts ts) {
  countTotal = counts.v[countStar];
  stmtParsedSummary out;
  for (size_t f = 0; f < kSummaryFields; ++f) {
    const uint64_t value = counts.v[f];
    const core::ts::Ts prevTs = prevTs_[f];
    // Unchanged counters (most of them) cost no division.
    if (value != prev_[f] && prevTs.Seconds() != 0 && ts > prevTs && value > prev_[f]) {
      double delta = static_cast<double>(value - prev_[f]);
      if (f == sumTimerWait || f == sumLockTime) delta /= kMillion;  // picoseconds to microseconds
      out.v[f] = delta / static_cast<double>(ts.Sub(prevTs));
    }
    // Counts and tick are stored even when no rate came out, so a counter that went down restarts
    // from its new value.
    prev_[f] = value;
    prevTs_[f] = ts;
  }
  return out;
}

// Every stored second becomes ts while prev_ keeps the last counts.
void stmtSummaryDeriv::Advance(core::ts::Ts ts) { prevTs_.fill(ts); }

void addMetrics(core::telemetry::Sample& s, std::string_view idText, std::string_view schemaComponent,
                std::string_view verb, const stmtParsedSummary& summary) {
  std::string name;
  if (!idText.empty()) {
    // The first nonempty argument picks the prefix; no point names are cached here.
    name = std::string(proto::query::kQueryMetricPrefix) + std::string(idText);
  } else if (!schemaComponent.empty()) {
    name = "host.dbs." + std::string(schemaComponent);
  } else if (!verb.empty()) {
    name = "host.verbs." + std::string(verb);
  } else {
    name = "host.totals.queries";
  }
  dbagent::PointBatch batch;
  writeSummary(batch, name, nullptr, summary);
  batch.Into(s);
}

// The view stays valid: unordered_map nodes do not move on rehash and set never replaces a stored
// verb.
std::string_view bwIdToVerbType::get(uint64_t id) const {
  std::shared_lock g(mu_);
  auto it = verbs_.find(id);
  return it == verbs_.end() ? std::string_view() : std::string_view(it->second);
}

bool bwIdToVerbType::known(uint64_t id) const {
  std::shared_lock g(mu_);
  return verbs_.count(id) != 0;
}

size_t bwIdToVerbType::len() const {
  std::shared_lock g(mu_);
  return verbs_.size();
}

void bwIdToVerbType::set(uint64_t id, std::string_view verb) {
  std::unique_lock g(mu_);
  // Entries are never changed once made: get hands out views of them.
  verbs_.try_emplace(id, verb);
}

bwIdToVerbType& bwIdToVerb() {
  // Allocated once and never deleted, so views from get stay valid for the whole process, static
  // destruction included.
  static bwIdToVerbType* verbs = new bwIdToVerbType();
  return *verbs;
}

DigestMetrics::DigestMetrics(DigestMetricsEnv env)
    : env_(std::move(env)), runTime_(ewma::NewMovingAverage(kRunTimeAge)) {
  // The overflow row: no DIGEST, identifier 0, no verb.
  ids_.push_back(idSlot{});
  // The overflow row is always ids_[0] with identifier 0.
  idIndex_.emplace(0, 0);
  // DIGEST "" is what nameOf gives the overflow row, so findDigest finds it without asking the
  // provider.
  addDigest(digestEntry{"", 0, kNone, {}});
}

DigestMetrics::digestEntry* DigestMetrics::findDigest(std::string_view digest) {
  // The flat index holds one position per hash; when that entry's DIGEST differs, another DIGEST
  // took the hash and collisions_ is checked by text.
  const uint32_t at = digestIndex_.Find(std::hash<std::string_view>{}(digest));
  if (at == proto::utils::U64Index::kNoPosition) return nullptr;
  if (digests_[at].digest == digest) return &digests_[at];
  auto it = collisions_.find(digest);
  return it == collisions_.end() ? nullptr : &digests_[it->second];
}

DigestMetrics::digestEntry& DigestMetrics::addDigest(digestEntry e) {
  const uint32_t pos = static_cast<uint32_t>(digests_.size());
  // FindOrInsert returns the existing position when the hash is already taken; the new entry then
  // goes into collisions_ by text.
  const uint32_t at = digestIndex_.FindOrInsert(std::hash<std::string_view>{}(e.digest), pos);
  if (at != pos) collisions_.emplace(e.digest, pos);
  digests_.push_back(std::move(e));
  // The reference lasts only until the next addDigest, since push_back may move digests_.
  return digests_.back();
}

size_t DigestMetrics::slotOf(std::vector<slot>& slots, byName<size_t>& index, std::string_view key, std::string name) {
  // Schema slots are keyed by the schema text but named by its metric component; verb slots use
  // the verb for both.
  auto it = index.find(key);
  if (it != index.end()) return it->second;
  slot& s = slots.emplace_back();
  s.name = std::move(name);
  index.emplace(std::string(key), slots.size() - 1);
  return slots.size() - 1;
}

void DigestMetrics::pollSum::add(uint64_t p, const stmtParsedSummary& rates) {
  // Stamping the sum with its poll number avoids clearing every slot each poll; sumsOf skips slots
  // whose stamp is old.
  if (poll != p) {
    poll = p;
    sum = rates;
  } else {
    sum.Add(rates);
  }
}

std::optional<double> DigestMetrics::BackOff(std::chrono::nanoseconds queryTime) {
  // queryTime goes into the moving average in nanoseconds.
  runTime_->Add(static_cast<double>(queryTime.count()));
  const double avg = runTime_->Value();
  // kBackOffNanos is 800e6 ns (800 ms); e.g. an average of 900e6 returns 900.0 ms and restarts the
  // average at 0.
  if (avg <= kBackOffNanos) return std::nullopt;
  runTime_->Set(0);
  return avg / 1e6;
}

DigestMetrics::Outcome DigestMetrics::Poll(sqldb::Rows& rows, core::ts::Ts ts, std::chrono::nanoseconds queryTime,
                                           clock::TimePoint pollStart) {
  Outcome out;
  const uint64_t poll = polls_ + 1;  // marks the slots this poll adds to
  // Slots whose stamp equals poll are the ones this poll added to.
  const rowsRead read = readRows(rows, ts, poll, out);
  advanceLowerBound(read.newest, out);
  const pollSums sums = sumsOf(poll);
  const double ratio = othersRatio(sums, poll);
  out.event = overflowEvent(ratio, poll, ts);
  writePoints(sums, read, ratio, queryTime, pollStart, ts, out.sample);
  // Set only after the rows are read, so addRow's Advance during this poll used the previous
  // poll's tick.
  prevTs_ = ts;
  polls_ = poll;
  return out;
}

DigestMetrics::rowsRead DigestMetrics::readRows(sqldb::Rows& rows, core::ts::Ts ts, uint64_t poll, Outcome& out) {
  // Old uncounted entries are dropped before any row can be remembered or matched.
  forgetUncounted(ts);
  rowsRead read;
  while (rows.Next()) {
    ++read.rows;
    auto r = parseDigestRow(rows);
    if (!r) {
      log::Warnln(kScanFailed, r.error());
      // Marking the poll incomplete keeps the lower bound, so the next poll rereads this row.
      out.complete = false;
      // A failed row whose name can still be read is remembered, so its first successful count
      // later only primes its rates.
      if (auto n = nameOf(rows.Cell(0), rows.Cell(1)); n && !counted(*n)) uncountedRead(*n, ts);
      continue;
    }
    addRow(*r, ts, poll, read);
  }
  return read;
}

std::optional<DigestMetrics::rowName> DigestMetrics::nameOf(std::optional<std::string_view> schema,
                                                            std::optional<std::string_view> digest) {
  // Without a schema the row is never counted.
  if (!schema) return std::nullopt;
  if (!digest) {
    if (!schema->empty()) return std::nullopt;  // only the overflow row has no DIGEST
    return rowName{"", ""};
  }
  // A DIGEST of invalid length is never counted.
  if (!validDigestLength(*digest)) return std::nullopt;
  return rowName{*digest, schema->empty() ? std::string_view(kNullDatabase) : *schema};
}

void DigestMetrics::addRow(const digestRow& r, core::ts::Ts ts, uint64_t poll, rowsRead& read) {
  // Rows with no statements add nothing.
  if (r.counts.v[countStar] == 0) return;
  const auto name = nameOf(r.schema, r.digest);
  if (!name) return;
  const std::string_view digest = name->digest, schema = name->schema;

  digestEntry* known = findDigest(digest);
  // The provider may wait for an identifier until env_.stop fires.
  if (known == nullptr) known = identify(digest);
  if (known == nullptr) {
    uncountedRead(*name, ts);  // asked again at a later poll
    return;
  }
  digestEntry& e = *known;
  bool made = false;
  schemaDeriv& sd = schemaOf(e, schema, made);
  // A row counted for the first time after an earlier poll read it holds
  // statements from before that poll: priming its rates now (no second
  // stored yet) keeps them out of this interval.
  const bool primeOnly = made && countedNow(*name);
  // A stored COUNT_STAR above the row's value means the server reset the row. E.g. 500 stored and
  // 20 read: the derivative starts over, and Advance then puts all 20 statements in this interval.
  if (sd.d.countTotal > r.counts.v[countStar]) {
    // The server made the row afresh: all its counts are new.
    if (regressionBudget_ > 0) {
      log::Printf(kRegression, digest, schema, r.lastSeen, sqldb::FormatTime(lowerBound_), ids_[e.idSlot].id,
                  sd.d.countTotal, r.counts.v[countStar]);
      --regressionBudget_;
    }
    sd.d = stmtSummaryDeriv();
    ++read.regressions;
  }
  // Moves the stored second to the previous poll's tick, so statements in a row unread for several
  // polls count in the last interval only; on a new derivative all counts fall there. A primed row
  // keeps a zero second, so Derive gives 0 and just stores counts.
  if (!primeOnly) sd.d.Advance(prevTs_);
  const stmtParsedSummary rates = sd.d.Derive(r.counts, ts);

  // Totals are later built from the verb slots and the overflow row only, so a digest with no verb
  // adds to its identifier and schema sums but not to the totals.
  ids_[e.idSlot].add(poll, rates);
  if (e.verbSlot != kNone) verbSlots_[e.verbSlot].add(poll, rates);
  if (sd.schemaSlot != kNone) schemaSlots_[sd.schemaSlot].add(poll, rates);
  // LAST_SEEN text compares bytewise in time order.
  if (r.lastSeen > std::string_view(read.newest)) read.newest = r.lastSeen;
}

// A DIGEST first seen: its identifier from the provider (null while the
// provider has none), its slots made or found.
DigestMetrics::digestEntry* DigestMetrics::identify(std::string_view digest) {
  auto [id, verb] = env_.provider->ID(std::string(digest), env_.stop);
  // Identifier 0 means the provider has none yet; the row is remembered as uncounted and asked
  // about again.
  if (id == 0) return nullptr;
  // set runs before get so the verb read back is the identifier's first stored verb.
  env_.verbs->set(id, verb);
  // Several DIGESTs can share one identifier and so one id slot.
  auto [at, fresh] = idIndex_.try_emplace(id, ids_.size());
  if (fresh) ids_.emplace_back().id = id;
  const std::string_view v = env_.verbs->get(id);
  const size_t verbSlot = v.empty() ? kNone : slotOf(verbSlots_, verbSlotIndex_, v, std::string(v));
  return &addDigest(digestEntry{std::string(digest), at->second, verbSlot, {}});
}

DigestMetrics::schemaDeriv& DigestMetrics::schemaOf(digestEntry& e, std::string_view schema, bool& made) {
  // A linear scan; a DIGEST nearly always has one schema.
  for (schemaDeriv& c : e.schemas) {
    if (c.schema == schema) return c;
  }
  made = true;
  const size_t schemaSlot =
      schema.empty() ? kNone : slotOf(schemaSlots_, schemaSlotIndex_, schema, env_.metricComponent(schema));
  return e.schemas.emplace_back(schemaDeriv{std::string(schema), schemaSlot, {}});
}

namespace {
// Folds the DIGEST and schema hashes into one key for uncounted_; different rows may share a key.
uint64_t rowKey(std::string_view digest, std::string_view schema) {
  const uint64_t h = std::hash<std::string_view>{}(digest);
  return h ^ (std::hash<std::string_view>{}(schema) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
}  // namespace

// A row counts as counted once a derivative exists for its DIGEST and schema.
bool DigestMetrics::counted(const rowName& n) {
  const digestEntry* e = findDigest(n.digest);
  if (e == nullptr) return false;
  for (const schemaDeriv& c : e->schemas) {
    if (c.schema == n.schema) return true;
  }
  return false;
}

void DigestMetrics::uncountedRead(const rowName& n, core::ts::Ts ts) {
  // Keeps only the second of the latest reading, which forgetUncounted ages from.
  uncounted_[rowKey(n.digest, n.schema)] = ts.Seconds();
}

bool DigestMetrics::countedNow(const rowName& n) {
  // The emptiness check skips hashing when nothing is remembered; erase returns 1 only for a
  // remembered row.
  return !uncounted_.empty() && uncounted_.erase(rowKey(n.digest, n.schema)) != 0;
}

// Rows of DIGESTs the provider never identifies would otherwise stay for
// the process's life. A row forgotten here that is read and counted later
// is taken as new.
void DigestMetrics::forgetUncounted(core::ts::Ts ts) {
  const uint32_t now = ts.Seconds();
  // (A clock set back by more than a sweep starts the sweeps afresh.)
  if (now < nextUncountedSweep_ && nextUncountedSweep_ - now <= kUncountedSweep) return;
  nextUncountedSweep_ = now + kUncountedSweep;
  // Without this early return, now - kUncountedMemory would wrap as unsigned.
  if (now <= kUncountedMemory) return;
  const uint32_t cutoff = now - kUncountedMemory;
  std::erase_if(uncounted_, [cutoff](const auto& entry) { return entry.second < cutoff; });
}

// After an incomplete scan the bound stays, so the next poll reads the same
// rows again.
void DigestMetrics::advanceLowerBound(const std::string& newest, Outcome& out) {
  // An empty newest means no row was counted this poll.
  if (newest.empty() || !out.complete) return;
  auto t = sqldb::ParseTime(newest);
  if (!t) {
    log::Warnln(kScanFailed, "LAST_SEEN", newest + ":", t.error());
    out.complete = false;
  } else if (*t != sqldb::Time{}) {
    // Backing off one second makes the next poll reread rows seen in the newest row's second;
    // their unchanged counters yield no rate.
    lowerBound_ = *t - std::chrono::seconds(1);
  }
}

DigestMetrics::pollSums DigestMetrics::sumsOf(uint64_t poll) {
  // ids_ only grows, so a size change is the signal to rebuild the order by identifier.
  if (idOrder_.size() != ids_.size()) {
    idOrder_.resize(ids_.size());
    for (uint32_t i = 0; i < idOrder_.size(); ++i) idOrder_[i] = i;
    std::sort(idOrder_.begin(), idOrder_.end(), [this](uint32_t a, uint32_t b) { return ids_[a].id < ids_[b].id; });
  }
  pollSums sums;
  sums.ids.reserve(ids_.size());
  for (uint32_t i : idOrder_) {
    const idSlot& s = ids_[i];
    if (s.poll != poll) continue;
    // The overflow row's sum goes to others instead of ids.
    if (s.id == 0) {
      sums.others = s.sum;
    } else {
      sums.ids.push_back(&s);
    }
  }
  auto touched = [poll](const std::vector<slot>& slots) {
    std::vector<const slot*> out;
    for (const slot& s : slots) {
      if (s.poll == poll) out.push_back(&s);
    }
    // Ties in name keep slot creation order.
    std::stable_sort(out.begin(), out.end(), [](const slot* a, const slot* b) { return a->name < b->name; });
    return out;
  };
  sums.schemas = touched(schemaSlots_);
  sums.verbs = touched(verbSlots_);
  // Totals are the verb sums plus the overflow row's.
  for (const slot* v : sums.verbs) sums.totals.Add(v->sum);
  sums.totals.Add(sums.others);
  return sums;
}

// The share of statements the overflow row caught, over the polls so far.
double DigestMetrics::othersRatio(const pollSums& sums, uint64_t poll) {
  // Halving both every 1024th poll lets older polls weigh less, e.g. total_ 10000 and others_ 3000
  // become 5000 and 1500 before this poll's counts are added.
  if (poll % 1024 == 0) {
    total_ /= 2;
    others_ /= 2;
  }
  total_ += sums.totals.v[countStar];
  others_ += sums.others.v[countStar];
  double ratio = 0;
  // A nonpositive total_, others_ outside [0, total_] or NaN resets all three to 0.
  if (total_ > 0 && others_ >= 0 && total_ >= others_) {
    ratio = others_ / total_;
  } else {
    total_ = others_ = ratio = 0;
  }
  return ratio;
}

std::optional<api_client::Event> DigestMetrics::overflowEvent(double ratio, uint64_t poll, core::ts::Ts ts) const {
  // An event needs more than 60 polls, over 1000 statements counted, and a ratio above
  // othersTolerance (default 0.5); a ratio of 0.62 reports 62%.
  if (!(poll > 60 && total_ > 1000 && ratio > env_.othersTolerance)) return std::nullopt;
  return api_client::NewEvent(ts.Seconds(), env_.hostID, kDefaultRowEvent, "warn",
                              log::Sprintf(kDefaultRowMessage, 100 * ratio));
}

void DigestMetrics::writePoints(const pollSums& sums, const rowsRead& read, double ratio,
                                std::chrono::nanoseconds queryTime, clock::TimePoint pollStart, core::ts::Ts ts,
                                core::telemetry::Sample& sample) {
  dbagent::PointBatch batch;
  batch.Reserve(sums.ids.size() * 4 + 64);
  // queryTime converted from nanoseconds to microseconds.
  const double queryUs = static_cast<double>(queryTime.count()) / 1e3;
  // Measured on env_.clock from pollStart to now.
  const double procUs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock->Now() - pollStart).count()) /
      1e3;
  // Gauges first: "agents." sorts before "host.".
  batch.Add("agents.bw_mysql_metrics.queries.tracked_count", static_cast<double>(env_.verbs->len()), kGauge);
  batch.Add("agents.bw_mysql_metrics.rds.others_ratio", ratio, kGauge);
  batch.Add("agents.bw_mysql_metrics.rds.proc_time_us", procUs, kGauge);
  batch.Add("agents.bw_mysql_metrics.rds.query_time_us", queryUs, kGauge);
  // The regressions gauge is written only on polls that had one.
  if (read.regressions != 0) {
    batch.Add("agents.bw_mysql_metrics.rds.regressions", static_cast<double>(read.regressions), kGauge);
  }
  batch.Add("agents.bw_mysql_metrics.rds.row_count", static_cast<double>(read.rows), kGauge);
  batch.Add("agents.bw_mysql_metrics.rds.total_time_us", queryUs + procUs, kGauge);
  std::string name;
  name.reserve(64);
  // Families go in the order host.dbs, host.queries, host.totals, host.verbs, which is byte order,
  // so the batch stays sorted after the agents. gauges.
  for (const slot* sc : sums.schemas) {
    name = "host.dbs.";
    name += sc->name;
    // names is mutable, so the cache fills through this const slot.
    writeSummary(batch, name, &sc->names, sc->sum);
  }
  for (const idSlot* q : sums.ids) {
    name.clear();
    proto::query::AppendQueryMetricPrefix(name, q->id);
    writeSummary(batch, name, &q->names, q->sum);
  }
  name = "host.totals.queries";
  writeSummary(batch, name, &totalsNames_, sums.totals);
  for (const slot* v : sums.verbs) {
    name = "host.verbs.";
    name += v->name;
    writeSummary(batch, name, &v->names, v->sum);
  }
  sample.Host = env_.hostID;
  sample.Timestamp = ts;
  batch.Into(sample);
}

}  // namespace bw::bw_mysql_metrics::perfschema
