#pragma once
// One connection as the pool sees it: the statement calls a DB, a Tx and a
// Stmt make on a connection they lease. The pool opens sessions through a
// Dialer: DB::Open dials the server over the client library (conn.h); a
// test hands DB::OpenWith a dialer of its own (testing/sqlfake), so that
// DB, Tx, Stmt, Rows and Row run unchanged over a scripted server.
//
// Threads: a session is used by one thread at a time (the pool hands it to
// one caller); the stop signal may fire from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "chan/signal.h"
#include "errors/errors.h"
#include "sqldb/config.h"
#include "sqldb/rows.h"
#include "sqldb/values.h"

namespace bw::sqldb {

struct ExecResult {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

class Session {
 public:
  virtual ~Session() = default;

  // Sends sql with args filled in on the client (strings escaped by this
  // connection) and reads its first result set; further result sets are
  // read and dropped, leaving the connection ready for the next statement.
  // Rows without columns: the statement had no result set. exec, when not
  // null, gets the counts of the statement.
  virtual Result<Rows> Text(const chan::Signal& stop, std::string_view sql, std::span<const Value> args,
                            ExecResult* exec) = 0;
  // Prepares sql on this connection, kept for later runs.
  virtual Status Prepare(const chan::Signal& stop, std::string_view sql) = 0;
  // Runs sql as a prepared statement (prepared here on first use) with args
  // bound; its rows are copied out when want_rows, else read and dropped.
  virtual Result<Rows> Prepared(const chan::Signal& stop, std::string_view sql, std::span<const Value> args,
                                bool want_rows, ExecResult* exec) = 0;

  // Whether an idle connection may be used again (the server may have
  // closed it meanwhile).
  virtual bool StillAlive() = 0;
  // After a network failure, a protocol error or a cancellation the
  // connection must be dropped instead of pooled.
  virtual bool Broken() const = 0;
  virtual void SetBroken() = 0;
};

// Opens one session for the pool; ends with kCanceled when stop fires.
using Dialer = std::function<Result<std::unique_ptr<Session>>(const Config&, const chan::Signal&)>;

}  // namespace bw::sqldb
