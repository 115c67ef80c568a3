#pragma once
// The sample sender of the query-sample path (pipeline.h): once a second
// it drains its input and posts the batch to the API with the framework's
// sampling settings (metricagent::SendQuerySamplesToAPI).
//
// Threads: the body runs on the path's sender task; env must outlive it.

#include <functional>

#include "bw-mysql-metrics/agent_env.h"
#include "metricagent/task.h"

namespace bw::bw_mysql_metrics::samples {

// The sender's body: check-in "sendQuerySamplesToAPI" (followed on-host by
// the "Query Samples" feature), the ticks of the one-second ticker under
// that name, and the last batch sent when the ticks or the input end.
std::function<void(const metricagent::TaskContext&, QuerySampleQueue&)> Sender(AgentEnv& env);

}  // namespace bw::bw_mysql_metrics::samples
