#pragma once
// The query-sample pipeline: the samples captured on querySamples go, with
// EXPLAIN on, through the router (which adds plans) to explainedQuerySamples
// and from there to the sample sender; with EXPLAIN off the sender reads
// querySamples itself.
//
// The shutdown's "handleSamples" stage waits on handleSamplesExited, which
// is closed only once the sample sender has drained its input, so the last
// batch is sent before the process ends: the router closes the sender's
// input when it has drained querySamples, and the sender's end closes the
// stage.
//
// The router and the sender bodies are handed in; a path whose sender is not
// part of the build starts nothing and leaves the stage's token in place,
// so the stage passes at once.
//
// Threads: the start-up task starts the path; the tasks run on their own.

#include <functional>
#include <memory>

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/shutdown.h"
#include "metricagent/task.h"

namespace bw::bw_mysql_metrics::samples {

inline constexpr char kHandleSamplesTask[] = "handleSamples";
inline constexpr char kSampleSenderTask[] = "sendQuerySamplesToAPI";

struct Pipeline {
  // Reads in until it is closed and drained, puts every sample on out;
  // does not close out. Empty: no router in this build.
  std::function<void(const metricagent::TaskContext&, QuerySampleQueue& in, QuerySampleQueue& out)> router;
  // Reads in until it is closed and drained, sending what it read. Empty:
  // no sender in this build.
  std::function<void(const metricagent::TaskContext&, QuerySampleQueue& in)> sender;
};

// Starts the path's tasks on tasks (explain: through the router, reading
// env.querySamples and writing env.explainedQuerySamples; without a router
// the sender reads env.querySamples). Returns false, starting nothing, when
// there is no sender or the shutdown has passed the stage already.
bool startPipeline(metricagent::Tasks& tasks, AgentEnv& env, TokenQueue& handleSamplesExited, bool explain,
                   Pipeline path);

}  // namespace bw::bw_mysql_metrics::samples
