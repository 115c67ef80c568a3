/*
 * Runs the API-traffic telemetry loop. On each tick it reads the counters, builds one sample for
 * hostID and sends it to samples. Running totals go out as derive points on every tick; growth
 * since the last emission goes out as count points only when a total has risen. The loop ends when
 * ticks is closed or samples refuses a sample, and ok runs after each sample sent.
 */
#include <optional>

#include "core/ts/ts.h"
#include "sys/selftelemetry.h"

namespace bw::sys {

using core::telemetry::kTypeCount;
using core::telemetry::kTypeDerive;

void GetApiTraffic(SampleQueue& samples, uint64_t hostID, const std::string& agentName,
                   core::polytick::TickQueue& ticks, const std::function<void()>& ok,
                   const ApiTrafficReader& readStats) {
  // The agent name is scrubbed for metric names, so "bw-mysql-metrics" becomes "bw_mysql_metrics".
  const std::string prefix = "agents." + core::telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  const std::string reqName = prefix + "total.req_count";
  const std::string bytesName = prefix + "total.bytes_sent";
  // The totals at the last emission of the growth points.
  uint64_t lastRequests = 0;
  uint64_t lastBytes = 0;

  while (std::optional<clock::TimePoint> t = ticks.Receive()) {
    const api_client::Stats st = readStats();
    core::telemetry::Sample s;
    s.Host = hostID;
    s.Timestamp = core::ts::FromTime(*t);
    s.Add(reqName, static_cast<double>(st.requests), kTypeDerive);
    s.Add(bytesName, static_cast<double>(st.bytes), kTypeDerive);
    // Growth is measured from the last emitted total, which starts at 0, so a first read of 900
    // bytes emits 900. A total that stays the same or falls emits nothing and leaves lastBytes as
    // it was.
    if (st.bytes > lastBytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(st.bytes - lastBytes), kTypeCount);
      lastBytes = st.bytes;
    }
    if (st.requests > lastRequests) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(st.requests - lastRequests), kTypeCount);
      lastRequests = st.requests;
    }
    // There is one derive point per area, including areas at zero bytes.
    for (const auto& [area, bytes] : st.bytes_by_area) {
      s.Add(prefix + core::telemetry::ScrubMetricNameComponent(area) + ".bytes_sent", static_cast<double>(bytes),
            kTypeDerive);
    }
    // A refused send ends the task; ok is not called for it.
    if (!samples.Send(std::move(s))) return;
    if (ok) ok();
  }
}

}  // namespace bw::sys
