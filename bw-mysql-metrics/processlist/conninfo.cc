/*
 * Chooses, completes and hands over per-connection records for the sibling agent over one
 * processlist pass. BeginPass resets the pass state and installs a fresh ConninfoBundles sized to
 * the budget. Consider filters each row against the two sketches and files a record into one of
 * three priority groups. Send drains the groups in priority order, fills missing addresses from a
 * socket_instances query, resolves host names and offers each record to the queue. The done sketch
 * marks connections that never need a record again, and the last-sent sketch holds the second each
 * was last sent or discarded; both outlive the pass, while the bundles and counts do not.
 */
#include "bw-mysql-metrics/processlist/conninfo.h"

#include <set>
#include <stdexcept>

#include "bw-mysql-metrics/processlist/id_list.h"
#include "log/log.h"
#include "netbase/url.h"
#include "queryagent/tagrate/crc64.h"
#include "text/number.h"
#include "xnet/addr.h"

namespace bw::bw_mysql_metrics::processlist {

namespace {

using core::stats::sketch::SeenCertainty;

constexpr std::string_view kLocalhost = "localhost";

// "name:port" with both parts non-empty and no further ':'.
bool splitNamePort(std::string_view s, std::string_view& name, std::string_view& port) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  if (s.find(':', colon + 1) != std::string_view::npos) return false;
  name = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// The canonical "address:port" of a literal, IPv6 in brackets; "" when s is
// not one.
std::string canonicalIPAndPort(std::string_view s) {
  xnet::HostAndPort hp = xnet::GetIPandPortStr(s);
  if (hp.host.empty() || hp.port == 0) return "";
  return netbase::JoinHostPort(hp.host, std::to_string(hp.port));
}

bool hasLineFeed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

}  // namespace

// Lays v out least significant byte first, so the key does not depend on the host's byte order,
// then hashes those eight bytes.
uint64_t hashUint64(uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return queryagent::tagrate::Crc64(std::string_view(bytes, 8));
}

bool validIPAndPort(std::string_view text) {
  xnet::IPAndPort ipp = xnet::GetIPandPort(text);
  return ipp.ip && ipp.port != 0;
}

bool ConninfoBundles::Admits(int priority, uint32_t runtime) const {
  // Mirrors add's rejection rule so Consider can skip building a record that would be dropped: an
  // unknown runtime or a zero budget never fits, and a full group takes a record only if it runs
  // longer than the group's current shortest.
  if (runtime == kUnknownRuntime || maxConninfo_ == 0) return false;
  const Bundle& b = ciBundles_[priority];
  return !(b.conninfos.size() >= maxConninfo_ && runtime <= b.minRuntime);
}

void ConninfoBundles::add(Bundle& b, uint32_t slots, Conninfo c) {
  const uint32_t r = c.runtime;
  if (r == kUnknownRuntime || slots == 0) return;
  auto& v = b.conninfos;
  // An insert can briefly hold slots + 1 records before the pop_back below, so the extra reserved
  // element keeps that insert from reallocating.
  if (v.capacity() < slots) v.reserve(slots + 1);
  // No longer than the shortest kept: it can only go at the back, and only while the group has
  // room. minRuntime starts at kUnknownRuntime, so the first record of an empty group always lands
  // here and also sets maxRuntime.
  if (r <= b.minRuntime) {
    if (v.size() >= slots) return;
    v.push_back(std::move(c));
    b.minRuntime = r;
    if (r > b.maxRuntime) b.maxRuntime = r;
    return;
  }
  // Past the branch above, minRuntime < r, so the group is non-empty and the scan stops before the
  // back record.
  size_t at = 0;
  // At least as long as the longest: it becomes the new front, so among equal maximum runtimes the
  // newer record goes first.
  if (r >= b.maxRuntime) {
    b.maxRuntime = r;
  } else {
    // Before the first entry after the front that runs shorter: among equal
    // runtimes the newer record goes last.
    at = 1;
    while (at < v.size() && v[at].runtime >= r) ++at;
  }
  // Example with slots 4 and runtimes [9,9,5,5]: a runtime of 7 scans past both 9s, lands at index
  // 2 giving [9,9,7,5,5], and the trailing 5 is popped.
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
  if (v.size() > slots) v.pop_back();
  // The back is always the shortest kept, so minRuntime follows it after any pop.
  b.minRuntime = v.back().runtime;
}

void ConninfoBundles::AddConninfo(int priority, Conninfo c) {
  // Only groups 0, 1 and 2 exist in ciBundles_, so the check guards the array index. Adding does
  // not consult SpaceLeft, so lower groups can hold more records than GetConninfosAndReset hands
  // out.
  if (priority < 0 || priority > 2) throw std::logic_error("worthiness");
  add(ciBundles_[priority], maxConninfo_, std::move(c));
}

bool ConninfoBundles::SpaceLeft(int priority) const {
  switch (priority) {
    case 0:
      return true;
    case 1:
      return ciBundles_[0].conninfos.size() < maxConninfo_;
    case 2:
      // Example with a budget of 3: two records in group 0 and one in group 1 sum to 3, so group 2
      // has no space left.
      return ciBundles_[0].conninfos.size() + ciBundles_[1].conninfos.size() < maxConninfo_;
    default:
      throw std::logic_error("worthiness");
  }
}

std::vector<Conninfo> ConninfoBundles::GetConninfosAndReset() {
  std::vector<Conninfo> out;
  for (Bundle& b : ciBundles_) {
    for (Conninfo& c : b.conninfos) {
      // Records past the budget are dropped; the break only leaves this group's loop, so every
      // group is still reset.
      if (out.size() >= maxConninfo_) break;
      out.push_back(std::move(c));
    }
    b = Bundle();
  }
  // A zero budget makes later Admits and add calls do nothing until BeginPass installs new
  // bundles.
  maxConninfo_ = 0;
  return out;
}

// The constructor is private, so this is the way to get a feed; it fails with the sketch factory's
// error when either sketch cannot be built.
Result<std::unique_ptr<ConninfoFeed>> ConninfoFeed::New() {
  auto done = core::stats::sketch::set::NewSketch(kConnInfoDoneCapacity);
  if (!done) return Fail(done.error());
  auto lastSent = core::stats::sketch::lastseen32p::NewSketch(kConnInfoLastSentCapacity);
  if (!lastSent) return Fail(lastSent.error());
  return std::unique_ptr<ConninfoFeed>(new ConninfoFeed(std::move(*done), std::move(*lastSent)));
}

void ConninfoFeed::BeginPass(uint32_t now, uint32_t budget, bool portInHost) {
  now_ = now;
  budget_ = budget;
  portInHost_ = portInHost;
  needLookup_ = false;
  // Discards any records left by a pass whose Send was not called.
  bundles_ = ConninfoBundles(budget_);
}

void ConninfoFeed::Consider(const ConninfoRow& row) {
  if (budget_ == 0) return;
  // A missing or non-positive THREAD_ID becomes 0, which means no socket lookup.
  uint64_t thread = row.threadID && *row.threadID >= 1 ? static_cast<uint64_t>(*row.threadID) : 0;
  std::string host;
  bool hostIsIP = false;
  // Without host text only a socket lookup by thread can supply the address, so a row without a
  // thread is dropped.
  if (!row.host || row.host->empty()) {
    if (thread == 0) return;
  } else if (portInHost_ && validIPAndPort(*row.host)) {
    // Only HOST texts that carry a port can be an address and port:
    // performance_schema's "::1" is an address alone.
    host = canonicalIPAndPort(*row.host);
    hostIsIP = true;
    // The address is already complete, so no socket lookup is needed.
    thread = 0;
  } else if (thread == 0) {
    std::string_view name, port;
    if (row.host->find(':') == std::string_view::npos && portInHost_) {
      host = kLocalhost;  // a local-socket connection
    } else if (splitNamePort(*row.host, name, port)) {
      host = *row.host;
    } else {
      return;
    }
  }

  const uint64_t hashed = hashUint64(row.id);
  // Connections marked done (local sockets, unresolvable or malformed names) are not considered
  // again.
  if (connInfoDone_->Lookup(hashed) == SeenCertainty::kSeen) return;
  int priority = 0;
  // Sent or discarded before: skipped for 15 seconds after that second (sent at 1000, skipped
  // through 1015, eligible at 1016), skipped while in Sleep, and otherwise queued behind new
  // connections, long-running ones ahead of short ones.
  if (auto [last, c] = connInfoLastSent_->Lookup(hashed); c == SeenCertainty::kSeen) {
    if (last >= now_ - kResendAfter) return;
    if (row.command == "Sleep") return;
    priority = row.runtime < kLongRunning ? 2 : 1;
    if (!bundles_.SpaceLeft(priority)) return;
  }
  if (!bundles_.Admits(priority, row.runtime)) return;

  Conninfo ci;
  ci.id = row.id;
  ci.hashedId = hashed;
  ci.threadId = thread;
  ci.queryId = row.queryId;
  ci.host = std::move(host);
  ci.hostIsIP = hostIsIP;
  ci.user = row.user;
  // An absent or empty database is sent as kNullDatabase.
  ci.db = row.db && !row.db->empty() ? std::string(*row.db) : std::string(kNullDatabase);
  ci.runtime = row.runtime;
  bundles_.AddConninfo(priority, std::move(ci));
  // Set only when some record needs its address from socket_instances; lookupSockets skips the
  // query otherwise.
  if (thread != 0) needLookup_ = true;
}

Result<std::unordered_map<uint64_t, std::string>> ConninfoFeed::lookupSockets(sqldb::DB& db, const chan::Signal& stop,
                                                                               const std::string& commentPrefix,
                                                                               const std::vector<Conninfo>& cis) {
  std::unordered_map<uint64_t, std::string> addrs;
  // The set drops duplicate threads and keeps them ascending, which fixes the IN list's order, for
  // example "35,39,41,42,43".
  std::set<uint64_t> threads;
  for (const Conninfo& ci : cis) {
    if (ci.threadId >= 1) threads.insert(ci.threadId);
  }
  // The set can be empty even with needLookup_ set, when every record needing a lookup fell
  // outside the budget.
  if (!needLookup_ || threads.empty()) return addrs;

  std::string sql = commentPrefix + kSocketLookupStatement;
  AppendIDList(sql, threads);
  sql += ")";
  // A failed query fails the whole lookup, and Send then returns before offering anything.
  auto rows = QueryCells(db, stop, sql);
  if (!rows) return Fail(rows.error());

  for (const Cells& row : *rows) {
    std::optional<double> thread;
    std::optional<std::string> ip;
    std::optional<int64_t> port;
    std::optional<std::string> readErr;  // why the row could not be read
    // A short row is logged and skipped rather than failing the lookup.
    if (row.size() < 3) {
      readErr = "sql: expected 3 destination arguments in Scan, not " + std::to_string(row.size());
    } else {
      ip = row[1];
      if (row[0]) {
        // THREAD_ID is parsed as a double and cast to an integer only after the range check below.
        thread = text::ParseNumber<double>(*row[0]);
        if (!thread) readErr = "converting THREAD_ID " + *row[0] + " to a number";
      }
      if (row[2]) {
        port = text::ParseNumber<int64_t>(*row[2]);
        if (!port) readErr = "converting PORT " + *row[2] + " to a number";
      }
    }
    // A NULL THREAD_ID, IP or PORT leaves its optional empty, so such rows are invalid too.
    const bool valid = !readErr && port && *port >= 0 && *port <= 65535 && ip && thread && *thread >= 1;
    // Port 0 with an empty IP is a local socket: the row "39", "", "0" completes thread 39 as
    // localhost.
    if (valid && *port == 0 && ip->empty()) {
      addrs[static_cast<uint64_t>(*thread)] = kLocalhost;
      continue;
    }
    // A network socket needs a port above 0 and an IP that GetIPStr canonicalizes; "::1" with 5000
    // becomes "[::1]:5000".
    if (valid && *port > 0 && ip->size() >= 3) {
      if (std::string canon = xnet::GetIPStr(*ip); !canon.empty()) {
        addrs[static_cast<uint64_t>(*thread)] = netbase::JoinHostPort(canon, std::to_string(*port));
        continue;
      }
    }
    // Any row not accepted above is logged and its thread gets no entry, so the record keeps its
    // processlist host or is discarded in Send.
    log::Printf("Invalid thrId(%t,%f), ip(%t,%s) or port(%t,%d): [%v]", thread.has_value(), thread.value_or(0),
                ip.has_value(), ip.value_or(""), port.has_value(), port.value_or(0), readErr.value_or("<nil>"));
  }
  return addrs;
}

Status ConninfoFeed::Send(sqldb::DB& db, const chan::Signal& stop, const ConninfoSinks& sinks) {
  // Taking the records also zeroes the bundles' budget, so further Consider calls before the next
  // BeginPass keep nothing.
  std::vector<Conninfo> cis = bundles_.GetConninfosAndReset();
  counts_ = ConninfoCounts();
  // No records: no callback, no query and no summary line.
  if (cis.empty()) return Ok();
  if (sinks.socketDetailsOk) sinks.socketDetailsOk();
  counts_.total = static_cast<uint32_t>(cis.size());

  auto addrs = lookupSockets(db, stop, sinks.commentPrefix, cis);
  if (!addrs) return Fail(addrs.error());

  std::optional<Error> err;
  for (Conninfo& ci : cis) {
    // A line feed would shift the fields of the sibling's record.
    if (hasLineFeed(ci.user) || hasLineFeed(ci.db)) {
      // Recorded as sent so the record is retried after the resend delay rather than on every
      // pass.
      connInfoLastSent_->Update(ci.hashedId, now_);
      ++counts_.discarded;
      continue;
    }
    // A socket address overrides whatever host the row had; it counts as an IP unless the lookup
    // found a local socket.
    if (auto it = addrs->find(ci.threadId); ci.threadId != 0 && it != addrs->end() && !it->second.empty()) {
      ci.host = it->second;
      ci.hostIsIP = ci.host != kLocalhost;
      ++counts_.completed;
    } else if (ci.host.empty()) {
      log::Debugf("Invalid/missing host for id=%d user=[%s] db=[%s]", ci.id, ci.user, ci.db);
      // Recorded as sent, for the same delayed retry as a line feed.
      connInfoLastSent_->Update(ci.hashedId, now_);
      ++counts_.discarded;
      continue;
    }
    // Only a name and port needs resolving; addresses and localhost go straight to the checks
    // below.
    if (!ci.hostIsIP && ci.host != kLocalhost) {
      std::string_view name, port;
      if (!splitNamePort(ci.host, name, port)) {
        // Marked done, so it is never considered again.
        connInfoDone_->Update(ci.hashedId);
        ++counts_.unresolved;
        continue;
      }
      common::ResolvedStr r = sinks.resolve ? sinks.resolve(name) : common::ResolveStr(name);
      // Pending is recorded in neither sketch, so the connection is a new one again next pass.
      if (r.status == common::ResolverPending) {
        ++counts_.resolving;
        continue;
      }
      if (r.status != common::ResolverOK || r.addr.empty()) {
        connInfoDone_->Update(ci.hashedId);
        ++counts_.unresolved;
        continue;
      }
      // The resolved address keeps the row's port: "app-host:41000" resolving to fe80::7 becomes
      // "[fe80::7]:41000".
      ci.host = netbase::JoinHostPort(r.addr, port);
      ++counts_.resolved;
    }
    // Local-socket connections, whether from HOST or from the lookup, have no network endpoint, so
    // they are marked done and never sent.
    if (ci.host == kLocalhost) {
      connInfoDone_->Update(ci.hashedId);
      ++counts_.unix;
      continue;
    }
    // A missing queue counts as full. The first refused record ends the loop, leaving it and the
    // rest unmarked in both sketches so they compete again next pass.
    if (sinks.serverInfo == nullptr || !sinks.serverInfo->TrySend(
            common::EncodeMetricAgentConninfo(std::to_string(ci.id), ci.host, ci.user, ci.db, ci.queryId, ci.runtime))) {
      err = Error(errMetricDataChannelFull);
      break;
    }
    connInfoLastSent_->Update(ci.hashedId, now_);
    log::Debugln("MetricAgentConninfo sent:", ci.host, ci.id, ci.user, ci.db, ci.queryId, ci.runtime);
    ++counts_.sent;
  }
  // Logged for every pass with records that got past the lookup, including one ended by a full
  // queue.
  summary(err);
  if (err) return Fail(*err);
  return Ok();
}

void ConninfoFeed::summary(const std::optional<Error>& err) {
  const std::string text = log::Sprintf(kSummaryFormat, counts_.total, counts_.sent, counts_.completed, counts_.unix,
                                        counts_.resolved, counts_.resolving, counts_.unresolved, counts_.discarded,
                                        err ? err->Text() : std::string("<nil>"));
  // Only the first two summaries since construction or ResetSummaryCount go to INFO; later ones go
  // to DEBUG.
  if (conninfoSummaryCount_ < 2) {
    log::Print(text);
  } else {
    log::Debug(text);
  }
  ++conninfoSummaryCount_;
}

}  // namespace bw::bw_mysql_metrics::processlist
