/*
 * Samples, once a second on its own clock, the dropped-tick counts of a list of tickers. Each
 * sample holds the sum over all of them as a counter, plus per-subscriber gauges for each ticker
 * whose count changed since the last look. Per-ticker memory holds the last total seen and whether
 * the ticker was found stopped. The loop ends when the last running ticker stops or the queue
 * refuses a sample.
 */
#include <chrono>

#include "core/ts/ts.h"
#include "sys/selftelemetry.h"

namespace bw::sys {

using core::telemetry::kTypeCount;
using core::telemetry::kTypeGauge;

void GetMissedMultiticks(SampleQueue& samples, uint64_t hostID, const std::string& agentName,
                         const std::vector<std::shared_ptr<core::polytick::Ticker>>& tickers,
                         const clock::Clock& clk) {
  constexpr std::chrono::seconds kEvery{1};
  const std::string prefix = "agents." + core::telemetry::ScrubMetricNameComponent(agentName) + ".";
  const std::string totalName = prefix + "dropped_ticks";
  struct seen {
    int64_t total = 0;
    bool stopped = false;
  };
  std::vector<seen> memory(tickers.size());
  std::size_t running = tickers.size();
  if (running == 0) return;  // nothing would ever end the task

  clock::TimePoint next = clk.Now() + kEvery;
  for (;;) {
    clk.SleepUntil(next);
    const clock::TimePoint t = next;
    // Seconds that passed while we were late are skipped, as by a ticker.
    const clock::TimePoint now = clk.Now();
    // Example: due at T+1 but woken at T+3.5, next steps to T+2, T+3, T+4 and stops at T+4.
    do next += kEvery;
    while (next <= now);

    core::telemetry::Sample s;
    s.Host = hostID;
    s.Timestamp = core::ts::FromTime(t);
    int64_t sum = 0;
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      core::polytick::Ticker& tk = *tickers[i];
      const int64_t d = tk.Dropped();
      sum += d;
      // A ticker already found stopped still adds its count to the sum above; it is just not
      // examined again.
      if (memory[i].stopped) continue;
      if (tk.Stopped()) {
        memory[i].stopped = true;
        if (--running == 0) return;
      }
      if (d == memory[i].total) continue;
      memory[i].total = d;
      for (const auto& [name, count] : tk.DroppedDetails()) {
        if (count == 0 || name == "ticker") continue;
        const std::string scrubbed = core::telemetry::ScrubMetricNameComponent(name);
        if (scrubbed.empty()) continue;
        s.Add(prefix + scrubbed + ".dropped_ticks", static_cast<double>(count), kTypeGauge);
      }
    }
    s.Add(totalName, static_cast<double>(sum), kTypeCount);
    if (!samples.Send(std::move(s))) return;
  }
}

}  // namespace bw::sys
