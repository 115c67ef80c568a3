/*
 * Opens the link with the sibling sniffer agent. Each connection runs one handler that sends
 * env.serverInfo's records and one that reads query samples from the socket onto env.querySamples.
 * Connection tasks start through metricagent::GoRobust, and the link's closer is handed to the
 * shutdown's LateCloser.
 */
#include "bw-mysql-metrics/samples/sniffer_link.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metricagent/collect_samples.h"
#include "metricagent/connect_to_sniffer.h"
#include "metricagent/metricagent.h"
#include "recordstream/io.h"

namespace bw::bw_mysql_metrics::samples {

void startSnifferLink(AgentEnv& env, LateCloser& closer) {
  // Created before the handlers, which refer to it on each connection.
  env.serverInfo = std::make_unique<common::MetricAgentDataQueue>(kServerInfoCapacity);
  std::vector<common::CommFunc> handlers{
      common::GetMetricAgentDataSenderFunc(*env.serverInfo),
      [&env](common::AgentConn& conn, const chan::Signal&) -> common::CommFuncExitcode {
        recordstream::FdSource source(conn.Fd());
        metricagent::CollectQuerySamples(source, env.querySamples, false, !metricagent::Sampling(*env.fw).Samples());
        // When reading ends, the handler asks for a new connection.
        return common::kCommReconnect;
      },
  };
  common::TaskLauncher launcher = [](std::string name, std::function<void()> body) {
    metricagent::GoRobust(std::move(name), [body = std::move(body)](const metricagent::TaskContext&) { body(); });
  };
  auto cts = metricagent::NewCtsCloser();
  metricagent::ConnectToSniffer(metricagent::SnifferSocketPath(env.fw->opts.runDir, env.agentName, env.hostID),
                                std::move(launcher), std::move(handlers), *cts);
  closer.Set([cts] { cts->Close(); });
}

}  // namespace bw::bw_mysql_metrics::samples
