#include "sqldb/db.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

#include "sqldb/conn.h"
#include "sqldb/pool_internal.h"

namespace bw::sqldb {

namespace {

bool plainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An idle connection the server has closed (wait_timeout, restart) shows up
// as a readable socket: there is nothing it may legitimately have sent.
bool stillAlive(Conn& c) {
  int fd = mysql_get_socket(c.raw());
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

}  // namespace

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

Result<std::unique_ptr<Conn>> PoolState::Acquire(const chan::Signal& stop) {
  std::optional<chan::StopCallback> wake;  // registered only once a wait is needed
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return Fail(kClosed);
    if (stop.Fired()) return Fail(kCanceled);
    while (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      if (stillAlive(*c)) return c;
      --open;
      c->SetBroken();
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (max_open <= 0 || open < max_open) {
      ++open;
      lock.unlock();
      auto c = Conn::Open(cfg, stop);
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
    cv.wait(lock);
  }
}

void PoolState::Release(std::unique_ptr<Conn> c) {
  std::unique_lock lock(mu);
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
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard g(mu);
    closed = true;
    open -= static_cast<int>(idle.size());
    drop.swap(idle);
    cv.notify_all();
  }
}

void PoolState::SetMaxOpen(int n) {
  std::lock_guard g(mu);
  max_open = n;
  if (n > 0 && max_idle > n) max_idle = n;
  cv.notify_all();
}

void PoolState::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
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
  return std::unique_ptr<DB>(new DB(std::make_shared<internal::PoolState>(std::move(cfg))));
}

DB::~DB() { Close(); }

void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
const Config& DB::config() const { return pool_->cfg; }

PoolStats DB::Stats() const {
  std::lock_guard g(pool_->mu);
  return PoolStats{pool_->open, static_cast<int>(pool_->idle.size())};
}

void DB::Close() { pool_->Close(); }

Result<internal::Lease> DB::acquire(const chan::Signal& stop) {
  auto c = pool_->Acquire(stop);
  if (!c) return Fail(c.error());
  return internal::Lease(pool_, std::move(*c));
}

namespace {

// Runs sql on the leased connection and reads its first result set; further
// result sets (procedures) are read and dropped so the connection is ready
// for the next statement.
Result<MYSQL_RES*> runText(internal::Lease& lease, const chan::Signal& stop, std::string_view sql,
                           std::span<const Value> args, ExecResult* exec) {
  std::string text;
  if (!args.empty()) {
    auto t = Interpolate(sql, args, [&](std::string& out, std::string_view s) { lease->EscapeInto(out, s); });
    if (!t) return Fail(t.error());
    text = std::move(*t);
    sql = text;
  }
  if (auto s = lease->Query(sql, stop); !s) return Fail(s.error());
  auto res = lease->StoreResult(stop);
  if (!res) return Fail(res.error());
  if (exec != nullptr) {
    exec->rows_affected = mysql_affected_rows(lease->raw());
    exec->last_insert_id = mysql_insert_id(lease->raw());
  }
  if (auto s = lease->DrainResults(stop); !s) {
    if (*res != nullptr) mysql_free_result(*res);
    return Fail(s.error());
  }
  return *res;
}

}  // namespace

Result<Rows> DB::QueryArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  auto res = runText(*lease, stop, sql, args, nullptr);
  if (!res) return Fail(res.error());
  Rows rows;
  rows.setResult(*res);
  rows.lease_ = std::move(*lease);
  if (*res == nullptr) rows.Close();
  return rows;
}

Result<ExecResult> DB::ExecArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  ExecResult out;
  auto res = runText(*lease, stop, sql, args, &out);
  if (!res) return Fail(res.error());
  if (*res != nullptr) mysql_free_result(*res);
  return out;
}

Result<Tx> DB::Begin(const chan::Signal& stop, std::string_view tag) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  std::string sql = std::string(tag) + "START TRANSACTION";
  auto res = runText(*lease, stop, sql, {}, nullptr);
  if (!res) return Fail(res.error());
  if (*res != nullptr) mysql_free_result(*res);
  return Tx(std::move(*lease), std::string(tag));
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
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
  auto res = runText(lease_, stop, sql, args, nullptr);
  if (!res) return Fail(res.error());
  Rows rows;
  rows.setResult(*res);
  if (*res == nullptr) rows.Close();
  return rows;
}

Result<ExecResult> Tx::ExecArgs(const chan::Signal& stop, std::string_view sql, std::span<const Value> args) {
  if (!lease_) return Fail(kTxDone);
  ExecResult out;
  auto res = runText(lease_, stop, sql, args, &out);
  if (!res) return Fail(res.error());
  if (*res != nullptr) mysql_free_result(*res);
  return out;
}

Status Tx::finish(const chan::Signal& stop, std::string_view what) {
  if (!lease_) return Fail(kTxDone);
  auto res = runText(lease_, stop, tag_ + std::string(what), {}, nullptr);
  if (res && *res != nullptr) mysql_free_result(*res);
  // A connection whose transaction did not end cleanly is not pooled.
  if (!res) lease_->SetBroken();
  lease_.Release();
  if (!res) return Fail(res.error());
  return Ok();
}

Status Tx::Commit(const chan::Signal& stop) { return finish(stop, "COMMIT"); }
Status Tx::Rollback(const chan::Signal& stop) { return finish(stop, "ROLLBACK"); }

Status DB::Ping(const chan::Signal& stop) {
  auto r = ExecArgs(stop, "SELECT 1", {});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Stmt> DB::Prepare(const chan::Signal& stop, std::string_view sql) {
  auto lease = acquire(stop);
  if (!lease) return Fail(lease.error());
  auto st = (*lease)->Statement(sql, stop);
  if (!st) return Fail(st.error());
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

namespace {

// Storage behind the parameter binds of one execution.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  explicit ParamBinds(std::span<const Value> args)
      : binds(args.size()), ints(args.size()), doubles(args.size()), times(args.size()), lengths(args.size()) {
    std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      const auto& v = args[i].get();
      if (std::holds_alternative<std::nullptr_t>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto p = std::get_if<int64_t>(&v)) {
        ints[i] = *p;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto u = std::get_if<uint64_t>(&v)) {
        ints[i] = static_cast<int64_t>(*u);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
      } else if (auto d = std::get_if<double>(&v)) {
        doubles[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (auto bo = std::get_if<bool>(&v)) {
        ints[i] = *bo ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto s = std::get_if<std::string>(&v)) {
        lengths[i] = s->size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
        b.length = &lengths[i];
      } else if (auto t = std::get_if<Time>(&v)) {
        using namespace std::chrono;
        auto days = floor<std::chrono::days>(*t);
        year_month_day ymd(days);
        auto rest = *t - days;
        MYSQL_TIME& mt = times[i];
        std::memset(&mt, 0, sizeof mt);
        mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
        mt.month = static_cast<unsigned>(ymd.month());
        mt.day = static_cast<unsigned>(ymd.day());
        mt.hour = static_cast<unsigned>(duration_cast<hours>(rest).count());
        mt.minute = static_cast<unsigned>(duration_cast<minutes>(rest).count() % 60);
        mt.second = static_cast<unsigned>(duration_cast<seconds>(rest).count() % 60);
        mt.second_part = static_cast<unsigned long>(rest.count() % 1000000);
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
      }
    }
  }
};

}  // namespace

Result<Rows> Stmt::run(const chan::Signal& stop, std::span<const Value> args, bool want_rows,
                       ExecResult* exec) const {
  auto c = pool_->Acquire(stop);
  if (!c) return Fail(c.error());
  internal::Lease lease(pool_, std::move(*c));
  auto stp = lease->Statement(sql_, stop);
  if (!stp) return Fail(stp.error());
  MYSQL_STMT* st = *stp;
  if (mysql_stmt_param_count(st) != args.size()) {
    return Fail("sql: expected " + std::to_string(mysql_stmt_param_count(st)) + " arguments, got " +
                std::to_string(args.size()));
  }
  ParamBinds params(args);
  if (!args.empty() && mysql_stmt_bind_param(st, params.binds.data())) {
    return Fail(lease->Failed(internal::FromStmt(st)));
  }
  my_bool update_max = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (auto s = lease->StmtExecute(st, stop); !s) return Fail(s.error());
  Rows rows;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (meta != nullptr) {
    struct FreeMeta {
      MYSQL_RES* m;
      ~FreeMeta() { mysql_free_result(m); }
    } free_meta{meta};
    if (auto s = lease->StmtStoreResult(st, stop); !s) return Fail(s.error());
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> out(n);
    std::memset(out.data(), 0, n * sizeof(MYSQL_BIND));
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      rows.columns_.emplace_back(f[i].name, f[i].name_length);
      bufs[i].resize(std::max<unsigned long>(f[i].max_length, 64) + 1);
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = bufs[i].size();
      out[i].length = &lens[i];
      out[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, out.data())) {
      mysql_stmt_free_result(st);
      return Fail(lease->Failed(internal::FromStmt(st)));
    }
    if (want_rows) rows.cells_.reserve(static_cast<size_t>(mysql_stmt_num_rows(st)) * n);
    for (;;) {
      int r = mysql_stmt_fetch(st);
      if (r == MYSQL_NO_DATA) break;
      if (r == 1) {
        Error e = lease->Failed(internal::FromStmt(st));
        mysql_stmt_free_result(st);
        return Fail(e);
      }
      if (!want_rows) continue;
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          rows.cells_.emplace_back(std::nullopt);
        } else if (lens[i] < bufs[i].size()) {
          rows.cells_.emplace_back(std::string(bufs[i].data(), lens[i]));
        } else {
          // Longer than the buffer: fetch the column again, whole.
          std::string big(lens[i], '\0');
          MYSQL_BIND b{};
          unsigned long blen = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = big.data();
          b.buffer_length = big.size();
          b.length = &blen;
          mysql_stmt_fetch_column(st, &b, i, 0);
          rows.cells_.emplace_back(std::move(big));
        }
      }
      ++rows.owned_rows_;
    }
    mysql_stmt_free_result(st);
  }
  if (exec != nullptr) {
    exec->rows_affected = mysql_stmt_affected_rows(st);
    exec->last_insert_id = mysql_stmt_insert_id(st);
  }
  if (mysql_stmt_more_results(st)) lease->SetBroken();  // procedure results are not read here
  return rows;
}

}  // namespace bw::sqldb
