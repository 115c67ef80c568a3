/*
 * Tallies each processlist row of a pass into tables per command, state, host, user and query,
 * then turns them into gauges at the end of the pass. addRow runs once per row and also feeds the
 * lock detector's running list, the long-running event check and the connection-info feed. endPass
 * runs after all rows: it prunes connToQuery_ and reportedLongRunning_ to this pass's connections
 * and adds the lock points. It then writes every table's gauges and sends the sample, then the
 * feed. digestState caches states found without digits in digitFreeStates_.
 */
#include "bw-mysql-metrics/processlist/processlist.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "api-client/event.h"
#include "bw-mysql-metrics/processlist/names.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "netbase/url.h"
#include "proto/query/names.h"

namespace bw::bw_mysql_metrics::processlist {

namespace {

using core::telemetry::kTypeGauge;
using core::telemetry::ScrubMetricNameComponent;

// Rows with these commands are still tallied, but never reach the lock detector, the long-running
// check or the feed.
constexpr std::array<std::string_view, 15> kExcludedCommands = {
    "Binlog Dump", "Binlog Dump GTID", "Change user", "Connect",          "Connect Out",
    "Daemon",      "Debug",            "Delayed insert", "Error",         "Init DB",
    "Quit",        "Refresh",          "Register Slave", "Reset Connection", "Time"};

// Commands whose statement text is the connection's active query.
constexpr std::array<std::string_view, 6> kActiveQueryCommands = {"Query", "Execute", "Prepare",
                                                                  "Sleep", "Long Data", "Fetch"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

using Table = std::map<std::string, plStats, std::less<>>;

// The transparent comparator lets the lookup use the view, so a string is built only for a new
// key.
void tally(Table& table, std::string_view key, double time) {
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(std::string(key), plStats()).first;
  it->second.count += 1;
  it->second.runtime += time;
}

// TIME as whole seconds: fractions cut, negative as 0, beyond 32 bits as the
// unknown runtime.
uint32_t runtimeOf(double time) {
  // The negated comparison also sends NaN to 0.
  if (!(time > 0)) return 0;
  if (time >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(time);
}

template <typename Naming>
void addProcesslistCounters(std::string_view kind, Naming naming, const Table& table,
                            core::telemetry::Sample& sample) {
  // Totals include rows whose name scrubs to empty, which get no point of their own; the two total
  // points are written even for an empty table.
  plStats totals;
  for (const auto& [name, stats] : table) {
    totals.count += stats.count;
    totals.runtime += stats.runtime;
    const std::string component = naming(name);
    if (component.empty()) continue;
    sample.Add(PointName(kind, component, "count"), stats.count, kTypeGauge);
    // Runtime is summed in seconds and written in microseconds.
    sample.Add(PointName(kind, component, "time_us"), stats.runtime * 1e6, kTypeGauge);
  }
  sample.Add(TotalName(kind, "count"), totals.count, kTypeGauge);
  sample.Add(TotalName(kind, "time_us"), totals.runtime * 1e6, kTypeGauge);
}

std::string firstBytes(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The tallies of a pass's raw texts gathered under the key each one stands
// for; done once per distinct text rather than once per row.
template <typename Key>
Table fold(const Table& raw, Key key) {
  // Raw texts that map to the same key merge; e.g. "Waiting 12" and "Waiting 7" both become
  // "Waiting ?".
  Table out;
  for (const auto& [name, stats] : raw) {
    plStats& t = out[key(name)];
    t.count += stats.count;
    t.runtime += stats.runtime;
  }
  return out;
}

// The calling host of a HOST text: the host part of "host:port" (a
// bracketed IPv6 address with port included), else the text itself.
std::string callerOf(const std::string& host) {
  // A text without a colon, or one SplitHostPort rejects, is returned whole.
  if (host.find(':') != std::string::npos) {
    if (auto hp = netbase::SplitHostPort(host)) return std::move(hp->host);
  }
  return host;
}

}  // namespace

bool excludedCommand(std::string_view command) { return in(kExcludedCommands, command); }

// Fails when either the lock detector or the feed cannot be made.
Result<std::unique_ptr<Processlist>> Processlist::New(Options options) {
  auto locks = LockDetector::New();
  if (!locks) return Fail(locks.error());
  auto f = ConninfoFeed::New();
  if (!f) return Fail(f.error());
  return std::unique_ptr<Processlist>(new Processlist(options, std::move(*locks), std::move(*f)));
}

// Each run of digits becomes one '?': "Sending 1024 rows" gives "Sending ? rows". A state found
// unchanged is cached, so later calls skip the scan.
std::string Processlist::digestState(std::string_view state) {
  if (digitFreeStates_.find(state) != digitFreeStates_.end()) return std::string(state);
  std::string out;
  out.reserve(state.size());
  bool inDigits = false;
  for (char c : state) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !inDigits) out += '?';
    if (!digit) out += c;
    inDigits = digit;
  }
  if (out == state) digitFreeStates_.emplace(state);
  return out;
}

void Processlist::addRow(PassTables& p, const Row& r, size_t infoKept, const Sinks& sinks) {
  std::string_view command = r.command.value_or("null");
  bool commandNull = !r.command.has_value();
  std::optional<std::string_view> info = r.info;
  std::string_view state;
  // A missing, empty or "cleaned up" state is counted as command Sleep with state "null", and its
  // statement text is ignored.
  if (!r.state || r.state->empty() || *r.state == "cleaned up") {
    state = "null";
    command = "Sleep";
    commandNull = false;
    info.reset();
  } else {
    state = *r.state;  // digits folded once per distinct state, at the end
  }
  // A missing TIME counts as 0 in the tallies.
  const double time = r.time.value_or(0);
  tally(p.commands, command, time);
  tally(p.states, state, time);

  uint64_t queryId = 0;
  if (info) {
    // A text the server cut may have held a secret word in its end.
    const bool cut = infoKept != 0 && info->size() >= infoKept;
    core::digest::DigestResult d = cut ? core::digest::mysql::DigestOfCut(std::string(*info))
                                       : core::digest::mysql::Digest(std::string(*info));
    // Only texts that yield a verb get a query id; others leave queryId at 0.
    if (!d.Verb.empty()) {
      queryId = core::ident::IDFromBytes(d.Digest);
      plStats& q = p.queries[queryId];
      q.count += 1;
      q.runtime += time;
      if (sinks.queueDigest) sinks.queueDigest(queryId, d.Digest);
    }
  }

  if (r.host && !r.host->empty()) tally(p.hosts, *r.host, time);
  const bool hasUser = r.user && !r.user->empty();
  if (hasUser) tally(p.rawUsers, *r.user, time);

  // The steps below need a positive id, a user, a TIME and a known command outside the excluded
  // set.
  if (!r.id || *r.id < 1 || !hasUser || !r.time || commandNull || excludedCommand(command)) return;
  // The id is a double; values at or above 2^64 cannot be cast, so they become 0 and the row stops
  // here.
  const uint64_t conn = *r.id >= 18446744073709551615.0 ? 0 : static_cast<uint64_t>(*r.id);
  if (conn == 0) return;
  // Only the active-query commands tie a connection to its query.
  const uint64_t active = in(kActiveQueryCommands, command) ? queryId : 0;
  const uint32_t runtime = runtimeOf(*r.time);
  const bool sleeping = command == "Sleep";

  // present records every eligible connection so endPass can prune connToQuery_; running gets only
  // connections with a query, at least 1 s of runtime and not sleeping.
  if (locks_->On()) {
    p.present.insert(conn);
    if (active != 0) {
      connToQuery_[conn] = active;
      if (runtime != 0 && !sleeping) p.running.push_back(conn);
    }
  }

  // The threshold is cut to whole seconds and compared strictly: with 10 s, a runtime of 11
  // reports and 10 does not.
  const uint64_t threshold = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.longRunningThreshold).count());
  if (options_.longRunningThreshold.count() != 0 && runtime > threshold && active != 0 && !sleeping) {
    p.longRunningNow.insert(conn);
    // insert reports a new entry only the first time, so each connection gets one event while it
    // stays long-running.
    if (reportedLongRunning_.insert(conn).second) longRunning(r, active, sinks);
  }

  if (feed_->Active()) {
    ConninfoRow ci;
    ci.id = conn;
    ci.threadID = r.threadID;
    ci.host = r.host;
    ci.command = command;
    ci.user = *r.user;
    ci.db = r.db;
    ci.queryId = active;
    ci.runtime = runtime;
    feed_->Consider(ci);
  }
}

void Processlist::longRunning(const Row& r, uint64_t queryId, const Sinks& sinks) {
  std::string message = "Query " + HexID(queryId) + " from user '" + std::string(*r.user) + "' ";
  if (r.db && !r.db->empty()) message += "on database '" + std::string(*r.db) + "' ";
  message += log::Sprintf("has been running for %.0f seconds.", *r.time);
  api_client::Event e = api_client::NewEvent(core::ts::FromTime(options_.clock->Now()).Seconds(), options_.hostID,
                                             kLongRunningEvent, "info", std::move(message));
  e.Metric = proto::query::QueryTimeMetric(queryId);
  e.Duration = *r.time;
  e.Digest = queryId;
  sinks.sendEvent(std::move(e));
}

Status Processlist::endPass(const PassInput& in, PassTables& p, sqldb::DB& db, const chan::Signal& stop,
                            const Sinks& sinks) {
  // Rows are read whole before the pass looks at them, so a pass that got
  // here saw the complete list and may forget connections that left it.
  std::erase_if(connToQuery_, [&](const auto& kv) { return !p.present.contains(kv.first); });
  // A connection that is gone or no longer long-running is forgotten, so a later long run reports
  // again.
  std::erase_if(reportedLongRunning_, [&](uint64_t c) { return !p.longRunningNow.contains(c); });

  core::telemetry::Sample sample;
  sample.Host = options_.hostID;
  sample.Timestamp = core::ts::FromTime(in.time);

  // Runs after pruning, so connToQuery_ holds only connections seen in this pass.
  locks_->AddProcesslistLocks(p.running, connToQuery_, db, stop, sample);

  auto scrub = [](const std::string& name) { return ScrubMetricNameComponent(name); };
  addProcesslistCounters("command", scrub, p.commands, sample);
  // States go through digestState once per distinct text, then merge by the result.
  addProcesslistCounters("state", scrub, fold(p.states, [this](const std::string& s) { return digestState(s); }),
                         sample);
  // Hosts fold to their calling host, and each name is scrubbed and cut to 16 bytes.
  addProcesslistCounters("callers", [](const std::string& name) { return firstBytes(ScrubMetricNameComponent(name), 16); },
                         fold(p.hosts, callerOf), sample);
  // Users are scrubbed and cut to 32 bytes before folding, so users that differ only beyond that
  // merge; naming then keeps the key as is.
  addProcesslistCounters("users", [](const std::string& name) { return name; },
                         fold(p.rawUsers, [](const std::string& u) { return firstBytes(ScrubMetricNameComponent(u), 32); }),
                         sample);

  plStats totals;
  // Query points come from every row with a digest, not only from connections that pass the checks
  // in addRow.
  for (const auto& [id, stats] : p.queries) {
    const std::string hex = HexID(id);
    sample.Add(PointName(kQueryKind, hex, "count"), stats.count, kTypeGauge);
    sample.Add(PointName(kQueryKind, hex, "time_us"), stats.runtime * 1e6, kTypeGauge);
    totals.count += stats.count;
    totals.runtime += stats.runtime;
  }
  sample.Add(TotalName(kQueryKind, "count"), totals.count, kTypeGauge);
  sample.Add(TotalName(kQueryKind, "time_us"), totals.runtime * 1e6, kTypeGauge);

  sinks.sendSample(std::move(sample));
  // The sample is sent first; the feed's status becomes the pass's result.
  return feed_->Send(db, stop, sinks.feed);
}

}  // namespace bw::bw_mysql_metrics::processlist
