// Query analysis on one core: ingesting executions into the query families
// and the sampling task together, flushing 10,000 families, the memory a
// family holds, and queueing a digest whose identifier is already known.
//
// Targets: ingest >= 1,000,000 events/s with 10,000 distinct digests
// (digests already computed); a flush of 10,000 families < 20 ms; bytes per
// family bounded whatever the number of statements; a known identifier in
// well under 100 ns.
// Counters: items_per_second (events), bytes_per_family, families.
//
// The timed work goes through helpers of its own (ingestOne, flushOnce), so
// instruction counts per event and per flush can be taken under callgrind,
// which a loaded machine does not disturb:
//   bench/callgrind_calls.py build/bench/bench_query_analysis ingestOne flushOnce
//       --filter "IngestMetricsAndSampling/iterations|Flush10000"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dbagent/sample_metrics.h"
#include "dbagent/sample_stats.h"
#include "queries/digest_queue.h"
#include "testing/queryevent/mem_event.h"

namespace {

using namespace std::chrono_literals;
using bw::testing::queryevent::MemEvent;
namespace dbagent = bw::dbagent;
namespace queries = bw::queries;

constexpr int kDigests = 10000;

// Takes every batch and answers "200 OK" at once.
struct NullAPI final : bw::api_client::QueriesService {
  bw::Result<bw::api_client::ApiResponse> BulkCreate(const std::vector<bw::api_client::Query>&) override {
    return bw::api_client::ApiResponse{200, "200 OK", {}};
  }
  bw::Result<bw::api_client::ApiResponse> AddSamples(const std::vector<bw::api_client::QuerySample>&) override {
    return bw::api_client::ApiResponse{200, "200 OK", {}};
  }
};

// Executions of 10,000 statement shapes from 20 schemas, 30 users and 50
// client hosts; a fifth carry comment tags from a small set, a few fail.
std::vector<MemEvent> events(size_t n) {
  std::mt19937_64 gen(7);
  std::lognormal_distribution<double> latency(12, 1.5);  // ns, ~160 us median
  const char* verbs[] = {"select", "insert", "update", "delete"};
  const char* apps[] = {"web", "api", "worker", "cron"};
  std::vector<MemEvent> out(n);
  for (size_t i = 0; i < n; ++i) {
    MemEvent& e = out[i];
    const uint64_t shape = gen() % kDigests;
    e.action = "query";
    e.queryID = 0x9e3779b97f4a7c15ull * (shape + 1);
    e.digest = "select c" + std::to_string(shape) + " from t where id = ?";
    e.text = "select c" + std::to_string(shape) + " from t where id = " + std::to_string(gen() % 100000);
    e.verb = verbs[shape % 4];
    e.database = "Shop_" + std::to_string(gen() % 20);
    e.user = "user" + std::to_string(gen() % 30);
    e.origin = "10.0.1." + std::to_string(gen() % 50) + ":" + std::to_string(40000 + gen() % 20000);
    e.duration = std::chrono::nanoseconds(static_cast<int64_t>(latency(gen)));
    e.examinedRows = gen() % 100;
    if (gen() % 5 == 0) e.tags = {{"app", apps[gen() % 4]}, {"route", "r" + std::to_string(gen() % 8)}};
    if (gen() % 200 == 0) e.error = "Deadlock found when trying to get lock";
  }
  return out;
}

// The executions waiting for the sampling task, handed over as its Run
// takes them from its queue once it has fallen behind (the load at which
// the rate matters): up to kEventBatch at a time.
struct SamplingBacklog {
  std::vector<const bw::proto::query::QueryEvent*> events;
  void Drain(dbagent::SampleStats& stats) {
    stats.HandleBatch(events);
    events.clear();
  }
};

// One execution through the families and the sampling task: the timed step.
[[gnu::noinline]] void ingestOne(dbagent::QueryFamilies& families, dbagent::SampleStats& stats,
                                 SamplingBacklog& backlog, const MemEvent& e) {
  families.Add(e);
  backlog.events.push_back(&e);
  if (backlog.events.size() == dbagent::kEventBatch) backlog.Drain(stats);
}

[[gnu::noinline]] std::optional<bw::core::telemetry::Sample> flushOnce(dbagent::QueryFamilies& families,
                                                                        bw::clock::TimePoint t) {
  return families.Flush(t);
}

const std::vector<MemEvent>& sharedEvents() {
  static const std::vector<MemEvent> ev = events(1 << 17);
  return ev;
}

void BM_IngestMetricsAndSampling(benchmark::State& state) {
  const auto& ev = sharedEvents();
  bw::clock::FakeClock clk;
  NullAPI nullAPI;
  bw::core::polytick::TickQueue ticks(1);
  auto digests = std::move(*queries::NewDigestQueue(20000, 20000, 0, nullAPI, ticks, nullptr));
  dbagent::SampleQueue samples(256);
  dbagent::SampleSettings ss;
  ss.hostID = 1;
  dbagent::SampleStats stats(ss, std::move(*dbagent::NewSampleChain(ss)), digests.get(), &samples, nullptr,
                             nullptr, clk);
  dbagent::MetricsSettings ms;
  ms.hostID = 1;
  dbagent::QueryFamilies families(ms, clk, nullptr, nullptr);
  // Every statement is known to the digest queue and has its families, as
  // after the first second.
  for (const auto& e : ev) {
    stats.Handle(e);
    families.Add(e);
  }
  SamplingBacklog backlog;
  backlog.events.reserve(dbagent::kEventBatch);
  size_t i = 0;
  for (auto _ : state) {
    ingestOne(families, stats, backlog, ev[i++ & (ev.size() - 1)]);
    if ((i & 0xFFFFF) == 0) {  // a second passes about every million events
      backlog.Drain(stats);
      state.PauseTiming();
      clk.Advance(1s);
      families.Flush(clk.Now());
      while (samples.TryReceive()) {
      }
      state.ResumeTiming();
    }
  }
  backlog.Drain(stats);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["families"] = static_cast<double>(families.Families());
}
BENCHMARK(BM_IngestMetricsAndSampling);
// The same number of events on every run, for instruction counts.
BENCHMARK(BM_IngestMetricsAndSampling)->Iterations(200000);

// Arg: distinct digests among the executions (the same events, their
// identifiers folded), to tell the cost of the work from that of reaching
// 10,000 families' memory.
void BM_IngestMetricsOnly(benchmark::State& state) {
  std::vector<MemEvent> ev = sharedEvents();
  for (auto& e : ev) e.queryID %= static_cast<uint64_t>(state.range(0));
  bw::clock::FakeClock clk;
  dbagent::QueryFamilies families(dbagent::MetricsSettings{}, clk, nullptr, nullptr);
  for (const auto& e : ev) families.Add(e);  // every family made before timing
  size_t i = 0;
  for (auto _ : state) families.Add(ev[i++ & (ev.size() - 1)]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IngestMetricsOnly)->Arg(100)->Arg(10000);

// One flush with 10,000 per-query families (and the schema, user, caller,
// verb and tag families of the same executions), each with a few events.
void BM_Flush10000Families(benchmark::State& state) {
  const auto& ev = sharedEvents();
  bw::clock::FakeClock clk;
  dbagent::QueryFamilies families(dbagent::MetricsSettings{}, clk, nullptr, nullptr);
  size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int shape = 0; shape < kDigests; ++shape) {
      MemEvent e = ev[static_cast<size_t>(shape)];
      e.queryID = 0x9e3779b97f4a7c15ull * (static_cast<uint64_t>(shape) + 1);
      families.Add(e);
      families.Add(e);
    }
    clk.Advance(1s);
    state.ResumeTiming();
    auto s = flushOnce(families, clk.Now());
    benchmark::DoNotOptimize(s);
    points = s ? s->GetNumMetrics() : 0;
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_Flush10000Families)->Unit(benchmark::kMillisecond);

// Heap held per family: distinct statements beyond those of one interval
// do not add families once a minute tick has passed.
void BM_BytesPerFamily(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bw::clock::FakeClock clk;
    const size_t before = mallinfo2().uordblks;
    {
      dbagent::QueryFamilies families(dbagent::MetricsSettings{}, clk, nullptr, nullptr);
      MemEvent e;
      e.duration = 200us;
      for (int id = 1; id <= n; ++id) {
        e.queryID = static_cast<uint64_t>(id);
        families.Add(e);
      }
      const size_t after = mallinfo2().uordblks;
      state.counters["bytes_per_family"] = static_cast<double>(after - before) / n;
      state.counters["families"] = static_cast<double>(families.Families());
    }
  }
}
BENCHMARK(BM_BytesPerFamily)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QueueQueryDigestKnown(benchmark::State& state) {
  NullAPI nullAPI;
  bw::core::polytick::TickQueue ticks(1);
  auto q = std::move(*queries::NewDigestQueue(2000, 20000, 0, nullAPI, ticks, nullptr));
  for (uint64_t id = 1; id <= 1000; ++id) q->QueueQueryDigest({id, 0, "", "select ?"});
  uint64_t id = 0;
  for (auto _ : state) {
    auto st = q->QueueQueryDigest({(id++ % 1000) + 1, 0, "", "select ?"});
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_QueueQueryDigestKnown);

}  // namespace

BENCHMARK_MAIN();
