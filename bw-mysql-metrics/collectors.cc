/*
 * Holds the table of collectors the agent starts once connected, and the helpers they share.
 * StartCollectors walks a table in order, skips an entry whose gate function returns false, and
 * calls each start function with the shared CollectorEnv. GoTicking ties a robust task to a ticker
 * subscription. TableCheckin lets the vars sender report health through the process check-in
 * table. The replication entry only reads read_only and innodb_read_only and logs the outcome.
 */
#include "bw-mysql-metrics/collectors.h"

#include <utility>

#include "bw-mysql-metrics/fault_tracker.h"
#include "bw-mysql-metrics/innodb_metrics.h"
#include "bw-mysql-metrics/sql_probe_db.h"
#include "bw-mysql-metrics/status_collector.h"
#include "bw-mysql-metrics/status_start.h"
#include "bw-mysql-metrics/variables_collector.h"
#include "chan/signal.h"
#include "checkin/checkin.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

namespace {

// The reporter's health handle on the process's check-in table.
class TableCheckin final : public common::sendstuff::Checkin {
 public:
  explicit TableCheckin(const std::string& name) : state_(checkin::Start(name)) {}
  void Ok() override { state_->Ok(); }
  void Error(const std::string& event) override { state_->Error(event); }
  void Exit() override { state_->Exit(); }

 private:
  std::shared_ptr<checkin::State> state_;
};

}  // namespace

void GoTicking(core::polytick::Ticker& ticker, const std::string& name, metricagent::CheckinSpec checkin,
               std::function<void(const metricagent::TaskContext&, core::polytick::TickQueue&)> body) {
  // The subscription is taken before the task starts and dropped only after body returns, so body
  // reads ticks from it for its whole run.
  auto sub = ticker.Subscribe(name);
  metricagent::GoRobust(
      name,
      [sub, body = std::move(body)](const metricagent::TaskContext& ctx) {
        body(ctx, sub->C());
        sub->Unsubscribe();
      },
      std::move(checkin));
}

void startSendVarsToAPI(CollectorEnv& env) {
  metricagent::GoRobust(
      common::sendstuff::kTaskName,
      [&env](const metricagent::TaskContext&) {
        common::sendstuff::Options options;
        options.startCheckin = [](const std::string& name) { return std::make_unique<TableCheckin>(name); };
        common::sendstuff::SendVarsToAPI(env.vars, env.fw->apiClient->Hosts, env.hostID, *env.oneSecondTicker,
                                         false, std::move(options));
      },
      metricagent::CheckinNone());
}

bool replicationReadOnly(const std::string& readOnly, const std::string& innodbReadOnly) {
  // Either value being true makes the server count as read-only: ("OFF", "ON") gives true and logs
  // both values, and only two false values return false without logging.
  const bool ro = isBoolTrue(readOnly) || isBoolTrue(innodbReadOnly);
  if (ro) log::Printf(kHeartbeatReadOnly, readOnly, innodbReadOnly);
  return ro;
}

namespace {

bool replicationGate(CollectorEnv& env) {
  if (!env.opts->replHeartbeat) log::Println(kReplicationDisabled);
  return env.opts->replHeartbeat;
}

// The heartbeat reader and writer are not part of this build yet: the
// read-only decision they start from is made, and the log says the checks
// do not run.
void startReplicationChecks(CollectorEnv& env) {
  chan::Signal never;
  auto db = NewSQLProbeDB(*env.db, never);
  // The query text gets the comment prefix in front, and two text values are read; the first is
  // passed as read_only and the second as innodb_read_only.
  auto values = db->Texts(env.fw->queryCommentPrefix + kReadOnlyQuery, 2);
  if (!values) {
    log::Warnln("replication checks: can't read read_only:", values.error());
  } else {
    replicationReadOnly((*values)[0], (*values)[1]);
  }
  log::Println("replication delay checks not started (not available in this build)");
}

}  // namespace

const std::vector<Collector>& Collectors() {
  // A function-local static, built once on the first call (thread-safe by the language) and shared
  // afterwards. An entry with an empty gate function always starts, and the gate string is only
  // used in log lines.
  static const std::vector<Collector> table = {
      {common::sendstuff::kTaskName, "always", {}, startSendVarsToAPI},
      {"faultTracker", "always", {}, startFaultTracker},
      {"variableCheckers", "always", {}, startVariableCheckers},
      {kStatusTask, "show-status", {}, startGetStatus},
      {kInnodbMetricsTask, "show-status", {}, startGetInnodbMetrics},
      {kVariablesTask, "show-variables", {}, startGetVariables},
      {"runReplicationChecks", "repl-heartbeat", replicationGate, startReplicationChecks},
  };
  return table;
}

void StartCollectors(CollectorEnv& env, const std::vector<Collector>& table) {
  for (const Collector& c : table) {
    // A null gate function counts as enabled; a gate returning false logs the gate's name and
    // moves on to the next entry without stopping the loop.
    if (c.enabled && !c.enabled(env)) {
      log::Debugln("collector not started:", c.name, "(gate:", c.gate + ")");
      continue;
    }
    log::Debugln("starting collector", c.name);
    c.start(env);
  }
}

}  // namespace bw::bw_mysql_metrics
