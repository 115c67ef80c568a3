// One open-tables pass and one row-statistics read against a throwaway
// MariaDB holding many open tables with user statistics on.
//
// The open-tables pass is what getOpenTables does once per period: look up
// Open_tables, run SHOW OPEN TABLES under its action timer, read every row,
// fold database and table into metric components and sum the three gauges
// per table into the sample. The row read is what getRowMetrics does every
// 60 s: the grouped TABLE_STATISTICS statement, every name folded
// (scrubObjectName), the sums per folded name and their points. Each floor
// is the same statement through the raw client library: run, store, fetch
// every row, nothing else.
//
// BM_OpenTables/<tables> and BM_RowStats/<tables> alternate the pass and
// its floor and report floor_cpu_us, pass_cpu_us (client CPU), their ratio,
// the rows read and the points made; BM_RowStatsRepeat/<tables> the client
// CPU of a tick between two row reads (tick_cpu_us), which sends the last
// read's points again. Half the tables are numbered copies
// (log_0, log_2, ...) that fold into one name, as partition-like tables
// do; the other half keep a name each.
// The server runs in another process, so the thread CPU measured is the
// client's.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <string>
#include <type_traits>

#include "bench/client.h"
#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/collectors/context.h"
#include "bw-mysql-metrics/collectors/open_tables.h"
#include "bw-mysql-metrics/collectors/row_metrics.h"
#include "bw-mysql-metrics/collectors/runner.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "chan/signal.h"
#include "log/log.h"
#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;
namespace col = bw::bw_mysql_metrics::collectors;
using namespace bw::bw_mysql_metrics;

constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pw";
constexpr int kMaxTables = 4000;
constexpr int kSchemas = 10;

void exec(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), mysql_error(m));
    std::abort();
  }
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

mdb::Server* server() {
  bw::log::SetLevel(bw::log::LogLevel::kWarn);
  static mdb::Server* s = [] {
    mdb::Options o;
    o.extra_args = {"--userstat=1", "--table-open-cache=" + std::to_string(2 * kMaxTables),
                    "--innodb-flush-log-at-trx-commit=0"};
    auto r = mdb::Server::Start(o);
    if (!r) {
      fprintf(stderr, "mariadb: %s\n", r.error().Text().c_str());
      std::abort();
    }
    if (!(*r)->CreateUser(kUser, kPassword, {"PROCESS, SELECT ON *.*"})) std::abort();
    return r->release();
  }();
  return s;
}

// A name of letters only, one per number (distinct after folding).
std::string letters(int n) {
  std::string s = "t";
  for (; n > 0; n /= 26) s += static_cast<char>('a' + n % 26);
  return s;
}

// Tables up to n exist, each opened and read once (so it is in the table
// cache and in TABLE_STATISTICS).
void ensureTables(int n) {
  static int made = 0;
  auto admin = server()->ConnectAdmin();
  if (!admin) std::abort();
  MYSQL* m = admin->get();
  for (int s = 0; s < kSchemas; ++s) exec(m, "CREATE DATABASE IF NOT EXISTS bench_" + std::to_string(s));
  for (; made < n; ++made) {
    const std::string t = "bench_" + std::to_string(made % kSchemas) + "." +
                          (made % 2 == 0 ? "log_" + std::to_string(made) : letters(made));
    exec(m, "CREATE TABLE " + t + " (id INT PRIMARY KEY) ENGINE=InnoDB");
    exec(m, "INSERT INTO " + t + " VALUES (1)");
    exec(m, "SELECT * FROM " + t);
  }
}

// The agent's environment over the bench user, as start-up builds it.
struct Agent {
  Agent() {
    opts.showOpenTables = 1;  // due on every tick
    opts.maxOpenTables = 1 << 30;
    env.opts = &opts;
    env.fw = &framework.fw;
    env.hostID = 1;
    env.queryCommentPrefix = kPrefix;
    env.db = bw::bench::OpenPool(*server(), kUser, kPassword, 2);
    bw::chan::Signal never;
    BuildCollectorState(env, never);
    if (!env.checkers->mysqlStatus->Update(never, bw::core::ts::Ts(1), nullptr, true)) std::abort();
  }
  AgentOptions opts;
  col::testkit::DefaultFramework framework;
  AgentEnv env;
  bw::chan::Signal stop;
};

template <class Collector>
void sideBySide(benchmark::State& state, const char* sql) {
  ensureTables(static_cast<int>(state.range(0)));
  Agent agent;
  col::Context ctx(agent.env, "bench", bw::clock::Real(), agent.stop);
  MYSQL* m = bw::bench::ConnectRaw(*server(), kUser, kPassword);
  const std::string full = std::string(kPrefix) + sql;
  double floor = 0, ours = 0;
  size_t rows = 0, points = 0;
  uint32_t second = 1'700'000'000;
  // One collector throughout, as in the agent: its names are made on the
  // first read and reused by the later ones.
  Collector c(ctx);
  auto collect = [&] {
    col::Pass pass(ctx, bw::clock::TimePoint(std::chrono::seconds(second++)));
    col::Next next = c.Collect(pass);
    if (next.Err() || next.Ends()) std::abort();
    return pass.Sample().GetNumMetrics();
  };
  for (auto _ : state) {
    double t0 = bw::bench::ThreadCPU();
    rows = bw::bench::ReadRaw(m, full);
    double t1 = bw::bench::ThreadCPU();
    points = collect();
    double t2 = bw::bench::ThreadCPU();
    floor += t1 - t0;
    ours += t2 - t1;
    if constexpr (std::is_same_v<Collector, col::RowMetrics>) {
      // The 59 ticks until its next read, not measured.
      state.PauseTiming();
      for (int i = 0; i < 59; ++i) collect();
      state.ResumeTiming();
    }
  }
  mysql_close(m);
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_cpu_us"] = floor / n * 1e6;
  state.counters["pass_cpu_us"] = ours / n * 1e6;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["points"] = static_cast<double>(points);
}

void BM_OpenTables(benchmark::State& state) { sideBySide<col::OpenTables>(state, col::kOpenTablesSQL); }
void BM_RowStats(benchmark::State& state) { sideBySide<col::RowMetrics>(state, col::kRowReadSQL); }

// A tick between two row reads: the last read's points again, stamped with
// the tick (what the row collector costs 59 seconds of 60).
void BM_RowStatsRepeat(benchmark::State& state) {
  ensureTables(static_cast<int>(state.range(0)));
  Agent agent;
  col::Context ctx(agent.env, "bench", bw::clock::Real(), agent.stop);
  col::RowMetrics c(ctx);
  uint32_t second = 1'700'000'000;
  size_t points = 0;
  auto tick = [&] {
    col::Pass pass(ctx, bw::clock::TimePoint(std::chrono::seconds(second++)));
    c.Collect(pass);
    points = pass.Sample().GetNumMetrics();
  };
  tick();  // the read
  double cpu = 0;
  for (auto _ : state) {
    if (second % 60 == 0) {  // the next read is due: not what is measured
      state.PauseTiming();
      tick();
      state.ResumeTiming();
    }
    double t0 = bw::bench::ThreadCPU();
    tick();
    cpu += bw::bench::ThreadCPU() - t0;
  }
  state.counters["tick_cpu_us"] = cpu / static_cast<double>(state.iterations()) * 1e6;
  state.counters["points"] = static_cast<double>(points);
}

// In order of size: the tables made for one size stay for the next.
BENCHMARK(BM_OpenTables)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowStats)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowStatsRepeat)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenTables)->Arg(kMaxTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowStats)->Arg(kMaxTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowStatsRepeat)->Arg(kMaxTables)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
