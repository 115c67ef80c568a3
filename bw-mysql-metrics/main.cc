// bw-mysql-metrics: the agent's entry point.
//
// main runs the start-up in one fixed order (later steps rely on earlier
// ones) and then waits for ever: the process ends through the orderly
// shutdown (the interrupt handler runs the hook built here), a coded or
// fatal exit, or a restart on a significant change.
//
// Pieces of the system that do not exist on this platform yet are declared
// in not_started.h and simply not started; the README lists what runs.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api-client/records.h"
#include "bw-mysql-metrics/agent_options.h"
#include "bw-mysql-metrics/collectors.h"
#include "bw-mysql-metrics/fault_alert.h"
#include "bw-mysql-metrics/not_started.h"
#include "bw-mysql-metrics/shutdown.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "checkin/checkin.h"
#include "common/atomic_bool.h"
#include "common/catch_panic.h"
#include "config/config.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
#include "core/uptime/uptime.h"
#include "common/fatal.h"
#include "stacktrace/stacktrace.h"
#include "text/quote.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "metricagent/aggregator_sender.h"
#include "metricagent/metricagent.h"
#include "api-client/client.h"
#include "sys/selftelemetry.h"

namespace {

using namespace bw;
using namespace std::chrono_literals;
using namespace bw::bw_mysql_metrics;

// Everything main builds lives for the whole process: tasks keep using it
// until the process ends, which never happens by returning from main.
struct Agent {
  CollectorEnv env;
  ShutdownStages stages;
  LateCloser connectToSnifferCloser;
  LateCloser digestQueue;

  AgentOptions opts;
  std::unique_ptr<config::Config> cfg;
  AgentFeatures features;
};

// An unhandled failure in any task but the main one ends the process with
// status 2: the failure and the failing task's stack on standard error, then
// the log's fatal line and its one exit path.
void installFailureHandler() {
  chan::SetUnhandledFailureHandler([](const std::string& task, const std::string& what) {
    std::string report = "unhandled failure in task " + text::Quote(task) + ": " + what + "\n";
    for (const std::string& frame : stacktrace::Frames()) report += "  " + frame + "\n";
    std::string_view rest = report;
    while (!rest.empty()) {
      const ssize_t n = ::write(2, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    common::Fatalln(2, "unhandled failure in task", task + ":", what);
  });
}

[[noreturn]] void waitForever() {
  chan::Signal never;
  never.Wait();
  std::abort();  // not reached
}

void configInit(Agent& a) {
  a.cfg = std::make_unique<config::Config>(AgentTemplate());
  a.cfg->Init();
  RegisterOptions(*a.cfg, a.opts);
  metricagent::ConfigInit(*a.cfg, "");
  const metricagent::Framework& fw = metricagent::Get();
  auto offHost = DecideOffHost(a.opts.enablePerfSchema, a.opts.slowLogSource.Choice());
  if (!offHost) log::Fatalln(offHost.error());
  a.env.offHost = *offHost;
  ApplySamplingSwitch(a.opts, fw.opts.disableSampling);
}

void startServiceTasks(Agent& a) {
  const metricagent::Framework& fw = metricagent::Get();
  const uint64_t host = fw.qa->hostID;
  const std::string agent = fw.agentName;
  using metricagent::CheckinHandle;
  using metricagent::CheckinNone;
  using metricagent::CheckinStatus;
  using metricagent::TaskContext;
  using core::polytick::TickQueue;

  GoTicking(*a.env.oneSecondTicker, "SendLoop", CheckinNone(),
            [host](const TaskContext&, TickQueue& ticks) { checkin::SendLoop(host, ticks); });
  {
    auto sub = a.env.oneSecondTicker->DrySubscribe("GetMissedMultiticks");
    metricagent::GoRobust(
        "GetMissedMultiticks",
        [&a, sub, host, agent](const TaskContext& ctx) {
          sys::GetMissedMultiticks(a.env.metricData, host, agent, {a.env.oneSecondTicker, a.env.halfSec}, ctx.Clock());
          sub->Unsubscribe();
        },
        CheckinStatus("sys.GetMissedMultiticks"));
  }
  GoTicking(*a.env.oneSecondTicker, "GetApiTraffic", CheckinHandle("GetApiTraffic"),
            [&a, host, agent](const TaskContext& ctx, TickQueue& ticks) {
              sys::GetApiTraffic(a.env.metricData, host, agent, ticks, [&] { ctx.Checkin()->Ok(); },
                                 api_client::GetStats);
            });

  // The sender gives the token back once it has drained the closed queue;
  // should the starter refuse it (shutting down already), the token goes
  // back at once so the stage passes.
  a.stages.sendToAggrExited.Receive();
  if (!metricagent::SendToAggregator(metricagent::ProcessTasks(), agent, a.env.metricData, a.stages.sendToAggrExited,
                                     {.uris = fw.opts.aggrURI.items, .binary = fw.opts.aggrBinProto})) {
    a.stages.sendToAggrExited.TrySend(1);
  }

  eventreporter::AddOnceType("Database Connection Error");
  eventreporter::AddOnceType("PERFORMANCE_SCHEMA configuration");
  GoTicking(*a.env.oneSecondTicker, "sendEvents", CheckinStatus(),
            [&a, client = fw.apiClient, resend = fw.opts.eventResendPeriod](const TaskContext&, TickQueue& ticks) {
              eventreporter::ReportEvents(client->Events, a.env.eventQueue, ticks, resend, nullptr);
            });
  GoTicking(*a.env.oneSecondTicker, "sendFaults", CheckinStatus(),
            [&a, duration = fw.opts.faultDuration](const TaskContext&, TickQueue& ticks) {
              SendFaults(a.env.faultsReceived, ticks, duration, *a.env.faultHighAlert,
                         [] { checkin::Update("sendFaults", checkin::kOK, ""); });
            });
}

}  // namespace

int main(int argc, char** argv) {
  core::signals::InitSignals();  // before any thread starts
  common::InstallCatchPanic();
  installFailureHandler();
  core::uptime::Start();
  config::SetCommandLine(argc, argv);

  static Agent a;
  a.env.halfSec = core::polytick::New(1s, 500ms);
  a.env.oneSecondTicker = core::polytick::New(1s, 1s);

  ShutdownParts parts;
  parts.stages = &a.stages;
  parts.oneSecondTicker = a.env.oneSecondTicker;
  parts.halfSec = a.env.halfSec;
  parts.sibling = &a.connectToSnifferCloser;
  parts.digestQueue = &a.digestQueue;
  parts.closeMetricData = [] { a.env.metricData.Close(); };
  parts.closeQuerySamples = [] { a.env.querySamples.Close(); };
  metricagent::ShutdownHook = MakeShutdownHook(parts);

  configInit(a);

  metricagent::InitFeatures(a.env.oneSecondTicker);
  a.features = RegisterAgentFeatures(a.env.offHost, a.opts);
  const metricagent::Framework& fw = metricagent::Get();
  a.env.opts = &a.opts;
  a.env.fw = &fw;
  a.env.hostID = fw.qa->hostID;
  a.env.agentName = fw.agentName;
  a.env.features = &a.features;

  metricagent::SubscribeToSignificantChanges("ticker", [] {
    a.env.halfSec->Stop();
    std::this_thread::sleep_for(1s);
    a.env.oneSecondTicker->Stop();
  });

  startServiceTasks(a);

  // The connection and everything built on it.
  connectAndRun(a.stages);
  waitForever();
}
