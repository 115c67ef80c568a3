#pragma once
// One connection to the server over the client library's non-blocking
// interface, so that every wait on the network can also end on a stop
// signal: the session (session.h) DB::Open's pool dials. Other code takes
// connections from a DB.
//
// Cancellation: each blocking call takes the caller's stop signal. Connect
// runs on the library's non-blocking interface: a stop callback wakes its
// poll (an eventfd beside the socket, whose descriptor may change while
// addresses are tried), and the connecting thread shuts the socket down.
// Statements run as plain blocking calls (no extra cost per read); their
// stop callback shuts the established socket down from the stopping side.
// Either way the library ends with an error, reported as kCanceled, and the
// connection is broken: it must not be reused. Name resolution inside
// Connect is the one wait that cannot be cut short.
//
// Threads: a Conn is used by one thread at a time; only the stop callback
// touches it from another thread (through the eventfd).

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chan/signal.h"
#include "errors/errors.h"
#include "sqldb/config.h"
#include "sqldb/session.h"

namespace bw::sqldb {

class Conn final : public Session {
 public:
  // Opens a connection (TLS, session variables, keep-alive) and checks that
  // TLS is really in use when it was asked for.
  static Result<std::unique_ptr<Conn>> Open(const Config& cfg, const chan::Signal& stop);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- the session
  Result<Rows> Text(const chan::Signal& stop, std::string_view sql, std::span<const Value> args,
                    ExecResult* exec) override;
  Status Prepare(const chan::Signal& stop, std::string_view sql) override;
  Result<Rows> Prepared(const chan::Signal& stop, std::string_view sql, std::span<const Value> args,
                        bool want_rows, ExecResult* exec) override;
  // An idle connection the server has closed (wait_timeout, restart) shows
  // up as a readable socket.
  bool StillAlive() override;

  // ---- the client library's calls

  // Sends one statement and reads its reply; a result set is left for
  // StoreResult.
  Status Query(std::string_view sql, const chan::Signal& stop);
  // The whole result set of the last statement (null when it has none).
  Result<MYSQL_RES*> StoreResult(const chan::Signal& stop);
  // Reads and drops any further result sets (multi-statement replies,
  // procedures), leaving the connection ready for the next statement.
  Status DrainResults(const chan::Signal& stop);

  // A prepared statement for sql, prepared on this connection on first use
  // and kept (at most kMaxStatements; the least recently used is closed).
  Result<MYSQL_STMT*> Statement(std::string_view sql, const chan::Signal& stop);
  Status StmtExecute(MYSQL_STMT* st, const chan::Signal& stop);
  Status StmtStoreResult(MYSQL_STMT* st, const chan::Signal& stop);

  // Escapes s for use inside a single-quoted literal on this connection
  // (its character set and the server's backslash mode).
  void EscapeInto(std::string& out, std::string_view s) const;

  // After a network failure, a protocol error or a cancellation the
  // connection must be dropped instead of pooled.
  bool Broken() const override { return broken_; }
  // Marks the connection unusable.
  void SetBroken() override { broken_ = true; }
  // Records a failure: breaks the connection for client-side errors and
  // maps a cancellation to kCanceled.
  Error Failed(Error e);

  bool TLSInUse() const;
  MYSQL* raw() { return m_; }

  static constexpr size_t kMaxStatements = 64;

 private:
  Conn() = default;
  // Runs one start/cont pair until the operation is done; returns the
  // library's final status value through the op's own out-parameter.
  template <typename Start, typename Cont>
  void run(const chan::Signal& stop, Start start, Cont cont);
  int wait(int status);
  // Runs a blocking call of the library; stop shuts the socket down.
  template <typename F>
  auto blocking(const chan::Signal& stop, F f);

  MYSQL* m_ = nullptr;
  int wake_fd_ = -1;  // eventfd written by the stop callback
  bool cancelled_ = false;
  bool broken_ = false;
  // Prepared statements by text, most recently used first.
  std::list<std::pair<std::string, MYSQL_STMT*>> stmts_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> stmt_index_;
};

}  // namespace bw::sqldb
