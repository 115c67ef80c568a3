#pragma once
// The variables reporter ("SendVarsToAPI"): drains the variables queue and
// reports the merged server variables to the API
// (common::sendstuff::SendVarsToAPI on the one-second ticker).

#include "bw-mysql-metrics/agent_env.h"

namespace bw::bw_mysql_metrics::collectors {

void startVarsReporter(AgentEnv& env);

}  // namespace bw::bw_mysql_metrics::collectors
