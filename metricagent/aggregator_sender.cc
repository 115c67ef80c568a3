#include "metricagent/aggregator_sender.h"

#include <utility>

namespace bw::metricagent {

bool SendToAggregator(Tasks& tasks, std::string agent, core::aggregator::SampleQueue& samples,
                      core::aggregator::ExitQueue& exits, AggregatorOptions options) {
  auto body = [agent = std::move(agent), options = std::move(options), &samples,
               &exits](const TaskContext& ctx) {
    common::aggregator::SendToAggregator(options.uris, options.binary, agent, samples, &exits,
                                         {.clock = &ctx.Clock(), .stop = &ctx.Stop()});
  };
  // The sender keeps its own check-in under the same name.
  return tasks.GoRobust(std::string(kSendToAggregatorTask), std::move(body), CheckinNone());
}

}  // namespace bw::metricagent
