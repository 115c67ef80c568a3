/*
 * Builds the privilege registry and the variable checkers that the collectors share. Every checker
 * reads through one CheckerEnv that copies env's connection, clock, comment prefix, host id and
 * event queue. The checkers go into env only at the end, after Aurora detection has filled
 * isAuroraInstance.
 */
#include "bw-mysql-metrics/agent_env.h"

#include <algorithm>

namespace bw::bw_mysql_metrics {

void BuildCollectorState(AgentEnv& env, const chan::Signal& stop) {
  env.privileges = std::make_unique<Privileges>(env.hostID, *env.clock);
  auto c = std::make_unique<status::VariableCheckers>();
  status::setAuroraInstance(*env.db, stop, *env.clock, env.offHost, c->isAuroraInstance);
  c->replHeartbeat = env.opts->replHeartbeat;
  status::CheckerEnv ce;
  ce.db = env.db.get();
  ce.clock = env.clock;
  ce.commentPrefix = env.queryCommentPrefix;
  ce.hostID = env.hostID;
  ce.events = &env.eventQueue;
  // A show-slave of zero or less becomes a period of 1: -3 or 0 gives 1, and 15 stays 15.
  // Show-variables is clamped the same way below.
  c->slaveStatus = std::make_unique<status::SlaveStatus>(ce, static_cast<uint32_t>(std::max(env.opts->showSlave, 1)));
  c->mysqlStatus = std::make_unique<status::MySQLStatus>(ce, c->slaveStatus.get());
  c->mysqlVariables = std::make_unique<status::MySQLVariables>(
      ce, static_cast<uint32_t>(std::max(env.opts->showVariables, 1)), env.probes.perfSchemaAvailable);
  if (env.probes.mysqlFuncReadable && c->isAuroraInstance.IsTrue()) {
    c->auroraReplicaStatus = std::make_unique<status::AuroraReplicaStatus>(ce);
  }
  env.checkers = std::move(c);
}

}  // namespace bw::bw_mysql_metrics
