/*
 * Builds and runs the lock statements of a processlist pass and turns their rows into per-query
 * gauges. AddProcesslistLocks sends the lock statement for the running connections. It counts
 * waits per waiting connection and per blocking transaction, then resolves each blocking
 * transaction to its connection through trxToConn_. That table is filled from the waiting rows
 * and, for transactions still unknown, from a second statement. Connections that both wait and
 * block are dropped, and both counts go to addLockPoints. trxLRU_ bounds trxToConn_, and enabled_
 * is switched off by a failed Check or a bad connection until Enable runs again.
 */
#include "bw-mysql-metrics/processlist/locks.h"

#include <map>
#include <ranges>
#include <span>

#include "bw-mysql-metrics/processlist/id_list.h"
#include "bw-mysql-metrics/processlist/names.h"
#include "log/log.h"
#include "sqldb/errors.h"

namespace bw::bw_mysql_metrics::processlist {

namespace {

using Counts = std::map<uint64_t, uint64_t>;

// One gauge per query identifier with the summed counts of the connections
// running it, and the kind's total when it is not 0.
void addLockPoints(std::string_view kind, const Counts& byConn, const ConnToQuery& connToQuery,
                   core::telemetry::Sample& sample) {
  // Several connections may run the same query, so counts are summed per query id; e.g.
  // connections 1 and 2 both running R with 2 waits each give R a count of 4.
  std::map<uint64_t, uint64_t> byQuery;
  uint64_t total = 0;
  for (const auto& [conn, n] : byConn) {
    auto it = connToQuery.find(conn);
    // A connection missing from connToQuery, or mapped to query 0, adds to neither its query's
    // gauge nor the total.
    if (it == connToQuery.end() || it->second == 0) continue;
    byQuery[it->second] += n;
    total += n;
  }
  for (const auto& [id, n] : byQuery) {
    sample.Add(PointName(kQueryKind, HexID(id), kind), static_cast<double>(n), core::telemetry::kTypeGauge);
  }
  // With nothing counted no total point is written, so a pass without waits adds no points at all.
  if (total != 0) sample.Add(TotalName(kQueryKind, kind), static_cast<double>(total), core::telemetry::kTypeGauge);
}

}  // namespace

// The LRU is made first because its creation can fail; the detector starts with enabled_ false
// until Enable.
Result<std::unique_ptr<LockDetector>> LockDetector::New() {
  auto lru = proto::utils::u64lru::New(kTrxCapacity);
  if (!lru) return Fail(lru.error());
  return std::unique_ptr<LockDetector>(new LockDetector(std::move(*lru)));
}

// Replaces any earlier tag, so every later statement carries the new one.
void LockDetector::Enable(std::string commentPrefix) {
  prefix_ = std::move(commentPrefix);
  enabled_ = true;
}

std::string LockDetector::LocksQuery(std::string_view list) const {
  // The placeholder is looked for in the statement alone: the comment tag
  // comes from an option and could hold one too.
  std::string_view stmt = kLockStatement;
  // sizeof counts the terminating NUL, hence the -1: for "%s" exactly two characters are skipped
  // after the text before the placeholder.
  const size_t at = stmt.find(kLockListPlaceholder);
  std::string sql = prefix_;
  sql.append(stmt.substr(0, at)).append(list).append(stmt.substr(at + sizeof kLockListPlaceholder - 1));
  return sql;
}

void LockDetector::Check(sqldb::DB& db, const chan::Signal& stop) {
  if (!enabled_) return;
  log::Debugln("running locksQuery check");
  // A one-element list keeps the statement well-formed; only whether the server accepts it
  // matters, so the rows are discarded.
  if (auto rows = QueryCells(db, stop, LocksQuery("0")); !rows) {
    log::Warnln(kLocksCheckFailed, rows.error());
    // Any error disables the detector here, whereas AddProcesslistLocks disables it only on a bad
    // connection.
    enabled_ = false;
  }
}

uint64_t LockDetector::ConnOfTrx(uint64_t trx) const {
  auto it = trxToConn_.find(trx);
  // 0 doubles as "unknown", and callers treat a 0 connection as no mapping.
  return it == trxToConn_.end() ? 0 : it->second;
}

void LockDetector::setTrx2Conn(uint64_t trx, uint64_t conn) {
  // When the push evicts the oldest transaction its mapping is erased too, keeping trxToConn_ in
  // step with the LRU; with kTrxCapacity 5000, the 5001st new transaction drops the first.
  auto [evicted, status] = trxLRU_->Push(trx);
  if (status == proto::utils::u64lru::PushStatus::kEvicted) trxToConn_.erase(evicted);
  trxToConn_[trx] = conn;
}

void LockDetector::AddProcesslistLocks(const std::vector<uint64_t>& running, const ConnToQuery& connToQuery,
                                       sqldb::DB& db, const chan::Signal& stop,
                                       core::telemetry::Sample& sample) {
  // Nothing is sent while disabled or when no connection runs a statement.
  if (!enabled_ || running.empty()) return;
  // Only the first kMaxLockConnections in pass order are asked about; e.g. 150 running gives 100
  // and a log line naming both counts.
  const size_t n = std::min(running.size(), kMaxLockConnections);
  if (running.size() > n) log::Println(kTooManyRunning, n, "instead of", running.size());

  std::string ids;
  AppendIDList(ids, std::span(running).first(n));
  auto rows = QueryCells(db, stop, LocksQuery(ids));
  if (!rows) {
    // Only a bad connection disables the detector; other errors, such as a lock wait timeout, just
    // leave this pass's points out.
    if (sqldb::Classify(rows.error()) == sqldb::ErrorKind::kBadConnection) {
      log::Warnln(kLocksBadConn, rows.error());
      enabled_ = false;
    } else {
      log::Warnln(kLocksFailed, rows.error());
    }
    return;
  }

  Counts waiting;      // waits per waiting connection
  Counts blockingTrx;  // waits per blocking transaction
  for (const Cells& row : *rows) {
    // A row ReadIDs rejects is skipped; a zero id is ignored column by column below.
    uint64_t ids[3];  // blocking transaction, waiting transaction, waiting connection
    if (!ReadIDs(row, ids)) continue;
    if (ids[2] > 0) {
      ++waiting[ids[2]];
      // The waiting transaction's connection is learned for free here, so a later pass where it
      // blocks needs no transaction statement.
      if (ids[1] > 0) setTrx2Conn(ids[1], ids[2]);
    }
    if (ids[0] > 0) ++blockingTrx[ids[0]];
  }

  Counts blocking;  // waits per blocking connection
  // Moves every blocking transaction with a known connection into blocking and erases it, so
  // blockingTrx ends up holding only the unresolved ones.
  auto mapKnown = [&] {
    for (auto it = blockingTrx.begin(); it != blockingTrx.end();) {
      if (const uint64_t conn = ConnOfTrx(it->first); conn > 0) {
        blocking[conn] += it->second;
        it = blockingTrx.erase(it);
      } else {
        ++it;
      }
    }
  };
  mapKnown();

  // Only unresolved transactions are asked about, in one statement; those the server does not
  // report stay unresolved and their waits count nowhere.
  if (!blockingTrx.empty()) {
    std::string sql = prefix_ + kTrxStatement;
    // Map keys come out ascending; the closing bracket is added after because kTrxStatement ends
    // with the open one.
    AppendIDList(sql, std::views::keys(blockingTrx));
    sql += ")";
    auto trxRows = QueryCells(db, stop, sql);
    if (!trxRows) {
      log::Warnln(kTrxFailed, trxRows.error());
      // Returning here drops the waiting counts too, so a failed transaction statement leaves out
      // both kinds of gauge.
      return;
    }
    for (const Cells& row : *trxRows) {
      uint64_t ids[2];  // transaction, connection
      // Rows with a zero transaction or connection are not remembered.
      if (ReadIDs(row, ids) && ids[0] > 0 && ids[1] > 0) setTrx2Conn(ids[0], ids[1]);
    }
    // Resolves the transactions just learned; any still unknown are discarded.
    mapKnown();
  }

  // A connection in a chain (waiting while it blocks others) is neither.
  for (auto it = waiting.begin(); it != waiting.end();) {
    // erase returns how many entries it removed, so a connection found in both maps leaves both;
    // e.g. 1 blocks 2 blocks 3: 2 is dropped, 1 counts as lock and 3 as locked.
    if (blocking.erase(it->first) > 0) {
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }

  // blocking feeds the ".lock" gauges and waiting the ".locked" ones.
  addLockPoints("lock", blocking, connToQuery, sample);
  addLockPoints("locked", waiting, connToQuery, sample);
}

}  // namespace bw::bw_mysql_metrics::processlist
