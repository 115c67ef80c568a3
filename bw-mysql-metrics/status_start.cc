/*
 * Builds the process-wide variable checkers and starts the status, InnoDB and variables tasks on
 * the one-second ticker. startVariableCheckers must run first: it decides whether the server is
 * Aurora before choosing whether to build the Aurora checker, publishes the checkers through a
 * static slot, and startGetStatus and startGetVariables dereference them. Each task's environment
 * is held by a shared_ptr captured in the task's callback, so it lives as long as the task. The
 * missing-privilege registry is a single static shared by the status and InnoDB tasks.
 */
#include "bw-mysql-metrics/status_start.h"

#include <algorithm>

#include "bw-mysql-metrics/fault_registry.h"
#include "bw-mysql-metrics/innodb_metrics.h"
#include "bw-mysql-metrics/status_collector.h"
#include "bw-mysql-metrics/variables_collector.h"
#include "common/metric_agent_data.h"
#include "dbstatus/dbstatus.h"
#include "metricagent/metricagent.h"

namespace bw::bw_mysql_metrics {

namespace {

// Static slot read by Checkers(); null until startVariableCheckers stores the built set.
VariableCheckers*& slot() {
  static VariableCheckers* c = nullptr;
  return c;
}

// Connection, stop channel, clock, comment prefix, host ID and event queue shared by every checker
// built here.
CheckerEnv checkerEnv(CollectorEnv& env) {
  CheckerEnv c;
  c.db = env.db.get();
  c.stop = &env.oneSecondTicker->StopCh();
  c.clock = env.clock;
  c.commentPrefix = env.fw->queryCommentPrefix;
  c.hostID = env.hostID;
  c.events = &env.eventQueue;
  return c;
}

// The missing-privilege registry the status collectors report to; one for
// the process, made on first use by the start-up task.
Privileges* privileges(CollectorEnv& env) {
  // Built on the first call only, with that call's host ID and clock; later calls return the same
  // object whatever env they pass, and it is never freed.
  static Privileges* p = new Privileges(env.hostID, *env.clock);
  return p;
}

}  // namespace

VariableCheckers* Checkers() { return slot(); }

void startVariableCheckers(CollectorEnv& env) {
  // Lives as long as the process: every collector may look values up.
  auto* c = new VariableCheckers();
  // Runs before the checkers are built because the Aurora checker below depends on its outcome.
  setAuroraInstance(*env.db, env.oneSecondTicker->StopCh(), *env.clock, env.offHost, c->isAuroraInstance);
  c->replHeartbeat = env.opts->replHeartbeat;
  CheckerEnv ce = checkerEnv(env);
  // The period option is raised to at least 1 before the cast, so 0 or a negative value becomes 1.
  c->slaveStatus = std::make_unique<SlaveStatus>(ce, static_cast<uint32_t>(std::max(env.opts->showSlave, 1)));
  // The status checker is given the replica checker it is built with.
  c->mysqlStatus = std::make_unique<MySQLStatus>(ce, c->slaveStatus.get());
  c->mysqlVariables = std::make_unique<MySQLVariables>(
      ce, static_cast<uint32_t>(std::max(env.opts->showVariables, 1)), env.probes.perfSchemaAvailable);
  if (env.probes.mysqlFuncReadable && c->isAuroraInstance.IsTrue()) {
    c->auroraReplicaStatus = std::make_unique<AuroraReplicaStatus>(ce);
  }
  // Published only after every checker exists, so Checkers() never returns a partly built set.
  slot() = c;
  getDbAnonymousUsers(*env.db, env.oneSecondTicker->StopCh(), env.fw->queryCommentPrefix, env.vars);
}

// Needs startVariableCheckers to have run; Checkers() is dereferenced without a null check.
void startGetStatus(CollectorEnv& env) {
  VariableCheckers* c = Checkers();
  auto se = std::make_shared<StatusTaskEnv>();
  se->metricData = &env.metricData;
  se->events = &env.eventQueue;
  se->faultsToSend = &env.faultsToSend;
  se->hostID = env.hostID;
  se->showStatus = env.opts->showStatus;
  se->enablePerfSchema = env.opts->enablePerfSchema;
  // Points at the checkers' atomic rather than copying the option, so the task sees the heartbeat
  // reader clearing it.
  se->replHeartbeat = &c->replHeartbeat;
  se->disablePileupDetector = env.opts->disablePileupDetector;
  // Minimum uptime decrease for a restart and minimum increase for a failover, as RestartDetector
  // options.
  se->restart = {env.opts->restartMinUptimeDecrease, env.opts->failoverMinUptimeIncrease};
  se->maxDbConnsThreshold = env.opts->maxDbConnsThreshold;
  se->mysqlStatus = c->mysqlStatus.get();
  se->slaveStatus = c->slaveStatus.get();
  se->mysqlVariables = c->mysqlVariables.get();
  se->auroraReplicaStatus = c->auroraReplicaStatus.get();
  se->isAuroraInstance = &c->isAuroraInstance;
  se->faultHighAlert = env.faultHighAlert.get();
  se->privileges = privileges(env);
  se->newFaultRegistry = NewFaultRegistry;
  se->restartExit = [clk = env.clock] { ScheduleRestartExit(*clk); };
  se->setCheckPoint = [] { dbstatus::SetCheckPoint(); };
  GoTicking(*env.oneSecondTicker, kStatusTask, metricagent::CheckinStatus(),
            [se](const metricagent::TaskContext&, core::polytick::TickQueue& ticks) { getStatus(*se, ticks); });
}

void startGetInnodbMetrics(CollectorEnv& env) {
  auto ie = std::make_shared<InnodbMetricsEnv>();
  ie->metricData = &env.metricData;
  ie->events = &env.eventQueue;
  ie->db = env.db.get();
  ie->stop = &env.oneSecondTicker->StopCh();
  ie->clock = env.clock;
  ie->hostID = env.hostID;
  ie->commentPrefix = env.fw->queryCommentPrefix;
  ie->showStatus = env.opts->showStatus;
  // The same privilege registry as the status task, so both report missing privileges to one
  // place.
  ie->privileges = privileges(env);
  GoTicking(*env.oneSecondTicker, kInnodbMetricsTask, metricagent::CheckinStatus(),
            [ie](const metricagent::TaskContext&, core::polytick::TickQueue& ticks) { getInnodbMetrics(*ie, ticks); });
}

void startGetVariables(CollectorEnv& env) {
  auto ve = std::make_shared<VariablesTaskEnv>();
  ve->vars = &env.vars;
  ve->events = &env.eventQueue;
  ve->hostID = env.hostID;
  ve->showVariables = env.opts->showVariables;
  ve->enablePerfSchema = env.opts->enablePerfSchema;
  ve->perfSchemaAvailable = env.probes.perfSchemaAvailable;
  // Also needs startVariableCheckers to have run.
  ve->mysqlVariables = Checkers()->mysqlVariables.get();
  ve->faultHighAlert = env.faultHighAlert.get();
  // Without a server-info queue, no sniffer offer is made; when there is one, the offer uses
  // TrySend rather than Send.
  if (env.serverInfo) {
    ve->offerToSniffer = [q = env.serverInfo.get()](const std::string& name, const std::string& value) {
      q->TrySend(common::MetricAgentData{common::kMetricAgentDataVariable, name, value});
    };
  }
  ve->significantChange = [](const std::string& reason) { metricagent::SignificantChange(reason); };
  GoTicking(*env.oneSecondTicker, kVariablesTask, metricagent::CheckinStatus(),
            [ve](const metricagent::TaskContext&, core::polytick::TickQueue& ticks) { getVariables(*ve, ticks); });
}

}  // namespace bw::bw_mysql_metrics
