#include "metricagent/aggregator_sender.h"

#include <utility>

namespace bw::metricagent {

bool SendToAggregator(Tasks& tasks, std::string agent, core::aggregator::SampleQueue& samples,
                      core::aggregator::ExitQueue& exits, AggregatorOptions options) {
  auto body = [agent = std::move(agent), options = std::move(options), &samples,
               &exits](const TaskContext& ctx) {
    // Each run reports its end on a queue of its own. A run that fails
    // leaves its token there, so only a run that saw the queue closed (or
    // was stopped) tells the shutdown that the samples are out: a stale
    // token from a failed run would let the shutdown pass before the
    // restarted sender drained the queue.
    core::aggregator::ExitQueue runExit(1);
    core::aggregator::SendToFirstUsable(options.uris, options.binary, agent, samples, &runExit,
                                        {.clock = &ctx.Clock(), .stop = &ctx.Stop()});
    if (runExit.TryReceive()) (void)exits.TrySend(1);
  };
  return tasks.GoRobust(std::string(kSendToAggregatorTask), std::move(body), CheckinHandle());
}

}  // namespace bw::metricagent
