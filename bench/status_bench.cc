// One status tick against raw Connector/C, on the throwaway MariaDB server
// over loopback TCP.
//
// The tick is what the status task does every second: read SHOW GLOBAL
// STATUS through the status checker (action timer, SQL layer, every value
// parsed, the snapshot diffed), run the status-driven detectors on the
// change set, and hand the sample with every mysql.status.* point to the
// metric queue (taken off at once, as the sender would). The floor is the
// same statement through the raw client library: run, store, fetch every
// row, nothing else.
//
// Target: the tick costs at most 1.5x the floor's client CPU. BM_SideBySide
// alternates both in one run and reports floor_cpu_us, tick_cpu_us, their
// ratio, and the heap allocations of one tick (allocs_per_tick). The server
// runs in another process, so the thread CPU measured is the client's.
// BM_SideBySideNoTimer is the same tick without the action timer, to show
// what the timer costs (one process-wide watch, no task per read). The
// point count orders the sample's points by name, as the sender would.
// Under load, run it with a real-time priority (chrt -f 10) so preemption
// does not blur the comparison.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstring>
#include <string>

#include "bench/alloc_count.h"
#include "bench/client.h"
#include "bw-mysql-metrics/status/checkers.h"
#include "bw-mysql-metrics/status/detectors/event_detectors.h"
#include "chan/signal.h"
#include "sys/selftelemetry.h"
#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;
using namespace bw::bw_mysql_metrics;

constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";

mdb::Server* server() { return bw::bench::SharedServer("PROCESS, SELECT ON *.*"); }





// A checker that never reads, standing in for the replica and variables
// snapshots the detectors look into.
class Idle final : public status::detectors::VariableChecker {
 public:
  std::pair<std::string, bool> GetVariable(std::string_view) override { return {"", false}; }
  std::map<std::string, std::string> GetVariables(const std::vector<std::string>&) override { return {}; }
  bw::Result<status::detectors::Updated> Update(const bw::chan::Signal&, bw::core::ts::Ts, bw::core::telemetry::Sample*,
                                                bool) override {
    return status::detectors::Updated{};
  }
};

// The status read without the action timer: the same reader the checker
// uses, minus the watch task.
struct Tick {
  explicit Tick(bool timed) : timed(timed) {}
  status::CheckerEnv makeEnv() {
    status::CheckerEnv e;
    e.db = db.get();
    e.clock = &bw::clock::Real();
    e.commentPrefix = kPrefix;
    e.hostID = 1;
    return e;
  }
  size_t run(uint32_t second) {
    bw::core::ts::Ts ts(second);
    bw::core::telemetry::Sample sample;
    sample.Host = 1;
    sample.Timestamp = ts;
    size_t events = 0;
    if (timed) {
      auto r = status.Update(never, ts, &sample, false);
      if (!r) std::abort();
      events += restart.DetectEvent(ts, r->changes, &sample).size();
      events += replication.DetectEvent(ts, r->changes, &sample).size();
      events += maxConns.DetectEvent(ts, r->changes, &sample).size();
    } else {
      auto rows = db->Query(never, sql);
      if (!rows) std::abort();
      vm.Begin(ts);
      points.Begin(vm.Read());
      sample.Reserve(rows->RowCount() + 16);
      while (rows->Next()) {
        auto n = rows->Cell(0);
        auto v = rows->Cell(1);
        status::detectors::PutStatusRow(vm, &points, *n, *v);
      }
      points.Finish(sample);
      auto changes = vm.Finish();
      events += restart.DetectEvent(ts, changes, &sample).size();
      events += replication.DetectEvent(ts, changes, &sample).size();
      events += maxConns.DetectEvent(ts, changes, &sample).size();
    }
    const size_t n = sample.GetNumMetrics();
    queue.Send(std::move(sample));
    benchmark::DoNotOptimize(queue.Receive());
    return n + events;
  }

  bool timed;
  std::unique_ptr<bw::sqldb::DB> db = bw::bench::OpenPool(*server(), bw::bench::kUser, bw::bench::kPassword, 10);
  bw::chan::Signal never;
  status::CheckerEnv env = makeEnv();
  Idle idle;
  status::MySQLStatus status{env, &idle};
  status::detectors::RestartDetector restart{1, {}, nullptr};
  status::detectors::ReplicationStoppedDetector replication{1, idle, never};
  status::detectors::MaxConnectionsDetector maxConns{1, idle, 95};
  bw::sys::SampleQueue queue{1};
  // The untimed path's own state.
  std::string sql = std::string(kPrefix) + status::kStatusSQL;
  status::detectors::VariableManager vm{1};
  status::detectors::StatusPoints points;
};

// The two steps apart, so that callgrind can collect inside each alone
// (bench/callgrind_calls.py bench_status floorRead statusTick).
[[gnu::noinline]] void floorRead(MYSQL* m, const std::string& sql) { bw::bench::ReadRaw(m, sql); }
[[gnu::noinline]] size_t statusTick(Tick& tick, uint32_t second) { return tick.run(second); }

void sideBySide(benchmark::State& state, bool timed) {
  Tick tick(timed);
  MYSQL* m = bw::bench::ConnectRaw(*server(), bw::bench::kUser, bw::bench::kPassword);
  const std::string sql = std::string(kPrefix) + status::kStatusSQL;
  bw::bench::SideBySide cpu;
  uint64_t allocs = 0;
  uint32_t second = 1'700'000'000;
  size_t points = 0;
  // The first read meets every name; the ticks measured are the ones after.
  tick.run(second++);
  for (auto _ : state) {
    cpu.Iteration([&] { floorRead(m, sql); },
                  [&] {
                    uint64_t a0 = bw::bench::Allocations();
                    points = statusTick(tick, second++);
                    allocs += bw::bench::Allocations() - a0;
                  });
  }
  cpu.Report(state, "floor_cpu_us", "tick_cpu_us");
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["points"] = static_cast<double>(points);
  mysql_close(m);
}

void BM_SideBySide(benchmark::State& state) { sideBySide(state, true); }
BENCHMARK(BM_SideBySide)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);

void BM_SideBySideNoTimer(benchmark::State& state) { sideBySide(state, false); }
BENCHMARK(BM_SideBySideNoTimer)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
