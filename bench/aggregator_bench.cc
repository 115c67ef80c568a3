// The aggregator sender: observations encoded per second in both wire forms
// (target: binbuf at least 10 M/s on one core), and where within its second
// each paced datagram leaves with a steady 400 points per second sent to a
// real UDP listener on loopback (target: every datagram of the current
// second between 29 ms and 725 ms after the whole second).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "chan/task.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/sender.h"
#include "core/ts/ts.h"
#include "testing/aggregator/decode.h"
#include "testing/udp/udp_listener.h"

namespace {

using bw::core::telemetry::Observation;
namespace agg = bw::core::aggregator;

// Names and values as the status collector makes them.
std::vector<Observation> observations(size_t n) {
  static const char* kTypes = "cdgt";
  std::vector<Observation> out;
  for (size_t i = 0; i < n; ++i) {
    Observation o;
    o.Host = 1234567;
    o.Name = "mysql.status.innodb_buffer_pool_pages_" + std::to_string(i);
    o.Value = static_cast<double>(i) * 12.375 + 0.1;
    o.Type = static_cast<uint8_t>(kTypes[i % 4]);
    o.Timestamp = bw::core::ts::Ts(1700000000);
    out.push_back(std::move(o));
  }
  return out;
}

void BM_EncodeBinbuf(benchmark::State& state) {
  auto obs = observations(1000);
  std::vector<std::byte> buf(agg::kMaxDatagramBytes);
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      size_t n = agg::EncodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(n);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
}
BENCHMARK(BM_EncodeBinbuf);

void BM_EncodeText(benchmark::State& state) {
  auto obs = observations(1000);
  std::string buf;
  buf.reserve(2 * agg::kMaxDatagramBytes);
  for (auto _ : state) {
    for (const auto& o : obs) {
      agg::EncodeObservation(buf, o);
      if (buf.size() >= agg::kMaxDatagramBytes) {
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
}
BENCHMARK(BM_EncodeText);

// Seconds of steady load per run: 40 samples of 10 points at each whole
// second, as the collectors put them on the queue on the shared tick. The
// point average needs a few dozen seconds to settle from its start of 100;
// the "steady_" counters cover the last kSteadySeconds only.
constexpr int kSeconds = 60;
constexpr int kSteadySeconds = 30;

// Spread of the datagrams' departure (arrival on loopback) within their
// second, in ms, and how many fell outside 29..725 ms.
void report(benchmark::State& state, const std::string& prefix, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0 : ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
  state.counters[prefix + "min_ms"] = at(0);
  state.counters[prefix + "p50_ms"] = at(0.5);
  state.counters[prefix + "p99_ms"] = at(0.99);
  state.counters[prefix + "max_ms"] = at(1);
  state.counters[prefix + "outside"] =
      static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v < 29 || v > 725; }));
}

void BM_PacingOverLoopbackUdp(benchmark::State& state) {
  for (auto _ : state) {
    bw::testing::udp::Listener listener;
    agg::SampleQueue samples(400);
    bw::chan::Task sender = bw::chan::Go("sendToAggr", [&] {
      agg::SendTyxsToAggregator(samples, nullptr, listener.Address(), "bw-mysql-metrics", nullptr);
    });
    uint32_t second = bw::core::ts::FromTime(std::chrono::system_clock::now()).Seconds() + 1;
    for (int k = 0; k < kSeconds; ++k, ++second) {
      std::this_thread::sleep_until(bw::core::ts::Ts(second).Time() + std::chrono::milliseconds(1));
      for (int s = 0; s < 40; ++s) {
        bw::core::telemetry::Sample smp;
        smp.Host = 42;
        smp.Timestamp = bw::core::ts::Ts(second);
        for (int i = 0; i < 10; ++i) smp.Add("mysql.status.s" + std::to_string(s) + ".p" + std::to_string(i), i, 'g');
        samples.Send(std::move(smp));
      }
    }
    // The last second's datagrams leave by 754 ms; then the sender ends.
    std::this_thread::sleep_until(bw::core::ts::Ts(second).Time());
    samples.Close();
    sender.Join();
    listener.WaitFor(1, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<double> all_ms, steady_ms;
    size_t points = 0;
    const uint32_t steady_from = second - kSteadySeconds;
    for (const auto& d : listener.TakeAll()) {
      std::string err;
      auto m = bw::testing::aggregator::DecodeBinbuf(d.bytes, &err);
      if (!m || m->points.empty()) continue;
      points += m->points.size();
      auto whole = bw::core::ts::Ts(m->points[0].second).Time();
      double ms = std::chrono::duration<double, std::milli>(d.at - whole).count();
      all_ms.push_back(ms);
      if (m->points[0].second >= steady_from) steady_ms.push_back(ms);
    }
    state.counters["datagrams"] = static_cast<double>(all_ms.size());
    state.counters["points"] = static_cast<double>(points);
    report(state, "all_", all_ms);
    report(state, "steady_", steady_ms);
  }
}
BENCHMARK(BM_PacingOverLoopbackUdp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
