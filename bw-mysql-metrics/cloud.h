#pragma once
// The cloud tasks the agent starts once connected: CloudWatch monitoring
// off-host (unless enable-cloudwatch is "false") and the cloud tag task
// (RDS off-host, EC2 on-host) when enable-cloud-tags is on.

#include "bw-mysql-metrics/agent_env.h"
#include "metricagent/cloudwatch.h"

namespace bw::bw_mysql_metrics {

inline constexpr char kIllegalTagsSyncMode[] = "Cloud tags: illegal value for --tags-sync-mode:";

// Ends the process (status 1) with kIllegalTagsSyncMode when cloud tags are
// on with a mode other than "merge" or "mirror".
void checkTagsSyncMode(const AgentOptions& opts);

// Starts the cloud tasks env's options ask for on env's task starter, whose
// stops the shutdown fires. shared must outlive the tasks.
void startCloudTasks(AgentEnv& env, metricagent::CloudWatchShared& shared);

}  // namespace bw::bw_mysql_metrics
