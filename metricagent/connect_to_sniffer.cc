/*
 * Builds the sniffer socket path and opens the passive link through ConnectAgents. It stores the
 * link's exit signals and the link object itself in the closer, which keeps the link alive.
 */
#include "metricagent/connect_to_sniffer.h"

#include <filesystem>
#include <memory>
#include <utility>

namespace bw::metricagent {

std::string SnifferSocketPath(const std::string& runDir, const std::string& agentName, uint64_t hostID) {
  // For runDir "/r", agent "a" and host 7 the path is "/r/a_7/ipc".
  return (std::filesystem::path(runDir) / (agentName + "_" + std::to_string(hostID)) / "ipc").string();
}

void ConnectToSniffer(const std::string& socketPath, common::TaskLauncher launcher,
                      std::vector<common::CommFunc> handlers, CtsCloser& closer) {
  auto link = std::make_shared<common::AgentLink>(
      common::ConnectAgents(socketPath, kConnectToSnifferName, false, std::move(launcher), std::move(handlers)));
  closer.Store(link->ExitRequest(), link->ExitCompleted(), link);
}

}  // namespace bw::metricagent
