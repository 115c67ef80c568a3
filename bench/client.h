#pragma once
// What the benchmarks against the throwaway MariaDB share: the shared server
// with the benchmarks' user, connections by the raw client library and by
// the SQL access layer, the calling thread's CPU time, the floor of one
// statement (run, store, fetch every row, nothing else) and two paths timed
// side by side. Benchmarks only; failures abort (a benchmark has no use for
// a failed read).

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqldb/db.h"
#include "testing/mariadb/server.h"

namespace bw::bench {

// CPU seconds of the calling thread.
inline double ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The user the benchmarks connect as.
inline constexpr char kUser[] = "bench";
inline constexpr char kPassword[] = "bench-pw";

// The process's shared throwaway server with kUser holding grants (as the
// first call gives them).
inline testing::mariadb::Server* SharedServer(const std::string& grants) {
  static testing::mariadb::Server* s = [&grants] {
    auto r = testing::mariadb::Shared();
    if (!r) {
      fprintf(stderr, "mariadb: %s\n", r.error().Text().c_str());
      std::abort();
    }
    if (!(*r)->CreateUser(kUser, kPassword, {grants})) std::abort();
    return *r;
  }();
  return s;
}

// A raw client connection to s over TCP.
inline MYSQL* ConnectRaw(const testing::mariadb::Server& s, const char* user, const char* password,
                         const char* db = nullptr) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (mysql_real_connect(m, s.Host().c_str(), user, password, db, static_cast<unsigned>(s.Port()), nullptr, 0) ==
      nullptr) {
    fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::abort();
  }
  return m;
}

// A pool to s over TCP keeping at most conns connections open and idle.
inline std::unique_ptr<sqldb::DB> OpenPool(const testing::mariadb::Server& s, const std::string& user,
                                           const std::string& password, int conns,
                                           std::vector<std::pair<std::string, std::string>> sessionVars = {}) {
  sqldb::Config c;
  c.host = s.Host();
  c.port = static_cast<unsigned>(s.Port());
  c.user = user;
  c.password = password;
  c.session_vars = std::move(sessionVars);
  auto db = sqldb::DB::Open(c);
  if (!db) std::abort();
  (*db)->SetMaxOpenConns(conns);
  (*db)->SetMaxIdleConns(conns);
  return std::move(*db);
}

// Runs sql on m and fetches every row; the number of rows.
inline size_t ReadRaw(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) std::abort();
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) std::abort();
  size_t n = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    benchmark::DoNotOptimize(row);
    benchmark::DoNotOptimize(mysql_fetch_lengths(res));
    ++n;
  }
  mysql_free_result(res);
  return n;
}

// Client CPU of two paths alternated in one run, so that load on the
// machine blurs both alike: each Iteration times floor() and then ours() on
// the calling thread; Report gives each per iteration in microseconds under
// its counter name, and ours over floor as "ratio".
class SideBySide {
 public:
  template <class Floor, class Ours>
  void Iteration(Floor&& floor, Ours&& ours) {
    const double t0 = ThreadCPU();
    floor();
    const double t1 = ThreadCPU();
    ours();
    const double t2 = ThreadCPU();
    floor_ += t1 - t0;
    ours_ += t2 - t1;
  }
  void Report(benchmark::State& state, const char* floorCounter, const char* oursCounter) const {
    const double n = static_cast<double>(state.iterations());
    state.counters[floorCounter] = floor_ / n * 1e6;
    state.counters[oursCounter] = ours_ / n * 1e6;
    state.counters["ratio"] = floor_ > 0 ? ours_ / floor_ : 0;
  }

 private:
  double floor_ = 0, ours_ = 0;
};

}  // namespace bw::bench
