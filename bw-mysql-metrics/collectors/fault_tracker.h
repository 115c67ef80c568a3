#pragma once
// The fault-file tracker of this agent: writes the faults its own detection
// begins (faultsToSend) into the shared log directory, and passes the other
// agents' notices found there to faultsReceived, which the "sendFaults" task
// turns into the fault high-alert flag.

#include "bw-mysql-metrics/agent_env.h"

namespace bw::bw_mysql_metrics::collectors {

inline constexpr char kFaultTrackerTask[] = "faultTracker";
// The check-in marked "Started" before the tracker starts.
inline constexpr char kFaultTrackerCheckin[] = "faultTracker.Start";

// Starts the tracker's writer ("faultTracker1") and reader ("faultTracker2")
// on env's one-second ticker and task starter, with log-dir as the shared
// directory and fault-interlude as the age beyond which notices are
// ignored. Once per process.
void startFaultTracker(AgentEnv& env);

}  // namespace bw::bw_mysql_metrics::collectors
