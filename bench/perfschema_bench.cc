// One digest-metrics pass over 5,000 digests of
// events_statements_summary_by_digest against raw Connector/C, on a
// throwaway MariaDB server over loopback TCP.
//
// The pass is what the "getQueryMetricsPS" task does every second: the poll
// statement under the digest lock and its action timer through the SQL
// layer, every row parsed as exact counters, the rates derived per
// (DIGEST, schema), the per-query, per-schema, per-verb and total counters
// and the gauges written into one sample, handed to the metric queue (taken
// off at once, as the sender would). The floor is the same statement
// through the raw client library: run, store, fetch every row, nothing
// else. Between passes (outside the measured part) every one of the 5,000
// statements runs once more, so every digest has rates to write, as on a
// busy server.
//
// Target: the pass costs at most 1.5x the floor's client CPU. BM_SideBySide
// reports floor_cpu_us, pass_cpu_us, their ratio, the rows read, the points
// written and the heap allocations of one pass, and of the pass's CPU the
// part after the statement ran: reading and working the rows (poll_cpu_us)
// and handing the sample over (send_cpu_us). The server runs in another
// process, so the thread CPU measured is the client's.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <tuple>
#include <string>

#include "action/action.h"
#include "bench/alloc_count.h"
#include "bench/client.h"
#include "bw-mysql-metrics/perfschema/digest_lock.h"
#include "bw-mysql-metrics/perfschema/digest_metrics.h"
#include "chan/signal.h"
#include "core/ident/ident.h"
#include "core/telemetry/telemetry.h"
#include "sqldb/db.h"
#include "sys/selftelemetry.h"
#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;
namespace ps = bw::bw_mysql_metrics::perfschema;

constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";
constexpr int kDigests = 5000;

mdb::Server* server() {
  static std::unique_ptr<mdb::Server> s = [] {
    auto r = mdb::Server::Start({.extra_args = {"--performance-schema-digests-size=20000"}});
    if (!r) {
      fprintf(stderr, "mariadb: %s\n", r.error().Text().c_str());
      std::abort();
    }
    if (!(*r)->CreateUser("bench", "bench-pw", {"PROCESS, SELECT ON *.*"})) std::abort();
    return std::move(*r);
  }();
  return s.get();
}

MYSQL* openRaw() { return bw::bench::ConnectRaw(*server(), "bench", "bench-pw"); }

// Runs the 5,000 statement shapes once each (distinct aliases give distinct
// digests).
void workload(MYSQL* m) {
  for (int i = 0; i < kDigests; ++i) {
    const std::string sql = "SELECT 1 AS a" + std::to_string(i);
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) std::abort();
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  }
}

// Every DIGEST is known from the priming pass on; identity lookups are the
// provider's business, not the pass's.
class knownIDs final : public ps::QueryIDProvider {
 public:
  void Close() override {}
  std::pair<uint64_t, std::string> ID(const std::string& digest, const bw::chan::Signal*) override {
    return {bw::core::ident::IDFromString(digest), "select"};
  }
};

struct Pass {
  Pass() {
    db = bw::bench::OpenPool(*server(), "bench", "bench-pw", 1);
    ps::DigestMetricsEnv env;
    env.provider = &ids;
    env.verbs = &verbs;
    env.hostID = 1;
    env.metricComponent = [](std::string_view s) { return bw::core::telemetry::ScrubMetricNameComponent(s); };
    metrics.emplace(std::move(env));
  }

  // One pass at second ts over every row (the lower bound kept at the zero
  // time, so each pass reads all 5,000 digests); gives the rows and points.
  std::pair<size_t, size_t> run(uint32_t ts) {
    const auto start = bw::clock::Real().Now();
    auto rows = ps::runWithDigestLocked([&] {
      bw::action::Timer t = bw::action::Start(ps::kPollTimer, std::chrono::seconds(4), std::chrono::seconds(0));
      auto r = db->Query(never, sql, bw::sqldb::Time{});
      t.Done();
      return r;
    });
    if (!rows) std::abort();
    const auto queryTime = std::chrono::duration_cast<std::chrono::nanoseconds>(bw::clock::Real().Now() - start);
    const double c0 = bw::bench::ThreadCPU();
    auto out = metrics->Poll(*rows, bw::core::ts::Ts(ts), queryTime, start);
    const double c1 = bw::bench::ThreadCPU();
    pollCPU += c1 - c0;
    const size_t n = static_cast<size_t>(out.sample.Get("agents.bw_mysql_metrics.rds.row_count").Value);
    const size_t points = out.sample.GetNumMetrics();
    queue.Send(std::move(out.sample));
    benchmark::DoNotOptimize(queue.Receive());
    sendCPU += bw::bench::ThreadCPU() - c1;
    return {n, points};
  }

  std::unique_ptr<bw::sqldb::DB> db;
  bw::chan::Signal never;
  knownIDs ids;
  ps::bwIdToVerbType verbs;
  std::optional<ps::DigestMetrics> metrics;
  bw::sys::SampleQueue queue{1};
  double pollCPU = 0, sendCPU = 0;  // the pass's parts after the statement ran
  const std::string sql = std::string(kPrefix) + ps::kPollSQL;
};

void BM_SideBySide(benchmark::State& state) {
  MYSQL* load = openRaw();
  workload(load);
  Pass pass;
  MYSQL* raw = openRaw();
  std::string floorSQL = pass.sql;
  floorSQL.replace(floorSQL.find('?'), 1, "'1970-01-01 00:00:00'");
  uint32_t second = 1'700'000'000;
  pass.run(second++);  // primes the rates, the identities and the names
  pass.pollCPU = pass.sendCPU = 0;
  double floor = 0, ours = 0;
  uint64_t allocs = 0;
  size_t rows = 0, floorRows = 0, points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    workload(load);
    state.ResumeTiming();
    double t0 = bw::bench::ThreadCPU();
    floorRows = bw::bench::ReadRaw(raw, floorSQL);
    double t1 = bw::bench::ThreadCPU();
    uint64_t a0 = bw::bench::Allocations();
    std::tie(rows, points) = pass.run(second++);
    allocs += bw::bench::Allocations() - a0;
    double t2 = bw::bench::ThreadCPU();
    floor += t1 - t0;
    ours += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_cpu_us"] = floor / n * 1e6;
  state.counters["pass_cpu_us"] = ours / n * 1e6;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["floor_rows"] = static_cast<double>(floorRows);
  state.counters["points"] = static_cast<double>(points);
  state.counters["poll_cpu_us"] = pass.pollCPU / n * 1e6;
  state.counters["send_cpu_us"] = pass.sendCPU / n * 1e6;
  state.counters["allocs_per_pass"] = static_cast<double>(allocs) / n;
  mysql_close(raw);
  mysql_close(load);
}
BENCHMARK(BM_SideBySide)->MeasureProcessCPUTime()->UseRealTime()->Iterations(20);

// The pass's own work alone on a captured result, every COUNT_STAR moved
// on between passes: parse, derive, write the sample.
void BM_PollOnly(benchmark::State& state) {
  MYSQL* load = openRaw();
  workload(load);
  Pass pass;
  auto rows = pass.db->Query(pass.never, pass.sql, bw::sqldb::Time{});
  if (!rows) std::abort();
  bw::sqldb::ResultTable t = bw::sqldb::ReadAll(*rows);
  rows->Close();
  uint32_t second = 1'700'000'000;
  uint64_t bump = 0;
  auto poll = [&](bw::sqldb::Rows& src) {
    auto out =
        pass.metrics->Poll(src, bw::core::ts::Ts(second++), std::chrono::milliseconds(1), bw::clock::Real().Now());
    benchmark::DoNotOptimize(out);
  };
  // The captured result as the SQL layer hands it in, made (and the last
  // one freed) outside the measured part.
  auto src = bw::sqldb::RowsOf(t);
  poll(src);
  for (auto _ : state) {
    state.PauseTiming();
    ++bump;
    for (auto& r : t.rows) r[3] = std::to_string(1000 + bump);
    src = bw::sqldb::RowsOf(t);
    state.ResumeTiming();
    poll(src);
  }
  mysql_close(load);
}
BENCHMARK(BM_PollOnly)->Iterations(200);

// The read alone, for the breakdown: the raw client, the SQL layer, and
// the action timer around it (a watch task per read).
void BM_ReadOnly(benchmark::State& state) {
  MYSQL* load = openRaw();
  workload(load);
  Pass pass;
  MYSQL* raw = openRaw();
  std::string floorSQL = pass.sql;
  floorSQL.replace(floorSQL.find('?'), 1, "'1970-01-01 00:00:00'");
  double a = 0, b = 0, c = 0;
  for (auto _ : state) {
    const double t0 = bw::bench::ThreadCPU();
    bw::bench::ReadRaw(raw, floorSQL);
    const double t1 = bw::bench::ThreadCPU();
    auto rows = pass.db->Query(pass.never, pass.sql, bw::sqldb::Time{});
    if (!rows) std::abort();
    while (rows->Next()) benchmark::DoNotOptimize(rows->Cell(3));
    rows->Close();
    const double t2 = bw::bench::ThreadCPU();
    bw::action::Timer t = bw::action::Start(ps::kPollTimer, std::chrono::seconds(4), std::chrono::seconds(0));
    t.Done();
    const double t3 = bw::bench::ThreadCPU();
    a += t1 - t0;
    b += t2 - t1;
    c += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = a / n * 1e6;
  state.counters["sqldb_us"] = b / n * 1e6;
  state.counters["timer_us"] = c / n * 1e6;
  mysql_close(raw);
  mysql_close(load);
}
BENCHMARK(BM_ReadOnly)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
