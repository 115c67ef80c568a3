// Streaming quantiles and moving averages: cost per value and memory kept.
//
// Targets: inserting is amortised constant time (499 of 500 insertions only
// append to the buffer, which grows to its cap once, so allocations per
// insertion stay far below one); the summary stays small as values in
// random order keep coming (descending input is measured separately: it
// grows); the moving averages never allocate.
// Counters: allocs_per_op (heap allocations per inserted/added value),
// summary_entries (entries kept after the run), summary_bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/alloc_count.h"
#include "ewma/ewma.h"
#include "perks/quantile/quantile.h"

namespace {

using bw::perks::quantile::Sample;
using bw::perks::quantile::Stream;

std::vector<double> latencies(std::size_t n) {
  std::mt19937_64 gen(42);
  std::lognormal_distribution<double> d(13, 1.5);  // nanoseconds, ~0.4 ms median
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

// Arg 0: epsilon in thousandths (10 = the families' 0.01, 1 = the totals' 0.001).
void BM_StreamInsert(benchmark::State& state) {
  const auto data = latencies(1 << 16);
  auto s = bw::perks::quantile::NewTargeted(0.99);
  s->SetEpsilon(static_cast<double>(state.range(0)) / 1000);
  std::size_t i = 0;
  const std::uint64_t allocs0 = bw::bench::Allocations();
  for (auto _ : state) {
    s->Insert(data[i++ & (data.size() - 1)]);
  }
  const double allocs = static_cast<double>(bw::bench::Allocations() - allocs0);
  state.counters["allocs_per_op"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
  state.counters["summary_entries"] = static_cast<double>(s->Summary().size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamInsert)->Arg(10)->Arg(1);

// One query per batch of insertions, as a family reports its 99th percentile
// once per flush. Arg 0: insertions between queries; arg 1: epsilon in
// thousandths.
void BM_StreamInsertThenQuery(benchmark::State& state) {
  const auto data = latencies(1 << 16);
  auto s = bw::perks::quantile::NewTargeted(0.99);
  s->SetEpsilon(static_cast<double>(state.range(1)) / 1000);
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < batch; ++k) s->Insert(data[i++ & (data.size() - 1)]);
    benchmark::DoNotOptimize(s->Query(0.99));
  }
  state.counters["summary_entries"] = static_cast<double>(s->Summary().size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_StreamInsertThenQuery)->Args({100, 10})->Args({1000, 10})->Args({100, 1})->Args({1000, 1});

// Memory: summary size after n values (arg 0), epsilon in thousandths (arg 1).
void BM_SummarySize(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto data = latencies(n);
  std::size_t entries = 0;
  for (auto _ : state) {
    Stream s({0.99});
    s.SetEpsilon(static_cast<double>(state.range(1)) / 1000);
    for (double v : data) s.Insert(v);
    benchmark::DoNotOptimize(s.Query(0.99));
    entries = s.Summary().size();
  }
  state.counters["summary_entries"] = static_cast<double>(entries);
  state.counters["summary_bytes"] = static_cast<double>(entries * sizeof(Sample));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SummarySize)
    ->Args({10'000, 10})
    ->Args({1'000'000, 10})
    ->Args({10'000, 1})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond);

// Memory with adversarial input: strictly descending values land below the
// whole summary batch after batch, and the summary grows with n.
void BM_SummarySizeDescending(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t entries = 0;
  for (auto _ : state) {
    Stream s({0.99});
    s.SetEpsilon(static_cast<double>(state.range(1)) / 1000);
    for (std::size_t k = n; k > 0; --k) s.Insert(static_cast<double>(k));
    benchmark::DoNotOptimize(s.Query(0.99));
    entries = s.Summary().size();
  }
  state.counters["summary_entries"] = static_cast<double>(entries);
  state.counters["summary_bytes"] = static_cast<double>(entries * sizeof(Sample));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SummarySizeDescending)
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({100'000, 10})
    ->Unit(benchmark::kMillisecond);

// Arg 0: age (30 = the simple kind, else the variable kind).
void BM_MovingAverageAdd(benchmark::State& state) {
  auto avg = bw::ewma::NewMovingAverage(static_cast<double>(state.range(0)));
  double v = 1;
  const std::uint64_t allocs0 = bw::bench::Allocations();
  for (auto _ : state) {
    avg->Add(v);
    v += 0.5;
    benchmark::DoNotOptimize(avg->Value());
  }
  const double allocs = static_cast<double>(bw::bench::Allocations() - allocs0);
  state.counters["allocs_per_op"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MovingAverageAdd)->Arg(30)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
