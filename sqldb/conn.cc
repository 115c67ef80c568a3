/*
 * Wraps one client-library connection in nonblocking mode so that a chan::Signal can cut any
 * blocking step short. Open validates the config and sets the library options: TCP unless a socket
 * is given, no reconnect, no local infile, the allowed authentication methods, and TLS. It
 * connects through run, which drives the library's start/continue calls and polls the socket
 * alongside an eventfd that a stop writes to. It then sends the session variables in one SET.
 * Later calls go through blocking, where a stop shuts the socket down instead. Either path sets
 * cancelled_ and broken_, after which Failed turns every error into kCanceled. Prepared statements
 * are kept in a most-recently-used cache capped at kMaxStatements.
 */
#include "sqldb/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqldb/errors.h"
#include "sqldb/values.h"

namespace bw::sqldb {

namespace {

// mysql_library_init must run once, before the first mysql_init, even when connections are opened
// from several threads; call_once gives both.
void ensureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Authentication methods that never put the password on the wire in clear.
constexpr const char* kSafeAuth =
    "mysql_native_password,mysql_old_password,client_ed25519,caching_sha2_password,"
    "sha256_password,auth_gssapi_client";
// The two clear-text methods are allowed only when the caller sets allow_cleartext.
constexpr const char* kAllAuth =
    "mysql_native_password,mysql_old_password,client_ed25519,caching_sha2_password,"
    "sha256_password,auth_gssapi_client,mysql_clear_password,dialog";

// A negative fd means there is no socket, and nothing is set.
void setKeepAlive(int fd, std::chrono::seconds idle) {
  if (fd < 0) return;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // A zero or negative idle falls back to 15 s. The same number serves as the probe interval: 15 s
  // idle gives a first probe after 15 s, then one every 15 s.
  int secs = static_cast<int>(idle.count() > 0 ? idle.count() : 15);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The session variable that bounds a statement's run time on the server
// just connected to, and its value for limit; none where the server has
// no such variable. The two products name and measure it differently, and
// setting a variable the server does not know fails the whole SET.
std::optional<std::pair<std::string, std::string>> statementTimeLimit(MYSQL* m, std::chrono::milliseconds limit) {
  // The version is major*10000 + minor*100 + patch, so 100101 is 10.1.1 and 50708 is 5.7.8.
  const unsigned long version = mysql_get_server_version(m);
  if (mariadb_connection(m)) {
    if (version < 100101) return std::nullopt;
    char seconds[32];
    // MariaDB takes seconds with a fraction and MySQL whole milliseconds: 1500 ms becomes "1.500"
    // and "1500" respectively.
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(limit.count()) / 1000.0);
    return std::make_pair(std::string("max_statement_time"), std::string(seconds));
  }
  if (version < 50708) return std::nullopt;
  return std::make_pair(std::string("max_execution_time"), std::to_string(limit.count()));
}

}  // namespace

// Wakes a blocked call of one Conn from the stopping thread.
struct Waker {
  // fd is the connection's eventfd. woken lets run know a wake-up may still be sitting unread in
  // it.
  int fd;
  std::atomic<bool> woken{false};
  // Writing 1 makes the eventfd readable, which wait sees in its second poll entry.
  void operator()() {
    woken.store(true, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// start returns the library's wait status. While that is nonzero, wait polls for the requested
// events and cont resumes the call with what happened. The stop registration covers only this
// loop.
template <typename Start, typename Cont>
void Conn::run(const chan::Signal& stop, Start start, Cont cont) {
  Waker waker{wake_fd_};
  {
    chan::StopCallback cb(stop, [&waker] { waker(); });
    int status = start();
    while (status != 0) status = cont(wait(status));
  }
  // If wait consumed the stop, cancelled_ is set and every later wait returns at once, so the
  // counter may stay. Otherwise it must be cleared.
  if (waker.woken.load(std::memory_order_acquire) && !cancelled_) {
    // The stop fired after the last wait: forget the wake-up so the next
    // call on this connection does not see it.
    uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
  }
}

template <typename F>
auto Conn::blocking(const chan::Signal& stop, F f) {
  // An established connection keeps its socket until it is closed, which
  // happens only after this registration ends: shutting the socket down
  // from the stopping thread is safe and wakes the blocked read or write.
  const int fd = mysql_get_socket(m_);
  // Set by the stopping thread. The shut-down socket makes f fail, and the flag turns that failure
  // into a cancellation.
  std::atomic<bool> hit{false};
  auto r = [&] {
    chan::StopCallback cb(stop, [fd, &hit] {
      hit.store(true, std::memory_order_release);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    });
    return f();
  }();
  if (hit.load(std::memory_order_acquire)) {
    cancelled_ = true;
    broken_ = true;
  }
  return r;
}

// Polls the socket for what the library asked (read, write, exceptional) together with the wake
// eventfd, and returns the matching MYSQL_WAIT_* bits. A stop, a poll error, the library's timeout
// or an invalid socket all report MYSQL_WAIT_TIMEOUT, so the library ends the operation.
int Conn::wait(int status) {
  for (;;) {
    // Once cancelled, every later wait ends at once without polling.
    if (cancelled_) return MYSQL_WAIT_TIMEOUT;
    int fd = mysql_get_socket(m_);
    pollfd p[2] = {};
    p[0].fd = fd;
    if (status & MYSQL_WAIT_READ) p[0].events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p[0].events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p[0].events |= POLLPRI;
    p[1].fd = wake_fd_;
    p[1].events = POLLIN;
    // The poll is bounded only when the library asks for a timeout. Otherwise it waits until the
    // socket or the eventfd is ready.
    int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m_)) : -1;
    int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MYSQL_WAIT_TIMEOUT;
    }
    // The eventfd is checked before the socket, so a stop wins even when data arrived in the same
    // poll.
    if (p[1].revents != 0) {
      // Stopped: shut the socket so nothing more can come or go, and let the
      // library end the operation as a time-out.
      cancelled_ = true;
      broken_ = true;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return MYSQL_WAIT_TIMEOUT;
    }
    if (n == 0) return MYSQL_WAIT_TIMEOUT;
    int got = 0;
    short r = p[0].revents;
    // Hang-up and error count as ready, so the library's own read or write meets the failure
    // instead of waiting for data that never comes.
    if ((status & MYSQL_WAIT_READ) && (r & (POLLIN | POLLHUP | POLLERR))) got |= MYSQL_WAIT_READ;
    if ((status & MYSQL_WAIT_WRITE) && (r & (POLLOUT | POLLHUP | POLLERR))) got |= MYSQL_WAIT_WRITE;
    if ((status & MYSQL_WAIT_EXCEPT) && (r & POLLPRI)) got |= MYSQL_WAIT_EXCEPT;
    if (got != 0) return got;
    // An invalid socket ends the operation. Any other event that matches nothing requested polls
    // again.
    if (r & POLLNVAL) return MYSQL_WAIT_TIMEOUT;
  }
}

// After a cancellation every error reads as kCanceled. A server error such as a rejected statement
// leaves the connection usable, while any other error marks it broken.
Error Conn::Failed(Error e) {
  if (cancelled_) {
    broken_ = true;
    return Error(kCanceled);
  }
  if (!IsServerError(e)) broken_ = true;
  return e;
}

Result<std::unique_ptr<Conn>> Conn::Open(const Config& cfg, const chan::Signal& stop) {
  if (auto s = Validate(cfg); !s) return Fail(s.error());
  // A stop that has already fired returns before any socket or library state is created.
  if (stop.Fired()) return Fail(kCanceled);
  ensureLibrary();
  std::unique_ptr<Conn> c(new Conn);
  // Nonblocking, so run's read can never block on the eventfd.
  c->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake_fd_ < 0) return Fail("sql: eventfd failed");
  // c owns the eventfd and handle from here on, so every early return frees them through ~Conn.
  c->m_ = mysql_init(nullptr);
  if (c->m_ == nullptr) return Fail("sql: out of memory");
  MYSQL* m = c->m_;

  // Nonblocking mode enables the start/continue calls that run drives.
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
  unsigned int t = static_cast<unsigned int>(cfg.connect_timeout.count());
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  t = static_cast<unsigned int>(cfg.read_timeout.count());
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  t = static_cast<unsigned int>(cfg.write_timeout.count());
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  unsigned int proto = cfg.unix_socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  unsigned int no_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  // Reconnect stays off, since a silent reconnect would lose the session variables Open sets.
  my_bool no = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  if (!cfg.charset.empty()) mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, cfg.allow_cleartext ? kAllAuth : kSafeAuth);
  if (cfg.tls.enabled) {
    my_bool yes = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    if (!cfg.tls.ca.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, cfg.tls.ca.c_str());
    if (!cfg.tls.cert.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, cfg.tls.cert.c_str());
    if (!cfg.tls.key.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, cfg.tls.key.c_str());
    my_bool verify = cfg.tls.verify ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }

  // With a socket path, host "localhost" plus that path selects the socket.
  const char* host = cfg.unix_socket.empty() ? cfg.host.c_str() : "localhost";
  const char* sock = cfg.unix_socket.empty() ? nullptr : cfg.unix_socket.c_str();
  MYSQL* ret = nullptr;
  c->run(
      stop,
      [&] {
        return mysql_real_connect_start(&ret, m, host, cfg.user.c_str(), cfg.password.c_str(),
                                        cfg.database.empty() ? nullptr : cfg.database.c_str(), cfg.port,
                                        sock, CLIENT_MULTI_RESULTS);
      },
      [&](int st) { return mysql_real_connect_cont(&ret, m, st); });
  // ret stays null on failure or cancellation. Failed reports a cancelled connect as kCanceled.
  if (ret == nullptr) return Fail(c->Failed(internal::FromMysql(m)));

  if (cfg.unix_socket.empty()) setKeepAlive(mysql_get_socket(m), cfg.keepalive_idle);
  // TLSInUse checks that a cipher was negotiated. A plain session is refused and marked broken.
  if (cfg.tls.enabled && !c->TLSInUse()) {
    c->SetBroken();
    return Fail(internal::Make(kErrSSLConnection, "HY000",
                               "TLS/SSL error: TLS was required, but the server does not support it"));
  }
  // The caller's list is copied. The limit replaces any entry with the same name: session_vars
  // holding max_execution_time 5000 with a 2000 ms limit sends only 2000.
  std::vector<std::pair<std::string, std::string>> vars = cfg.session_vars;
  if (cfg.statement_time_limit.count() > 0) {
    if (auto limit = statementTimeLimit(m, cfg.statement_time_limit)) {
      std::erase_if(vars, [&](const auto& v) { return v.first == limit->first; });
      vars.push_back(std::move(*limit));
    }
  }
  // One statement for all variables. With a=1 and b=x it reads "<tag>SET SESSION a = 1, SESSION b
  // = 'x'". Names go in unescaped, after Validate checked them at the top.
  if (!vars.empty()) {
    std::string set = cfg.session_tag + "SET ";
    bool first = true;
    for (const auto& [name, value] : vars) {
      if (!first) set += ", ";
      first = false;
      set += "SESSION ";
      set += name;
      set += " = ";
      if (IsNumberLiteral(value)) {
        set += value;
      } else {
        set += '\'';
        c->EscapeInto(set, value);
        set += '\'';
      }
    }
    // A failing SET fails Open, and returning frees c.
    if (auto s = c->Query(set, stop); !s) return Fail(s.error());
  }
  return c;
}

Conn::~Conn() {
  if (m_ != nullptr && broken_) {
    // A broken connection has no server to say goodbye to: shut the socket
    // first so that closing statements and the connection cannot block.
    int fd = mysql_get_socket(m_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Statements are closed before the connection they belong to.
  for (auto& entry : stmts_) mysql_stmt_close(entry.second);
  if (m_ != nullptr) mysql_close(m_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Conn::TLSInUse() const { return mysql_get_ssl_cipher(m_) != nullptr; }

// The text is sent through blocking, and a library error is mapped by Failed. A stop during the
// call still yields kCanceled even when the library reports success.
Status Conn::Query(std::string_view sql, const chan::Signal& stop) {
  int err = blocking(stop, [&] { return mysql_real_query(m_, sql.data(), sql.size()); });
  if (err != 0) return Fail(Failed(internal::FromMysql(m_)));
  if (cancelled_) return Fail(Failed(Error(kCanceled)));
  return Ok();
}

Result<MYSQL_RES*> Conn::StoreResult(const chan::Signal& stop) {
  // mysql_store_result returns null both for a statement without a result set and on error.
  // mysql_errno tells the two apart.
  MYSQL_RES* res = blocking(stop, [&] { return mysql_store_result(m_); });
  if (res == nullptr && mysql_errno(m_) != 0) return Fail(Failed(internal::FromMysql(m_)));
  if (cancelled_) {
    if (res != nullptr) mysql_free_result(res);
    return Fail(Failed(Error(kCanceled)));
  }
  return res;
}

// Reads and frees each further result set that CLIENT_MULTI_RESULTS allows; all must be read
// before the next statement can be sent. mysql_next_result gives 0 when another follows, -1 when
// none is left and more than 0 on error.
Status Conn::DrainResults(const chan::Signal& stop) {
  while (mysql_more_results(m_)) {
    int err = blocking(stop, [&] { return mysql_next_result(m_); });
    if (err > 0) return Fail(Failed(internal::FromMysql(m_)));
    if (err < 0) break;
    auto res = StoreResult(stop);
    if (!res) return Fail(res.error());
    if (*res != nullptr) mysql_free_result(*res);
  }
  return Ok();
}

// A hit moves its entry to the front; splice moves the node, so the iterator stored in stmt_index_
// stays valid. A miss prepares a new statement. When the cache is full, the least recently used
// statement at the back is closed.
Result<MYSQL_STMT*> Conn::Statement(std::string_view sql, const chan::Signal& stop) {
  if (auto it = stmt_index_.find(sql); it != stmt_index_.end()) {
    stmts_.splice(stmts_.begin(), stmts_, it->second);
    return it->second->second;
  }
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (st == nullptr) return Fail(Failed(internal::FromMysql(m_)));
  int err = blocking(stop, [&] { return mysql_stmt_prepare(st, sql.data(), sql.size()); });
  // A statement that failed to prepare is closed here and never enters the cache.
  if (err != 0 || cancelled_) {
    Error e = Failed(internal::FromStmt(st));
    mysql_stmt_close(st);
    return Fail(e);
  }
  // Eviction comes only after a successful prepare, so a failing statement never pushes a good one
  // out.
  if (stmts_.size() >= kMaxStatements) {
    auto& [old_sql, old] = stmts_.back();
    stmt_index_.erase(old_sql);
    mysql_stmt_close(old);
    stmts_.pop_back();
  }
  stmts_.emplace_front(std::string(sql), st);
  stmt_index_[stmts_.front().first] = stmts_.begin();
  return st;
}

Status Conn::StmtExecute(MYSQL_STMT* st, const chan::Signal& stop) {
  int err = blocking(stop, [&] { return mysql_stmt_execute(st); });
  if (err != 0 || cancelled_) return Fail(Failed(internal::FromStmt(st)));
  return Ok();
}

Status Conn::StmtStoreResult(MYSQL_STMT* st, const chan::Signal& stop) {
  int err = blocking(stop, [&] { return mysql_stmt_store_result(st); });
  if (err != 0 || cancelled_) return Fail(Failed(internal::FromStmt(st)));
  return Ok();
}

// Escaping can double every byte and adds a terminator, so 2*len+1 bytes are added before writing
// after the existing text, then cut to the real length. "it's" reserves 9 bytes and leaves 5
// ("it\'s").
void Conn::EscapeInto(std::string& out, std::string_view s) const {
  size_t at = out.size();
  out.resize(at + 2 * s.size() + 1);
  unsigned long n = mysql_real_escape_string(m_, out.data() + at, s.data(), s.size());
  out.resize(at + n);
}

// With args, Interpolate fills the placeholders, escaping strings on this connection. The affected
// rows and insert id are read before later results are drained, since draining moves on to those
// results. Rows then takes the first result.
Result<Rows> Conn::Text(const chan::Signal& stop, std::string_view sql, std::span<const Value> args,
                        ExecResult* exec) {
  std::string text;
  if (!args.empty()) {
    auto t = Interpolate(sql, args, [&](std::string& out, std::string_view s) { EscapeInto(out, s); });
    if (!t) return Fail(t.error());
    text = std::move(*t);
    sql = text;
  }
  if (auto s = Query(sql, stop); !s) return Fail(s.error());
  auto res = StoreResult(stop);
  if (!res) return Fail(res.error());
  if (exec != nullptr) {
    exec->rows_affected = mysql_affected_rows(m_);
    exec->last_insert_id = mysql_insert_id(m_);
  }
  // Rows has not taken the first result yet, so it is freed here.
  if (auto s = DrainResults(stop); !s) {
    if (*res != nullptr) mysql_free_result(*res);
    return Fail(s.error());
  }
  Rows rows;
  rows.setResult(*res);
  return rows;
}

Status Conn::Prepare(const chan::Signal& stop, std::string_view sql) {
  auto st = Statement(sql, stop);
  if (!st) return Fail(st.error());
  return Ok();
}

// A zero-timeout poll. Any readiness, data or end of stream, counts as dead.
bool Conn::StillAlive() {
  // There is nothing the server may legitimately have sent to an idle
  // connection.
  int fd = mysql_get_socket(m_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

namespace {

// Storage behind the parameter binds of one execution.
struct ParamBinds {
  // The binds point into the vectors below by index. These are sized once in the constructor and
  // never grow, so the pointers hold while ParamBinds lives. String binds point into args itself.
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
        // The bits are kept and is_unsigned is set, so 2^64-1 reaches the server as that value,
        // not -1.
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
        // floor, unlike truncation, rounds times before the epoch down, so rest is never negative.
        // One day plus 3 h 4 min 5 s gives 1970-01-02 with hour 3, minute 4 and second 5.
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

Result<Rows> Conn::Prepared(const chan::Signal& stop, std::string_view sql, std::span<const Value> args,
                            bool want_rows, ExecResult* exec) {
  auto stp = Statement(sql, stop);
  if (!stp) return Fail(stp.error());
  MYSQL_STMT* st = *stp;
  // Checked before binding, since the library reads one bind for each parameter the statement has.
  if (mysql_stmt_param_count(st) != args.size()) {
    return Fail("sql: expected " + std::to_string(mysql_stmt_param_count(st)) + " arguments, got " +
                std::to_string(args.size()));
  }
  ParamBinds params(args);
  if (!args.empty() && mysql_stmt_bind_param(st, params.binds.data())) {
    return Fail(Failed(internal::FromStmt(st)));
  }
  // Makes the stored result fill max_length per column, which sizes the fetch buffers below.
  my_bool update_max = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (auto s = StmtExecute(st, stop); !s) return Fail(s.error());
  Rows rows;
  // Null metadata means the statement returns no rows, as an INSERT does. Then only the counts are
  // read.
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (meta != nullptr) {
    struct FreeMeta {
      MYSQL_RES* m;
      ~FreeMeta() { mysql_free_result(m); }
    } free_meta{meta};
    if (auto s = StmtStoreResult(st, stop); !s) return Fail(s.error());
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> out(n);
    std::memset(out.data(), 0, n * sizeof(MYSQL_BIND));
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      rows.columns_.emplace_back(f[i].name, f[i].name_length);
      // Each buffer holds the column's longest value (at least 64 bytes) plus one. A value is
      // copied directly only when its length is below the buffer size; max_length 10 gives 65
      // bytes.
      bufs[i].resize(std::max<unsigned long>(f[i].max_length, 64) + 1);
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = bufs[i].size();
      out[i].length = &lens[i];
      out[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, out.data())) {
      mysql_stmt_free_result(st);
      return Fail(Failed(internal::FromStmt(st)));
    }
    if (want_rows) rows.cells_.reserve(static_cast<size_t>(mysql_stmt_num_rows(st)) * n);
    for (;;) {
      int r = mysql_stmt_fetch(st);
      if (r == MYSQL_NO_DATA) break;
      // 1 is an error. A truncated fetch falls through, and the length check below fetches the
      // column again.
      if (r == 1) {
        Error e = Failed(internal::FromStmt(st));
        mysql_stmt_free_result(st);
        return Fail(e);
      }
      // Without want_rows every row is still fetched, so the result is consumed, but nothing is
      // kept.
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
      // Counts the rows whose cells were kept, n cells per row.
      ++rows.owned_rows_;
    }
    mysql_stmt_free_result(st);
  }
  if (exec != nullptr) {
    exec->rows_affected = mysql_stmt_affected_rows(st);
    exec->last_insert_id = mysql_stmt_insert_id(st);
  }
  if (mysql_stmt_more_results(st)) SetBroken();  // procedure results are not read here
  return rows;
}

}  // namespace bw::sqldb
