#pragma once
// The link with the sibling sniffer agent as this agent opens it (on-host
// only): the passive side, listening on the agent's socket.
//
// Threads: called once by start-up; the closer may be closed from any task.

#include <cstdint>
#include <string>
#include <vector>

#include "common/agent_link.h"
#include "metricagent/cts_closer.h"

namespace bw::metricagent {

// The check-in name of the link.
inline constexpr char kConnectToSnifferName[] = "connectToSniffer";

// The link's socket: runDir / "<agent>_<host id>" / "ipc".
std::string SnifferSocketPath(const std::string& runDir, const std::string& agentName, uint64_t hostID);

// Opens the passive link on socketPath under the check-in name
// "connectToSniffer", its task started with launcher, every accepted
// connection running the handlers, and stores the link's exit signals in
// closer (which also keeps the link alive): closing the closer ends the link.
void ConnectToSniffer(const std::string& socketPath, common::TaskLauncher launcher,
                      std::vector<common::CommFunc> handlers, CtsCloser& closer);

}  // namespace bw::metricagent
