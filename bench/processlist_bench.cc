// One processlist pass against a throwaway MariaDB holding many client
// connections: idle sessions plus 50 running a statement.
//
// The pass is what the processlist task does once a second on-host with the
// performance_schema method: run the nine-column statement, read every row,
// tally it by command, state, caller, user and query (each running
// statement digested and handed to the digest queue), ask the lock detector
// about the running connections, send the sample, and offer connection
// details to the sibling queue (with their socket lookup). The floor is the
// same statement through the raw client library: run, store, fetch every
// row, nothing else.
//
// BM_Pass/<connections> alternates both and reports floor_cpu_us,
// pass_cpu_us (client CPU per pass), their ratio, and rows; run with
// 500 to 5,000 connections it shows how the pass grows. BM_Throttled runs
// the task's own pacing for 30 s at 5,000 connections and reports the share
// of wall time spent in passes (duty_pct, target 5) and how far apart they
// came (interval_s).
//
// The server runs in another process, so the thread CPU measured is the
// client's. It needs about 5,000 free file descriptors and server threads.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <string>
#include <vector>

#include "api-client/services.h"
#include "bench/client.h"
#include "bw-mysql-metrics/processlist/pacing.h"
#include "bw-mysql-metrics/processlist/processlist.h"
#include "bw-mysql-metrics/processlist/setup.h"
#include "chan/signal.h"
#include "log/log.h"
#include "queries/digest_queue.h"
#include "sqldb/db.h"
#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;
namespace pl = bw::bw_mysql_metrics::processlist;
using namespace std::chrono_literals;

constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";
constexpr size_t kRunning = 50;
constexpr size_t kMaxConnections = 5000;

mdb::Server* server() {
  bw::log::SetLevel(bw::log::LogLevel::kWarn);  // the feed's first summaries would fill the report
  static mdb::Server* s = [] {
    mdb::Options o;
    o.extra_args = {"--max-connections=" + std::to_string(kMaxConnections + 200)};
    auto r = mdb::Server::Start(o);
    if (!r) {
      fprintf(stderr, "mariadb: %s\n", r.error().Text().c_str());
      std::abort();
    }
    auto* srv = r->release();
    if (!srv->CreateUser(bw::bench::kUser, bw::bench::kPassword, {"PROCESS, SELECT ON *.*"})) std::abort();
    if (!srv->CreateUser("app", "app-pw", {"ALL ON shop.*"})) std::abort();
    auto admin = srv->ConnectAdmin();
    if (!admin || !mdb::Exec(admin->get(), "CREATE DATABASE shop")) std::abort();
    return srv;
  }();
  return s;
}


// The server's client connections besides the agent's own: idle sessions
// and kRunning sessions inside a long statement (ten statement shapes).
struct Load {
  std::vector<MYSQL*> idle, running;
  void resize(size_t total) {
    while (running.size() < kRunning) {
      MYSQL* m = bw::bench::ConnectRaw(*server(), "app", "app-pw", "shop");
      const std::string sql = "SELECT SLEEP(3600) AS c" + std::to_string(running.size() % 10);
      if (mysql_send_query(m, sql.data(), sql.size()) != 0) std::abort();
      running.push_back(m);
    }
    const size_t want = total - kRunning;
    while (idle.size() < want) idle.push_back(bw::bench::ConnectRaw(*server(), "app", "app-pw", "shop"));
    while (idle.size() > want) {
      mysql_close(idle.back());
      idle.pop_back();
    }
  }
};

Load& load() {
  static Load l;
  return l;
}


class NoAPI final : public bw::api_client::QueriesService {
 public:
  bw::Result<bw::api_client::ApiResponse> BulkCreate(const std::vector<bw::api_client::Query>&) override {
    return bw::api_client::ApiResponse{};
  }
  bw::Result<bw::api_client::ApiResponse> AddSamples(const std::vector<bw::api_client::QuerySample>&) override {
    return bw::api_client::ApiResponse{};
  }
};


// The processlist task's pass with everything it feeds, on-host.
struct Pass {
  Pass() {
    auto dq = bw::queries::NewDigestQueue(2000, 20000, 0, api, ticks, {});
    if (!dq) std::abort();
    digests = std::move(*dq);
    sinks.queueDigest = [this](uint64_t id, std::string_view d) { digests->QueueQueryDigest(id, d); };
    sinks.sendEvent = [](bw::api_client::Event) {};
    sinks.sendSample = [this](bw::core::telemetry::Sample smp) { points = smp.GetNumMetrics(); };
    sinks.feed.serverInfo = &serverInfo;
    sinks.feed.commentPrefix = kPrefix;
    auto made = pl::Processlist::New({});
    if (!made) std::abort();
    processlist = std::move(*made);
    processlist->Locks().Enable(kPrefix);
  }
  ~Pass() { digests->CloseAndWait(); }

  size_t run(bw::clock::TimePoint t, uint32_t budget) {
    auto rows = db->Query(never, sql);
    if (!rows) std::abort();
    auto columns = pl::MapColumns(rows->Columns(), true);
    if (!columns) std::abort();
    const size_t n = rows->RowCount();
    if (!processlist->Pass({t, budget, false, *columns, 0}, *rows, *db, never, sinks)) std::abort();
    while (serverInfo.TryReceive()) {
    }
    return n;
  }

  std::unique_ptr<bw::sqldb::DB> db = bw::bench::OpenPool(*server(), bw::bench::kUser, bw::bench::kPassword, 2);
  bw::chan::Signal never;
  NoAPI api;
  bw::core::polytick::TickQueue ticks{1};
  std::unique_ptr<bw::queries::DigestQueue> digests;
  bw::common::MetricAgentDataQueue serverInfo{512};
  pl::Sinks sinks;
  std::unique_ptr<pl::Processlist> processlist;
  std::string sql = std::string(kPrefix) + pl::kPerfSchemaStatement9;
  size_t points = 0;
};


void BM_Pass(benchmark::State& state) {
  load().resize(static_cast<size_t>(state.range(0)));
  Pass pass;
  MYSQL* m = bw::bench::ConnectRaw(*server(), bw::bench::kUser, bw::bench::kPassword);
  bw::bench::SideBySide cpu;
  size_t rows = 0;
  auto t = bw::clock::TimePoint(1700000000s);
  for (auto _ : state) {
    cpu.Iteration([&] { bw::bench::ReadRaw(m, pass.sql); }, [&] { rows = pass.run(t, 66); });
    t += 1s;
  }
  cpu.Report(state, "floor_cpu_us", "pass_cpu_us");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["points"] = static_cast<double>(pass.points);
  mysql_close(m);
}
BENCHMARK(BM_Pass)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->UseRealTime()->MinTime(3);

// The task's pacing at 5,000 connections, on the real clock.
void BM_Throttled(benchmark::State& state) {
  load().resize(kMaxConnections);
  Pass pass;
  for (auto _ : state) {
    pl::Pacer pacer(bw::clock::Real(), {});
    bw::chan::Signal stop;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> busy{0};
    size_t passes = 0;
    bw::clock::TimePoint first, last;
    while (std::chrono::steady_clock::now() - start < 30s) {
      auto next = pacer.Wait(stop);
      if (!next || next->stopped) std::abort();
      const auto b = std::chrono::steady_clock::now();
      pass.run(next->time, next->budget);
      busy += std::chrono::steady_clock::now() - b;
      pacer.Done(next->time, false);
      if (passes++ == 0) first = next->time;
      last = next->time;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["duty_pct"] = 100 * busy.count() / wall;
    state.counters["pass_ms"] = 1000 * busy.count() / static_cast<double>(passes);
    state.counters["interval_s"] =
        passes > 1 ? std::chrono::duration<double>(last - first).count() / static_cast<double>(passes - 1) : 0;
  }
}
BENCHMARK(BM_Throttled)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
