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
#include "metricagent/metricagent.h"
#include "api-client/client.h"
#include "sys/selftelemetry.h"

namespace {

using namespace bw;
using namespace std::chrono_literals;
using namespace bw::bw_mysql_metrics;

// Queue capacities.
constexpr size_t kMetricDataCapacity = 400;
constexpr size_t kEventQueueCapacity = 40;
constexpr size_t kQuerySamplesCapacity = 256;
constexpr size_t kVarsCapacity = 10;
constexpr size_t kFaultsCapacity = 5;

using QuerySampleQueue = chan::Queue<std::shared_ptr<api_client::QuerySample>>;

// Everything main builds lives for the whole process: tasks keep using it
// until the process ends, which never happens by returning from main.
struct Agent {
  std::shared_ptr<core::polytick::Ticker> halfSec;
  std::shared_ptr<core::polytick::Ticker> oneSecondTicker;
  ShutdownStages stages;
  LateCloser connectToSnifferCloser;
  LateCloser digestQueue;

  sys::SampleQueue metricData{kMetricDataCapacity};
  eventreporter::EventQueue eventQueue{kEventQueueCapacity};
  QuerySampleQueue querySamples{kQuerySamplesCapacity};
  std::unique_ptr<common::AtomicBool> faultHighAlert = common::NewAtomicBool(false);

  AgentOptions opts;
  std::unique_ptr<config::Config> cfg;
  bool offHost = false;
  AgentFeatures features;

  std::unique_ptr<VarsQueue> vars;
  std::unique_ptr<FaultQueue> faultsToSend;
  std::unique_ptr<FaultQueue> faultsReceived;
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
  a.offHost = *offHost;
  ApplySamplingSwitch(a.opts, fw.opts.disableSampling);
}

// A periodic task: subscribes under name, runs body on the ticks and lets
// go of the subscription when body returns.
void goTicking(core::polytick::Ticker& ticker, const std::string& name, metricagent::CheckinSpec checkin,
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

void startServiceTasks(Agent& a) {
  const metricagent::Framework& fw = metricagent::Get();
  const uint64_t host = fw.qa->hostID;
  const std::string agent = fw.agentName;
  using metricagent::CheckinHandle;
  using metricagent::CheckinNone;
  using metricagent::CheckinStatus;
  using metricagent::TaskContext;
  using core::polytick::TickQueue;

  goTicking(*a.oneSecondTicker, "SendLoop", CheckinNone(),
            [host](const TaskContext&, TickQueue& ticks) { checkin::SendLoop(host, ticks); });
  {
    auto sub = a.oneSecondTicker->DrySubscribe("GetMissedMultiticks");
    metricagent::GoRobust(
        "GetMissedMultiticks",
        [&a, sub, host, agent](const TaskContext& ctx) {
          sys::GetMissedMultiticks(a.metricData, host, agent, {a.oneSecondTicker, a.halfSec}, ctx.Clock());
          sub->Unsubscribe();
        },
        CheckinStatus("sys.GetMissedMultiticks"));
  }
  goTicking(*a.oneSecondTicker, "GetApiTraffic", CheckinHandle("GetApiTraffic"),
            [&a, host, agent](const TaskContext& ctx, TickQueue& ticks) {
              sys::GetApiTraffic(a.metricData, host, agent, ticks, [&] { ctx.Checkin()->Ok(); },
                                 api_client::GetStats);
            });

  startAggregatorSender(a.metricData, a.stages.sendToAggrExited);

  eventreporter::AddOnceType("Database Connection Error");
  eventreporter::AddOnceType("PERFORMANCE_SCHEMA configuration");
  goTicking(*a.oneSecondTicker, "sendEvents", CheckinStatus(),
            [&a, client = fw.apiClient, resend = fw.opts.eventResendPeriod](const TaskContext&, TickQueue& ticks) {
              eventreporter::ReportEvents(client->Events, a.eventQueue, ticks, resend, nullptr);
            });
  goTicking(*a.oneSecondTicker, "sendFaults", CheckinStatus(),
            [&a, duration = fw.opts.faultDuration](const TaskContext&, TickQueue& ticks) {
              SendFaults(*a.faultsReceived, ticks, duration, *a.faultHighAlert,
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
  a.halfSec = core::polytick::New(1s, 500ms);
  a.oneSecondTicker = core::polytick::New(1s, 1s);

  ShutdownParts parts;
  parts.stages = &a.stages;
  parts.oneSecondTicker = a.oneSecondTicker;
  parts.halfSec = a.halfSec;
  parts.sibling = &a.connectToSnifferCloser;
  parts.digestQueue = &a.digestQueue;
  parts.closeMetricData = [] { a.metricData.Close(); };
  parts.closeQuerySamples = [] { a.querySamples.Close(); };
  metricagent::ShutdownHook = MakeShutdownHook(parts);

  configInit(a);

  metricagent::InitFeatures(a.oneSecondTicker);
  a.features = RegisterAgentFeatures(a.offHost, a.opts);

  metricagent::SubscribeToSignificantChanges("ticker", [] {
    a.halfSec->Stop();
    std::this_thread::sleep_for(1s);
    a.oneSecondTicker->Stop();
  });

  a.vars = std::make_unique<VarsQueue>(kVarsCapacity);
  a.faultsToSend = std::make_unique<FaultQueue>(kFaultsCapacity);
  a.faultsReceived = std::make_unique<FaultQueue>(kFaultsCapacity);

  startServiceTasks(a);

  // The connection and everything built on it.
  connectAndRun(a.stages);
  waitForever();
}
