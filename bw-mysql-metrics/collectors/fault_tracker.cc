/*
 * Sets up one tracker from the framework's log directory and interlude and from the agent's name
 * and host id. It marks its check-in Started, then hands the tracker a task starter, two
 * subscriptions on the one-second ticker and both fault queues.
 */
#include "bw-mysql-metrics/collectors/fault_tracker.h"

#include <memory>
#include <utility>

#include "afd/tracker/tracker.h"
#include "checkin/checkin.h"

namespace bw::bw_mysql_metrics::collectors {

void startFaultTracker(AgentEnv& env) {
  // Its two tasks share it and keep it as long as either runs.
  auto tracker = std::make_shared<afd::tracker::Tracker>();
  tracker->NotifyDir = env.fw->opts.logDir;
  tracker->Interlude = env.fw->opts.faultInterlude;
  // Fault files are named after the agent, with the %s left for the tracker to fill.
  tracker->FaultFileName = env.agentName + "-%s.fault";
  tracker->Host = env.hostID;
  tracker->AgentName = env.agentName;
  checkin::Update(kFaultTrackerCheckin, checkin::kStarted, "");
  tracker->Start(
      [&env, tracker](const std::string& name, std::function<void()> body) {
        return env.tasks->GoRobust(
            name, [tracker, body = std::move(body)](const metricagent::TaskContext&) { body(); },
            metricagent::CheckinNone());
      },
      env.oneSecondTicker->Subscribe("faultTracker1"), env.oneSecondTicker->Subscribe("faultTracker2"),
      env.faultsToSend, env.faultsReceived);
}

}  // namespace bw::bw_mysql_metrics::collectors
