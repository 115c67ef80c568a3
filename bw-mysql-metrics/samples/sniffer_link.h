#pragma once
// The link with the sibling sniffer agent, a source of query samples.
//
// Threads: the start-up task starts the link; its handlers run on tasks of
// their own. env must outlive them.

#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/shutdown.h"

namespace bw::bw_mysql_metrics::samples {

// On-host: makes env.serverInfo and opens the link with the sibling sniffer
// agent on run-dir/<agent>_<host id>/ipc (check-in "connectToSniffer"); on
// each connection one handler sends env.serverInfo's records and one reads
// the sibling's samples onto env.querySamples without waiting. The
// shutdown closes the link through closer.
void startSnifferLink(AgentEnv& env, LateCloser& closer);

}  // namespace bw::bw_mysql_metrics::samples
