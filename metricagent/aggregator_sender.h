#pragma once
// The agent's aggregator sender task.
//
//   metricagent::SendToAggregator(tasks, "bw-mysql-metrics", metricData, sendToAggrExited,
//                                 {.uris = aggrURIs, .binary = aggrBinProto});
//
// Starts, through the starter's GoRobust, one task that chooses the first
// usable aggregator address and runs the binary or the text sender on it
// (core::aggregator::SendToFirstUsable), under the check-in
// "aggregator.SendToAggregator" (started before each run, exited after it).
// 1 goes on the exit queue (without waiting) only when a run ends because
// the sample queue was closed and drained, or the task was stopped; a run
// that fails puts nothing there before the task is restarted, so the
// shutdown, which closes the sample queue and waits for that token, never
// passes on a stale one.

#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/choose.h"
#include "core/aggregator/sender.h"
#include "metricagent/task.h"

namespace bw::metricagent {

// The sender's options, registered by the agent's option set.
inline constexpr std::string_view kAggrURIOption = "aggr-uri";        // list of addresses
inline constexpr std::string_view kAggrBinProtoOption = "aggr-bin-proto";  // binary encoding
inline constexpr bool kAggrBinProtoDefault = true;
// The default of aggr-uri is core::aggregator::kDefaultAddresses.

// The task's name in the starter and in the check-in table.
inline constexpr std::string_view kSendToAggregatorTask = "aggregator.SendToAggregator";

struct AggregatorOptions {
  std::vector<std::string> uris{std::begin(core::aggregator::kDefaultAddresses),
                                std::end(core::aggregator::kDefaultAddresses)};
  bool binary = kAggrBinProtoDefault;
};

// Starts the task and returns at once: false when the starter refused it
// (shutting down, or the task runs already). The queues must outlive the
// task; the sender returns once samples is closed and drained.
bool SendToAggregator(Tasks& tasks, std::string agent, core::aggregator::SampleQueue& samples,
                      core::aggregator::ExitQueue& exits, AggregatorOptions options = {});

}  // namespace bw::metricagent
