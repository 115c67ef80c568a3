/*
 * Starts the variables reporter as a robust task named common::sendstuff::kTaskName, which runs
 * common::sendstuff::SendVarsToAPI over env.vars toward the API client's hosts on the one-second
 * ticker. The task is registered with metricagent::CheckinNone(), so its health reaches the
 * process's check-in table only through TableCheckin, which the reporter obtains from
 * options.startCheckin and which forwards Ok, Error and Exit to the state checkin::Start returns.
 */
#include "bw-mysql-metrics/collectors/vars_reporter.h"

#include <memory>
#include <string>
#include <utility>

#include "checkin/checkin.h"

namespace bw::bw_mysql_metrics::collectors {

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

void startVarsReporter(AgentEnv& env) {
  // The lambda captures env by reference, so env, its vars queue, its API client and its ticker
  // must outlive the task.
  env.tasks->GoRobust(
      common::sendstuff::kTaskName,
      [&env](const metricagent::TaskContext&) {
        common::sendstuff::Options options;
        options.startCheckin = [](const std::string& name) { return std::make_unique<TableCheckin>(name); };
        common::sendstuff::SendVarsToAPI(env.vars, env.fw->apiClient->Hosts, env.hostID, *env.oneSecondTicker,
                                         false, std::move(options));
      },
      metricagent::CheckinNone());
}

}  // namespace bw::bw_mysql_metrics::collectors
