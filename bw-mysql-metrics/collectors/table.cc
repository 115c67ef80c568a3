/*
 * Turns the collector table into running tasks. CheckinFor picks the check-in spec, and GoTask and
 * GoPlainTask wrap a body that takes a Context into a task on env.tasks. Task and Service build
 * rows from these, Table holds the agent's fixed list in start order, and StartCollectors walks a
 * list, running each row's gate on the start-up's context before calling its start function.
 */
#include "bw-mysql-metrics/collectors/table.h"

#include <utility>

#include "bw-mysql-metrics/collectors/innodb_metrics.h"
#include "bw-mysql-metrics/collectors/innodb_status.h"
#include "bw-mysql-metrics/collectors/mutex_metrics.h"
#include "bw-mysql-metrics/collectors/open_tables.h"
#include "bw-mysql-metrics/collectors/processlist.h"
#include "bw-mysql-metrics/collectors/replication_checks.h"
#include "bw-mysql-metrics/collectors/row_metrics.h"
#include "bw-mysql-metrics/collectors/status.h"
#include "bw-mysql-metrics/collectors/table_sizes.h"
#include "bw-mysql-metrics/collectors/variables.h"
#include "bw-mysql-metrics/collectors/vars_reporter.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::collectors {

metricagent::CheckinSpec CheckinFor(CheckinKind kind) {
  // kHandle gets a check-in handle; every other kind gets the Started/Exited status check-in.
  return kind == CheckinKind::kHandle ? metricagent::CheckinHandle() : metricagent::CheckinStatus();
}

// The lambda keeps env by reference, so env must outlive the task. name and body are copied in
// because the lambda runs after this call returns. The Context is built inside the lambda from the
// task's own clock, stop and check-in, so each run of the body gets a fresh one.
bool GoTask(AgentEnv& env, const std::string& name, CheckinKind kind, std::function<void(Context&)> body) {
  return env.tasks->GoRobust(
      name,
      [&env, name, body = std::move(body)](const metricagent::TaskContext& task) {
        Context ctx(env, name, task.Clock(), task.Stop(), task.Checkin());
        body(ctx);
      },
      CheckinFor(kind));
}

bool GoPlainTask(AgentEnv& env, const std::string& name, metricagent::CheckinSpec checkin,
                 std::function<void(Context&)> body) {
  // Same shape as GoTask, but NoRestart is passed and the check-in spec is given by the caller
  // instead of being derived from a kind.
  return env.tasks->Go(
      name,
      [&env, name, body = std::move(body)](const metricagent::TaskContext& task) {
        Context ctx(env, name, task.Clock(), task.Stop(), task.Checkin());
        body(ctx);
      },
      metricagent::NoRestart(), std::move(checkin));
}

Row Task(std::string name, std::string gateWords, Gate gate, std::function<void(Context&)> body, CheckinKind kind) {
  // name is copied before it is moved into the Row, because the start lambda needs its own copy.
  std::string n = name;
  return Row{std::move(name), std::move(gateWords), std::move(gate),
             [n, kind, body = std::move(body)](AgentEnv& env) { GoTask(env, n, kind, body); }};
}

Row Service(std::string name, std::function<void(AgentEnv&)> start) {
  return Row{std::move(name), "always", {}, std::move(start)};
}

const std::vector<Row>& Table() {
  // The table is allocated once on first call and never freed, so the reference returned stays
  // valid through static destruction. The language makes the one-time initialisation thread-safe.
  static const std::vector<Row>* table = new std::vector<Row>{
      Periodic<Status>(kStatusTask, "always"),
      Periodic<InnodbMetrics>(kInnodbMetricsTask, "always"),
      Periodic<Variables>(kVariablesTask, "always"),
      Service(common::sendstuff::kTaskName, startVarsReporter),
      Periodic<OpenTables>(kOpenTablesTask, "always"),
      Row{kInnodbStatusTask, "show-innodb-status greater than 0", innodbStatusGate, startInnodbStatus},
      ProcesslistRow(),
      Periodic<TableSizes>(kSizeMetricsTask, "enable-table-sizes is not \"false\" and the size probe succeeded",
                           sizeMetricsGate, CheckinKind::kHandle),
      Task(kReplicationChecksTask, "repl-heartbeat", replicationGate, runReplicationChecks),
      Periodic<MutexMetrics>(kMutexMetricsTask, "enable-mutex-metrics, performance_schema and the mutex probe",
                             mutexMetricsGate, CheckinKind::kHandle),
      Periodic<RowMetrics>(kRowMetricsTask, "enable-row-metrics and the row probe", rowMetricsGate,
                           CheckinKind::kHandle),
  };
  return *table;
}

void StartCollectors(AgentEnv& env, const std::vector<Row>& table, const chan::Signal& stop) {
  for (const Row& row : table) {
    // A row with an empty gate skips this check and always starts.
    if (row.enabled) {
      // The gate's context has no check-in and uses the start-up's stop, not a task's.
      Context ctx(env, row.name, *env.clock, stop);
      if (!row.enabled(ctx)) {
        log::Debugln("collector not started:", row.name, "(gate:", row.gate + ")");
        continue;
      }
    }
    log::Debugln("starting collector", row.name);
    // start only launches the task; whether the launch succeeded is not checked here.
    row.start(env);
  }
}

}  // namespace bw::bw_mysql_metrics::collectors
