#include "bw-mysql-metrics/collectors.h"

#include <utility>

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

const std::vector<Collector>& Collectors() {
  static const std::vector<Collector> table = {
      {common::sendstuff::kTaskName, "always", {}, startSendVarsToAPI},
  };
  return table;
}

void StartCollectors(CollectorEnv& env, const std::vector<Collector>& table) {
  for (const Collector& c : table) {
    if (c.enabled && !c.enabled(env)) {
      log::Debugln("collector not started:", c.name, "(gate:", c.gate + ")");
      continue;
    }
    log::Debugln("starting collector", c.name);
    c.start(env);
  }
}

}  // namespace bw::bw_mysql_metrics
