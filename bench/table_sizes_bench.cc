// One full pass of the size poller over N tables on the throwaway MariaDB
// server: the table lists (one statement per schema), every batch of at
// most 50 tables (the first pass's size), the sums and the top-N sample.
// Ticks are handed in as fast as the poller takes them, so the wall time
// is what the pass costs the server and the client together, not the
// one-second pacing of the agent (a pass then takes one second per schema
// and per batch).
//
// Reported per pass: wall time, the client's CPU time (the whole process:
// the poller's task and the thread handing it ticks), the statements sent
// and the average time of one batch read. Tables are MyISAM, 100 to a
// schema, made once per server and reused by larger runs.
// BW_BENCH_MAX_TABLES (default 10000) caps the sizes run: 100,000 tables
// (the size the poller refuses unless forced) take long to make.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/client.h"
#include "bw-mysql-metrics/collectors/table_sizes.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "chan/task.h"
#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;
using namespace bw::bw_mysql_metrics::collectors;

constexpr int kTablesPerSchema = 100;

mdb::Server* server() {
  static mdb::Server* s = [] {
    auto r = mdb::Shared();
    if (!r) {
      fprintf(stderr, "mariadb: %s\n", r.error().Text().c_str());
      std::abort();
    }
    if (!(*r)->CreateUser("bench", "bench-pw", {"SELECT ON *.*"})) std::abort();
    return *r;
  }();
  return s;
}

// Makes sure at least n tables exist (schemas bench_0000, bench_0001, ...).
void ensureTables(int n) {
  static int made = 0;
  if (made >= n) return;
  auto admin = server()->ConnectAdmin();
  if (!admin) std::abort();
  for (; made < n; ++made) {
    const std::string schema = "bench_" + std::to_string(10000 + made / kTablesPerSchema).substr(1);
    if (made % kTablesPerSchema == 0 && !mdb::Exec(admin->get(), "CREATE DATABASE " + schema)) std::abort();
    const std::string table = schema + ".t" + std::to_string(made % kTablesPerSchema);
    if (!mdb::Exec(admin->get(), "CREATE TABLE " + table + " (id INT PRIMARY KEY, v VARCHAR(40)) ENGINE=MyISAM") ||
        !mdb::Exec(admin->get(), "INSERT INTO " + table + " VALUES (1, 'x'), (2, 'y')")) {
      std::abort();
    }
  }
}

double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One pass from the schema list to the first sample; the ticks handed in
// (a few more than the pass took: the sample arrives after its tick).
uint32_t onePass(testkit::Rig& rig) {
  testkit::Ticking t;
  t.task = bw::chan::Go(kSizeMetricsTask, [&](const bw::chan::Signal& stop) {
    Context ctx(rig.env, kSizeMetricsTask, bw::clock::Real(), stop);
    TableSizes c(ctx, SizeSettings{.maxSubbatchSize = 50, .timeAbort = std::chrono::nanoseconds(0)});
    RunPeriodic(c, ctx, t.ticks);
    t.ticks.Close();
  });
  uint32_t tick = 1;
  for (; !rig.env.metricData.TryReceive(); ++tick) {
    if (!t.ticks.Send(bw::clock::TimePoint(std::chrono::seconds(tick)))) std::abort();  // ended without a sample
  }
  t.Finish();
  // The samples of the ticks handed in while the first was on its way.
  while (rig.env.metricData.TryReceive()) {
  }
  return tick;
}

void BM_SizePass(benchmark::State& state) {
  const int tables = static_cast<int>(state.range(0));
  const char* cap = std::getenv("BW_BENCH_MAX_TABLES");
  if (tables > (cap ? std::atoi(cap) : 10000)) {
    state.SkipWithError("above BW_BENCH_MAX_TABLES");
    return;
  }
  ensureTables(tables);
  testkit::Rig rig;
  rig.env.db = bw::bench::OpenPool(*server(), "bench", "bench-pw", 2);
  rig.env.queryCommentPrefix = "/*bwopts=sampleexplain*/ ";
  double cpu = 0;
  uint32_t ticks = 0;
  size_t passes = 0;
  for (auto _ : state) {
    const double before = processCPU();
    ticks = onePass(rig);
    cpu += processCPU() - before;
    ++passes;
  }
  // A table-list statement per schema, then the batches (two per schema).
  const double schemas = static_cast<double>((tables + kTablesPerSchema - 1) / kTablesPerSchema);
  state.counters["tables"] = tables;
  state.counters["statements"] = 1 + 3 * schemas;
  state.counters["ticks_handed"] = ticks;
  state.counters["client_cpu_ms"] = 1000 * cpu / static_cast<double>(passes);
}

}  // namespace

BENCHMARK(BM_SizePass)->Arg(2000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
