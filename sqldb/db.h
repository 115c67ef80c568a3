#pragma once
// A pool of connections to one server: the agent's SQL access layer.
//
//   auto db = sqldb::DB::Open(cfg);          // no connection yet
//   (*db)->SetMaxOpenConns(10);
//   auto rows = (*db)->Query(stop, "SELECT a, b FROM t WHERE id = ?", id);
//   std::string v; (*db)->QueryRow(stop, "SELECT @@version").Scan(v);
//
// Connections are made when a call needs one (never more than the open
// limit; a call waits for a free one), kept idle up to the idle limit, and
// dropped when they broke (network failure, cancellation, an idle
// connection the server closed). Arguments fill the "?" placeholders on the
// client, strings escaped by the connection itself; Prepare makes
// server-side prepared statements instead. Errors carry the client
// library's error number (errors.h).
//
// A call holds its connection only while its statement runs: its rows are
// in memory when it returns (rows.h). Only a Tx keeps one between calls, so
// code that waits on another task's statements of the same pool must not
// hold a Tx meanwhile; with that, any open limit of 1 or more runs every
// caller, one statement after the other.
//
// Every call takes the caller's stop signal: a blocking connect, statement
// or wait for a free connection ends with kCanceled when it fires.
//
// All members may be called from any thread at once; Close last.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chan/signal.h"
#include "errors/errors.h"
#include "sqldb/config.h"
#include "sqldb/errors.h"
#include "sqldb/lease_internal.h"
#include "sqldb/rows.h"
#include "sqldb/session.h"
#include "sqldb/values.h"

namespace bw::sqldb {

namespace internal {
struct PoolState;
}

struct PoolStats {
  int open = 0;  // idle and in use
  int idle = 0;
  int maxOpen = 0;  // the limits SetMaxOpenConns and SetMaxIdleConns set
  int maxIdle = 0;
};

class DB;

// kReadOnly: the server refuses every change to a table inside the
// transaction (error 1792), also one made by a function the statement calls.
enum class TxAccess { kReadWrite, kReadOnly };

// A transaction on one connection of the pool, which it holds until Commit
// or Rollback. Statements run on that connection, in order; their rows are
// read into memory, so a Rows from a Tx holds no connection. A Tx dropped
// while still open drops its connection instead of pooling it: the server
// then rolls the transaction back, and nothing blocks. Movable, not
// copyable; one thread at a time; must not outlive its DB's pool (it keeps
// the pool's state alive itself).
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  template <typename... A>
  Result<Rows> Query(const chan::Signal& stop, std::string_view sql, const A&... args) {
    const Value v[] = {Value(), Value(args)...};
    return QueryArgs(stop, sql, std::span<const Value>(v + 1, sizeof...(A)));
  }
  template <typename... A>
  Result<ExecResult> Exec(const chan::Signal& stop, std::string_view sql, const A&... args) {
    const Value v[] = {Value(), Value(args)...};
    return ExecArgs(stop, sql, std::span<const Value>(v + 1, sizeof...(A)));
  }
  Result<Rows> QueryArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args);
  Result<ExecResult> ExecArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args);

  // End the transaction and give the connection back (also when the
  // statement fails: the connection is then dropped). Later calls fail with
  // kTxDone.
  Status Commit(const chan::Signal& stop);
  Status Rollback(const chan::Signal& stop);

 private:
  friend class DB;
  Tx(internal::Lease lease, std::string tag) : lease_(std::move(lease)), tag_(std::move(tag)) {}
  Status finish(const chan::Signal& stop, std::string_view what);

  internal::Lease lease_;
  std::string tag_;  // put before START TRANSACTION, COMMIT and ROLLBACK
};

// A prepared statement: prepared on each connection when first run there.
// Its rows are copied out, so the connection goes back to the pool at once.
// Must not outlive its DB.
class Stmt {
 public:
  template <typename... A>
  Result<Rows> Query(const chan::Signal& stop, const A&... args) const {
    const Value v[] = {Value(), Value(args)...};
    return QueryArgs(stop, std::span<const Value>(v + 1, sizeof...(A)));
  }
  template <typename... A>
  Result<ExecResult> Exec(const chan::Signal& stop, const A&... args) const {
    const Value v[] = {Value(), Value(args)...};
    return ExecArgs(stop, std::span<const Value>(v + 1, sizeof...(A)));
  }
  template <typename... A>
  Row QueryRow(const chan::Signal& stop, const A&... args) const {
    auto r = Query(stop, args...);
    return r ? Row(std::move(*r)) : Row(r.error());
  }

  Result<Rows> QueryArgs(const chan::Signal& stop, std::span<const Value> args) const;
  Result<ExecResult> ExecArgs(const chan::Signal& stop, std::span<const Value> args) const;
  const std::string& SQL() const { return sql_; }

 private:
  friend class DB;
  Stmt(std::shared_ptr<internal::PoolState> pool, std::string sql) : pool_(std::move(pool)), sql_(std::move(sql)) {}
  Result<Rows> run(const chan::Signal& stop, std::span<const Value> args, bool want_rows,
                   ExecResult* exec) const;

  std::shared_ptr<internal::PoolState> pool_;
  std::string sql_;
};

class DB {
 public:
  // Checks the configuration; connects nothing. Connections are the client
  // library's (conn.h).
  static Result<std::unique_ptr<DB>> Open(Config cfg);
  // A pool whose connections dial opens (a scripted server in tests);
  // cfg is handed to dial as it is.
  static std::unique_ptr<DB> OpenWith(Config cfg, Dialer dial);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Open connections at most (0: no limit), idle connections kept at most.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  PoolStats Stats() const;
  const Config& config() const;

  template <typename... A>
  Result<Rows> Query(const chan::Signal& stop, std::string_view sql, const A&... args) {
    const Value v[] = {Value(), Value(args)...};
    return QueryArgs(stop, sql, std::span<const Value>(v + 1, sizeof...(A)));
  }
  template <typename... A>
  Result<ExecResult> Exec(const chan::Signal& stop, std::string_view sql, const A&... args) {
    const Value v[] = {Value(), Value(args)...};
    return ExecArgs(stop, sql, std::span<const Value>(v + 1, sizeof...(A)));
  }
  // The first row of the result; Scan fails with kNoRows when there is none.
  template <typename... A>
  Row QueryRow(const chan::Signal& stop, std::string_view sql, const A&... args) {
    auto r = Query(stop, sql, args...);
    return r ? Row(std::move(*r)) : Row(r.error());
  }

  Result<Rows> QueryArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args);
  Result<ExecResult> ExecArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args);
  // Prepares sql on one connection to check it, and returns the statement.
  Result<Stmt> Prepare(const chan::Signal& stop, std::string_view sql);
  // Starts a transaction on a connection of its own. tag goes in front of
  // the START TRANSACTION, COMMIT and ROLLBACK statements (a comment that
  // marks them as the caller's).
  Result<Tx> Begin(const chan::Signal& stop, std::string_view tag = "", TxAccess access = TxAccess::kReadWrite);
  // Proves that a connection can be made (or an idle one still answers).
  Status Ping(const chan::Signal& stop);

  // Closes the idle connections; connections in use close when given back.
  // Later calls fail with kClosed.
  void Close();

 private:
  explicit DB(std::shared_ptr<internal::PoolState> pool) : pool_(std::move(pool)) {}
  Result<internal::Lease> acquire(const chan::Signal& stop);

  std::shared_ptr<internal::PoolState> pool_;
};

}  // namespace bw::sqldb
