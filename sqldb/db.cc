/*
 * Implements the pool behind DB. PoolState hands out sessions from its idle list or dials new ones
 * under the open limit, and takes them back into the idle list or drops them. A Lease gives its
 * session back when it is released or destroyed, so each DB call and Stmt run borrows one
 * connection only while its statement runs, and a Tx keeps one until it finishes. The mutex mu
 * guards open, idle, closed and both limits, and cv wakes callers waiting for a free slot. open
 * counts idle and in-use sessions and goes down each time one is dropped.
 */
#include "sqldb/db.h"

#include <arpa/inet.h>


#include "sqldb/conn.h"
#include "sqldb/pool_internal.h"

namespace bw::sqldb {

namespace {

// True only for a non-empty run of ASCII letters, digits and underscores: "sql_notes" passes,
// while "" and "a-b" fail.
bool plainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Rejects a config that names neither host nor socket, and any session variable whose name is not
// plain.
Status Validate(const Config& c) {
  if (c.unix_socket.empty() && c.host.empty()) return Fail("sql: no host and no socket given");
  for (const auto& [name, value] : c.session_vars) {
    if (!plainName(name)) return Fail("sql: invalid session variable name");
  }
  return Ok();
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  std::string h(host);
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

namespace internal {

Result<std::unique_ptr<Session>> PoolState::Acquire(const chan::Signal& stop) {
  std::optional<chan::StopCallback> wake;  // registered only once a wait is needed
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return Fail(kClosed);
    if (stop.Fired()) return Fail(kCanceled);
    // Idle sessions are taken newest first. One that fails StillAlive is uncounted, and it is
    // destroyed with mu released, so closing its socket does not hold up other callers.
    while (!idle.empty()) {
      std::unique_ptr<Session> c = std::move(idle.back());
      idle.pop_back();
      if (c->StillAlive()) return c;
      --open;
      c->SetBroken();
      lock.unlock();
      c.reset();
      lock.lock();
    }
    // The slot is reserved by raising open before dialing without the lock, so concurrent callers
    // cannot overshoot max_open. With max_open 2 and open 1, this caller takes open to 2 and
    // dials. A failed dial gives the slot back and wakes one waiter.
    if (max_open <= 0 || open < max_open) {
      ++open;
      lock.unlock();
      auto c = dial(cfg, stop);
      if (!c) {
        lock.lock();
        --open;
        cv.notify_one();
      }
      return c;
    }
    if (!wake) {
      // The callback takes mu: register it without holding mu (it may run at
      // once), then look again.
      lock.unlock();
      wake.emplace(stop, [this] {
        std::lock_guard g(mu);
        cv.notify_all();
      });
      lock.lock();
      continue;
    }
    // Woken by Release, Close, SetMaxOpen or the stop callback. The loop then checks closed and
    // stop again first, which is how a fired stop ends the wait with kCanceled.
    cv.wait(lock);
  }
}

Lease::Lease() = default;
Lease::Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<Session> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}
Lease::Lease(Lease&& o) noexcept = default;
// The session this lease already holds is released first, so assigning into a live lease never
// keeps a connection out of the pool or its count.
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Lease::~Lease() { Release(); }

void Lease::Release() {
  // The resets that follow make a second Release a no-op, for example Tx::finish followed by the
  // Lease destructor.
  if (conn_ && pool_) pool_->Release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

void PoolState::Release(std::unique_ptr<Session> c) {
  std::unique_lock lock(mu);
  // A lowered limit drains through this check. If max_open is cut from 3 to 1 while 3 are open,
  // the first two sessions returned are dropped (open 3→2→1), and the third can be kept. Either
  // way one waiter is woken, because a drop frees a slot and a push adds an idle session.
  if (c->Broken() || closed || static_cast<int>(idle.size()) >= max_idle || (max_open > 0 && open > max_open)) {
    --open;
    cv.notify_one();
    lock.unlock();
    c.reset();
    return;
  }
  idle.push_back(std::move(c));
  cv.notify_one();
}

void PoolState::Close() {
  std::vector<std::unique_ptr<Session>> drop;
  {
    std::lock_guard g(mu);
    closed = true;
    open -= static_cast<int>(idle.size());
    // Idle sessions are destroyed with drop after the block, once mu is released. In-use sessions
    // are dropped by Release because closed is set, and the woken waiters fail with kClosed.
    drop.swap(idle);
    cv.notify_all();
  }
}

void PoolState::SetMaxOpen(int n) {
  std::lock_guard g(mu);
  max_open = n;
  // Lowering the open limit also lowers the idle limit. notify_all lets waiters recheck, since a
  // raised limit may let them dial.
  if (n > 0 && max_idle > n) max_idle = n;
  cv.notify_all();
}

void PoolState::SetMaxIdle(int n) {
  // drop is declared before the lock guard, so it is destroyed after mu is unlocked, and the
  // surplus sessions close outside the lock.
  std::vector<std::unique_ptr<Session>> drop;
  std::lock_guard g(mu);
  max_idle = n < 0 ? 0 : n;
  if (max_open > 0 && max_idle > max_open) max_idle = max_open;
  while (static_cast<int>(idle.size()) > max_idle) {
    drop.push_back(std::move(idle.back()));
    idle.pop_back();
    --open;
  }
}

}  // namespace internal

Result<std::unique_ptr<DB>> DB::Open(Config cfg) {
  if (auto s = Validate(cfg); !s) return Fail(s.error());
  // The dialer wraps Conn::Open so that the pool sees only the Session interface.
  Dialer dial = [](const Config& c, const chan::Signal& stop) -> Result<std::unique_ptr<Session>> {
    auto conn = Conn::Open(c, stop);
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<Session>(std::move(*conn));
  };
  return OpenWith(std::move(cfg), std::move(dial));
}

std::unique_ptr<DB> DB::OpenWith(Config cfg, Dialer dial) {
  return std::unique_ptr<DB>(new DB(std::make_shared<internal::PoolState>(std::move(cfg), std::move(dial))));
}

DB::~DB() { Close(); }

void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
const Config& DB::config() const { return pool_->cfg; }

PoolStats DB::Stats() const {
  std::lock_guard g(pool_->mu);
  return PoolStats{pool_->open, static_cast<int>(pool_->idle.size()), pool_->max_open, pool_->max_idle};
}

void DB::Close() { pool_->Close(); }

Result<internal::Lease> DB::acquire(const chan::Signal& stop) {
  auto c = pool_->Acquire(stop);
  if (!c) return Fail(c.error());
  return internal::Lease(pool_, std::move(*c));
}

Result<Rows> DB::QueryArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  // The result set is in memory by now: the connection goes back before the
  // caller reads a row, so a caller that keeps its rows while it waits for
  // another statement of the same pool never holds up that statement.
  return (*lease)->Text(stop, sql, args, nullptr);
}

Result<ExecResult> DB::ExecArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  ExecResult out;
  auto rows = (*lease)->Text(stop, sql, args, &out);
  if (!rows) return Fail(rows.error());
  return out;
}

Result<Tx> DB::Begin(const chan::Signal& stop, std::string_view tag, TxAccess access) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  std::string sql = std::string(tag) + (access == TxAccess::kReadOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
  if (auto rows = (*lease)->Text(stop, sql, {}, nullptr); !rows) return Fail(rows.error());
  return Tx(std::move(*lease), std::string(tag));
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // Assigning over an open Tx breaks its connection, so that transaction is never pooled.
    if (lease_) lease_->SetBroken();
    lease_ = std::move(o.lease_);
    tag_ = std::move(o.tag_);
  }
  return *this;
}

Tx::~Tx() {
  // Still open: the server rolls back when the connection goes.
  if (lease_) lease_->SetBroken();
}

Result<Rows> Tx::QueryArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args) {
  if (!lease_) return Fail(kTxDone);
  return lease_->Text(stop, sql, args, nullptr);
}

Result<ExecResult> Tx::ExecArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args) {
  if (!lease_) return Fail(kTxDone);
  ExecResult out;
  auto rows = lease_->Text(stop, sql, args, &out);
  if (!rows) return Fail(rows.error());
  return out;
}

Status Tx::finish(const chan::Signal& stop, std::string_view what) {
  if (!lease_) return Fail(kTxDone);
  // The tag is prefixed again, so COMMIT and ROLLBACK carry it as START TRANSACTION did.
  auto rows = lease_->Text(stop, tag_ + std::string(what), {}, nullptr);
  if (rows) rows->Close();
  // A connection whose transaction did not end cleanly is not pooled.
  if (!rows) lease_->SetBroken();
  // On failure SetBroken comes before Release, so the pool drops the connection instead of keeping
  // it.
  lease_.Release();
  if (!rows) return Fail(rows.error());
  return Ok();
}

Status Tx::Commit(const chan::Signal& stop) { return finish(stop, "COMMIT"); }
Status Tx::Rollback(const chan::Signal& stop) { return finish(stop, "ROLLBACK"); }

Status DB::Ping(const chan::Signal& stop) {
  // Goes through the pool, so an idle connection that still answers is used without a new dial.
  auto r = ExecArgs(stop, "SELECT 1", {});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Stmt> DB::Prepare(const chan::Signal& stop, std::string_view sql) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  if (auto st = (*lease)->Prepare(stop, sql); !st) return Fail(st.error());
  // The Stmt keeps only the pool and the text. Each run hands sql to whichever connection it gets.
  return Stmt(pool_, std::string(sql));
}

Result<Rows> Stmt::QueryArgs(const chan::Signal& stop, std::span<const Value> args) const {
  return run(stop, args, true, nullptr);
}

Result<ExecResult> Stmt::ExecArgs(const chan::Signal& stop, std::span<const Value> args) const {
  ExecResult out;
  auto r = run(stop, args, false, &out);
  if (!r) return Fail(r.error());
  return out;
}

Result<Rows> Stmt::run(const chan::Signal& stop, std::span<const Value> args, bool want_rows,
                       ExecResult* exec) const {
  auto c = pool_->Acquire(stop);
  if (!c) return Fail(c.error());
  internal::Lease lease(pool_, std::move(*c));
  // The lease returns the connection when run returns, after Prepared has produced its rows.
  return lease->Prepared(stop, sql_, args, want_rows, exec);
}

}  // namespace bw::sqldb
