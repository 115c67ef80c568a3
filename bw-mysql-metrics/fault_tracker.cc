#include "bw-mysql-metrics/fault_tracker.h"

#include <memory>
#include <utility>

#include "afd/tracker/tracker.h"
#include "checkin/checkin.h"

namespace bw::bw_mysql_metrics {

void startFaultTracker(CollectorEnv& env) {
  // Its tasks use it until the process ends, which never returns here.
  static afd::tracker::Tracker* tracker = new afd::tracker::Tracker();
  tracker->NotifyDir = env.fw->opts.logDir;
  tracker->Interlude = env.fw->opts.faultInterlude;
  tracker->FaultFileName = env.agentName + "-%s.fault";
  tracker->Host = env.hostID;
  tracker->AgentName = env.agentName;
  checkin::Update(kFaultTrackerCheckin, checkin::kStarted, "");
  tracker->Start(
      [](const std::string& name, std::function<void()> body) {
        return metricagent::GoRobust(
            name, [body = std::move(body)](const metricagent::TaskContext&) { body(); }, metricagent::CheckinNone());
      },
      env.oneSecondTicker->Subscribe("faultTracker1"), env.oneSecondTicker->Subscribe("faultTracker2"),
      env.faultsToSend, env.faultsReceived);
}

}  // namespace bw::bw_mysql_metrics
