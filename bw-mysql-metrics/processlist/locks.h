#pragma once
// The processlist lock detector: which query families hold InnoDB row locks
// that others have waited on for a second or more (".lock"), and which are
// waiting (".locked"), as gauges added to a processlist pass's sample.
//
// It asks information_schema.innodb_trx and innodb_lock_waits about the
// connections the pass found running a statement, maps the blocking
// transactions to their connections (remembered across passes, at most
// kTrxCapacity transactions) and the connections to their query
// identifiers.
//
// One task (the processlist task); no locking. The transaction table lives
// as long as the detector, across task restarts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bw-mysql-metrics/processlist/querier.h"
#include "core/telemetry/telemetry.h"
#include "errors/errors.h"
#include "proto/utils/u64lru.h"

namespace bw::bw_mysql_metrics::processlist {

// The lock statement; kLockListPlaceholder takes the connection identifiers.
inline constexpr char kLockStatement[] =
    "SELECT w.blocking_trx_id, t.trx_id, t.trx_mysql_thread_id FROM information_schema.innodb_trx t JOIN "
    "information_schema.innodb_lock_waits w ON w.requesting_trx_id=t.trx_id AND "
    "w.requested_lock_id=t.trx_requested_lock_id WHERE t.trx_state='LOCK WAIT' AND "
    "t.trx_wait_started<=NOW()-INTERVAL 1 SECOND AND t.trx_mysql_thread_id IN(%s)";
inline constexpr char kLockListPlaceholder[] = "%s";
inline constexpr char kTrxStatement[] = "SELECT trx_id, trx_mysql_thread_id FROM information_schema.innodb_trx WHERE trx_id IN (";

inline constexpr size_t kMaxLockConnections = 100;
inline constexpr int64_t kTrxCapacity = 5000;

inline constexpr char kTooManyRunning[] = "too many long-running queries, using LD for";
inline constexpr char kLocksBadConn[] = "I_S locks query failed with ErrBadConn, disabling Lock Detector:";
inline constexpr char kLocksFailed[] = "I_S locks query failed:";
inline constexpr char kTrxFailed[] = "I_S trxID->connID query failed:";
inline constexpr char kLocksCheckFailed[] = "disabling processlist lock detector due to query error:";

// Connection identifier to its active query identifier, for this pass.
using ConnToQuery = std::unordered_map<uint64_t, uint64_t>;

class LockDetector {
 public:
  static Result<std::unique_ptr<LockDetector>> New();

  // Switches the detector on with the agent's comment tag in front of its
  // statements, or off.
  void Enable(std::string commentPrefix);
  void Disable() { enabled_ = false; }
  bool On() const { return enabled_; }

  // The start-up trial: runs the lock statement for connection 0 and
  // switches the detector off (with a warning) when the server refuses it,
  // as servers without information_schema.innodb_lock_waits do.
  void Check(sqldb::DB& db, const chan::Signal& stop);

  // The lock statement for a list of connection identifiers ("1,2,3").
  std::string LocksQuery(std::string_view list) const;

  // Adds the ".lock" and ".locked" gauges of the running connections (in
  // pass order; the first kMaxLockConnections are asked about) to sample.
  // Failures are logged; they only leave the points out. A broken
  // connection switches the detector off until Enable. The statements run
  // on db and end when stop fires.
  void AddProcesslistLocks(const std::vector<uint64_t>& running, const ConnToQuery& connToQuery, sqldb::DB& db,
                           const chan::Signal& stop, core::telemetry::Sample& sample);

  // The connection remembered for a transaction, 0 when none.
  uint64_t ConnOfTrx(uint64_t trx) const;

 private:
  explicit LockDetector(std::unique_ptr<proto::utils::u64lru::Lru> lru) : trxLRU_(std::move(lru)) {}
  void setTrx2Conn(uint64_t trx, uint64_t conn);

  bool enabled_ = false;
  std::string prefix_;
  std::unordered_map<uint64_t, uint64_t> trxToConn_;
  std::unique_ptr<proto::utils::u64lru::Lru> trxLRU_;
};

}  // namespace bw::bw_mysql_metrics::processlist
