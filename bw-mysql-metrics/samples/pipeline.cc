/*
 * Starts the query-sample path on tasks. With EXPLAIN and a router, a router task that is
 * restarted on failure moves querySamples onto explainedQuerySamples for the sender; otherwise the
 * sender reads querySamples. The sender's end closes handleSamplesExited, the stage the shutdown
 * waits on.
 */
#include "bw-mysql-metrics/samples/pipeline.h"

#include <utility>

#include "log/log.h"

namespace bw::bw_mysql_metrics::samples {

bool startPipeline(metricagent::Tasks& tasks, AgentEnv& env, TokenQueue& handleSamplesExited, bool explain,
                   Pipeline path) {
  if (!path.sender) {
    log::Println("query sample path not started (not available in this build)");
    return false;
  }
  if (explain && !path.router) {
    // Samples still reach the API, without plans.
    log::Println("query samples are sent without EXPLAIN plans (not available in this build)");
    explain = false;
  }
  // Checked after the sender test, so a path with no sender keeps the token and the stage passes
  // at once.
  if (!TakeStageToken(handleSamplesExited)) {
    log::Debugln("query sample path not started: shutting down");
    return false;
  }
  QuerySampleQueue* in = &env.querySamples;
  if (explain) {
    tasks.GoRobust(
        kHandleSamplesTask,
        [&env, router = std::move(path.router)](const metricagent::TaskContext& ctx) {
          router(ctx, env.querySamples, env.explainedQuerySamples);
          // Only a router that drained its input ends the sender's input; a
          // failed run is restarted and goes on.
          env.explainedQuerySamples.Close();
        },
        metricagent::CheckinHandle(kHandleSamplesTask));
    in = &env.explainedQuerySamples;
  }
  tasks.GoRobust(
      kSampleSenderTask,
      [in, &handleSamplesExited, sender = std::move(path.sender)](const metricagent::TaskContext& ctx) {
        sender(ctx, *in);
        // The stage's wait ends because the queue is closed, not because a token is returned.
        handleSamplesExited.Close();
      },
      metricagent::CheckinNone());
  return true;
}

}  // namespace bw::bw_mysql_metrics::samples
