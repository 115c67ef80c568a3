#pragma once
// Start-up of the status collectors: the process's variable checkers (built
// once, after the Aurora detection), the anonymous-accounts count, and the
// "getStatus", "getInnodbMetrics" and "getVariables" tasks. Rows of the
// collectors table call these with the agent's environment.
//
// Threads: the start functions run on the start-up task, in table order;
// the checkers are read by any collector afterwards.

#include <atomic>
#include <memory>

#include "bw-mysql-metrics/checkers.h"
#include "bw-mysql-metrics/collectors.h"
#include "common/trilean.h"

namespace bw::bw_mysql_metrics {

// The process-wide checkers. auroraReplicaStatus is null unless the server
// is Aurora and mysql.func is readable.
struct VariableCheckers {
  common::Trilean isAuroraInstance;
  std::unique_ptr<SlaveStatus> slaveStatus;
  std::unique_ptr<MySQLStatus> mysqlStatus;
  std::unique_ptr<MySQLVariables> mysqlVariables;
  std::unique_ptr<AuroraReplicaStatus> auroraReplicaStatus;
  // The option repl-heartbeat as it stands: the heartbeat reader clears it
  // when its table is unusable, and the status task then reports the delay.
  std::atomic<bool> replHeartbeat{false};
};

// Null until startVariableCheckers ran.
VariableCheckers* Checkers();

// Decides whether the server is Aurora, builds the checkers and queues the
// anonymous-accounts count.
void startVariableCheckers(CollectorEnv& env);
void startGetStatus(CollectorEnv& env);
void startGetInnodbMetrics(CollectorEnv& env);
void startGetVariables(CollectorEnv& env);

}  // namespace bw::bw_mysql_metrics
