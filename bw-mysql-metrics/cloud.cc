/*
 * Starts the CloudWatch monitor and the cloud-tag task from the agent's options. startCloudTasks
 * fills a CloudWatch environment from env and runs it off-host unless the choice is "false", so
 * "auto" and "true" both start it. It then validates the tags mode and, when cloud tags are on,
 * starts one non-restarting task for RDS tags off-host or EC2 tags on-host.
 */
#include "bw-mysql-metrics/cloud.h"

#include "aws/tags/tag.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

void checkTagsSyncMode(const AgentOptions& opts) {
  if (opts.enableCloudTags && opts.tagsSyncMode != "merge" && opts.tagsSyncMode != "mirror") {
    log::Fatalln(kIllegalTagsSyncMode, opts.tagsSyncMode);
  }
}

void startCloudTasks(AgentEnv& env, metricagent::CloudWatchShared& shared) {
  const AgentOptions& opts = *env.opts;
  if (env.offHost && opts.cloudWatch.Choice() != "false") {
    metricagent::CloudWatchEnv cw;
    cw.enableCloudWatch = opts.cloudWatch.Choice();
    cw.creds = env.creds;
    cw.ticker = env.oneSecondTicker;
    cw.metricData = &env.metricData;
    cw.vars = &env.vars;
    cw.feature = env.features->cloudWatch;
    cw.hostID = env.hostID;
    cw.tasks = env.tasks;
    cw.shared = &shared;
    cw.clock = env.clock;
    metricagent::MonitorCloudWatch(cw);
  }

  // The mode check runs before the enable test but passes whenever cloud tags are off.
  checkTagsSyncMode(opts);
  if (!opts.enableCloudTags) return;
  aws::tags::TagsEnv tags;
  tags.hostID = env.hostID;
  tags.tickerStop = &env.oneSecondTicker->StopCh();
  tags.hosts = &env.fw->apiClient->Hosts;
  tags.mode = opts.tagsSyncMode;
  tags.interval = opts.cloudTagsInterval;
  tags.clock = env.clock;
  const char* name = env.offHost ? aws::tags::kMonitorRDSTags : aws::tags::kMonitorEC2Tags;
  tags.sub = env.oneSecondTicker->Subscribe(name);
  // Plain tasks: nothing restarts them; their subscription goes when they end.
  env.tasks->Go(
      name,
      [tags, offHost = env.offHost, creds = env.creds](const metricagent::TaskContext& ctx) {
        if (offHost) {
          aws::tags::MonitorRDSTags(tags, creds, nullptr, ctx.Stop());
        } else {
          aws::tags::MonitorEC2Tags(tags, ctx.Stop());
        }
        tags.sub->Unsubscribe();
      },
      metricagent::NoRestart());
}

}  // namespace bw::bw_mysql_metrics
