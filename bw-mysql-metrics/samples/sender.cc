/*
 * Builds the sender body. It opens its check-in, which the Query Samples feature mirrors on-host
 * when present, and subscribes to the one-second ticker. SendQuerySamplesToAPI then drains its
 * input on each tick under that check-in.
 */
#include "bw-mysql-metrics/samples/sender.h"

#include <memory>

#include "bw-mysql-metrics/samples/pipeline.h"
#include "checkin/checkin.h"
#include "metricagent/metricagent.h"
#include "metricagent/samples.h"

namespace bw::bw_mysql_metrics::samples {

std::function<void(const metricagent::TaskContext&, QuerySampleQueue&)> Sender(AgentEnv& env) {
  return [&env](const metricagent::TaskContext&, QuerySampleQueue& in) {
    std::shared_ptr<checkin::State> state = checkin::Start(kSampleSenderTask);
    if (!env.offHost && env.fw->querySamplesFeature) env.fw->querySamplesFeature->MirrorCheckin(*state);
    auto sub = env.oneSecondTicker->Subscribe(kSampleSenderTask);
    checkin::WithExit(*state, [&] {
      metricagent::SendQuerySamplesToAPI(in, sub->C(), *state, metricagent::QuerySampleSettings(),
                                         env.fw->apiClient->Queries);
    });
    // Runs only after the last batch has been sent.
    sub->Unsubscribe();
  };
}

}  // namespace bw::bw_mysql_metrics::samples
