#pragma once
// The agent's reports on itself: how much it has sent to the API, and how
// many ticks the shared tickers could not deliver. Both put samples on the
// metric queue, from where the aggregator sender takes them.
//
// Metric names start with "agents." and the scrubbed agent name (A below,
// bw_mysql_metrics for this program):
//   agents.A.api.total.req_count       'd'  requests made since start
//   agents.A.api.total.bytes_sent      'd'  request bytes sent since start
//   agents.A.api.<area>.bytes_sent     'd'  per API area (scrubbed)
//   agents.all.api.total.bytes_sent    'c'  growth since it was last emitted,
//   agents.all.api.total.req_count     'c'    only when there was growth
//   agents.A.dropped_ticks             'c'  lost ticks of all watched tickers
//   agents.A.<subscriber>.dropped_ticks 'g' per subscriber, in seconds where
//                                           its ticker's count changed

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/services.h"
#include "chan/queue.h"
#include "clock/clock.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace bw::sys {

// The agent's metric queue (defined with the sample).
using core::telemetry::SampleQueue;

// Reads the API client's traffic counters, summed over every client
// (api_client::GetStats in the agent): requests made and request bytes sent,
// in total and by API area. They only grow. Safe while requests are in
// flight.
using ApiTrafficReader = std::function<api_client::Stats()>;

// One traffic sample per tick, stamped with the tick's second; calls ok
// (the task's check-in) after each. Waits while the sample queue is full.
// Returns when the tick queue is closed, or when the sample queue is.
void GetApiTraffic(SampleQueue& samples, uint64_t hostID, const std::string& agentName,
                   core::polytick::TickQueue& ticks, const std::function<void()>& ok,
                   const ApiTrafficReader& readStats);

// One dropped-ticks sample per second on its own timer (the first one second
// after the start), stamped with the timer's second. Waits while the sample
// queue is full. Returns once every ticker of the list has stopped (without
// a sample for that second), at once for an empty list, or when the sample
// queue is closed.
void GetMissedMultiticks(SampleQueue& samples, uint64_t hostID, const std::string& agentName,
                         const std::vector<std::shared_ptr<core::polytick::Ticker>>& tickers,
                         const clock::Clock& clk);

}  // namespace bw::sys
