/*
 * Names the keys under which the InnoDB status parsers store each reading, grouped by the status
 * section they are read from. Each is an inline constexpr string view, so every file that includes
 * this header shares one definition, and parsers and tests look values up by the same text.
 */
#pragma once
// The metric keys the InnoDB status parsers store; the collector sends each
// as "mysql.innodb." + key, a gauge.

#include <string_view>

namespace bw::bw_mysql_metrics::innodbstatus::keys {

// BUFFER POOL AND MEMORY
inline constexpr std::string_view kPendingReads = "pending_reads";
inline constexpr std::string_view kPendingLruWrites = "pending_lru_writes";
inline constexpr std::string_view kPendingFlushlistWrites = "pending_flushlist_writes";
inline constexpr std::string_view kPendingSinglepageWrites = "pending_singlepage_writes";
// FILE I/O
inline constexpr std::string_view kPendingNormalAioReads = "pending_normal_aio_reads";
inline constexpr std::string_view kPendingNormalAioWrites = "pending_normal_aio_writes";
inline constexpr std::string_view kPendingIbufAioReads = "pending_ibuf_aio_reads";
inline constexpr std::string_view kPendingLogIo = "pending_log_io";
inline constexpr std::string_view kPendingSyncIo = "pending_sync_io";
inline constexpr std::string_view kPendingLogFlushes = "pending_log_flushes";
inline constexpr std::string_view kPendingPoolFlushes = "pending_pool_flushes";
// LOG
inline constexpr std::string_view kLogSequence = "log_sequence";
// Stored next to kLogSequence from the LOG section; the tests expect the sequence to read above
// zero.
inline constexpr std::string_view kLastCheckpoint = "last_checkpoint";
inline constexpr std::string_view kPendingLogWrites = "pending_log_writes";
inline constexpr std::string_view kPendingCheckpointWrites = "pending_checkpoint_writes";
// ROW OPERATIONS
inline constexpr std::string_view kProcessingQueries = "processing_queries";
inline constexpr std::string_view kQueuedQueries = "queued_queries";
inline constexpr std::string_view kOpenViews = "open_views";
// TRANSACTIONS
inline constexpr std::string_view kTrxCount = "trx.count";
// The trx.state keys split the transaction count by state: every state has a count, and prepared
// and active also carry a time.
inline constexpr std::string_view kTrxNotStartedCount = "trx.state.notstarted.count";
inline constexpr std::string_view kTrxCommittedCount = "trx.state.committed.count";
inline constexpr std::string_view kTrxRollbackCount = "trx.state.rollback.count";
inline constexpr std::string_view kTrxPreparedCount = "trx.state.prepared.count";
inline constexpr std::string_view kTrxPreparedTime = "trx.state.prepared.time_us";
inline constexpr std::string_view kTrxActiveCount = "trx.state.active.count";
// The time is in microseconds, as the _us suffix says: a transaction listed as ACTIVE 999 sec
// would add 999e6.
inline constexpr std::string_view kTrxActiveTime = "trx.state.active.time_us";
inline constexpr std::string_view kTrxOtherCount = "trx.state.other.count";
// These count transactions waiting for a lock. One session blocked behind a held row lock is
// expected to give a count of 1 and a time above 0.
inline constexpr std::string_view kTrxLockCount = "trx.lock.count";
inline constexpr std::string_view kTrxLockTime = "trx.lock.time_us";

}  // namespace bw::bw_mysql_metrics::innodbstatus::keys
