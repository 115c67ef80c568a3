// bw-mysql-metrics: the agent's entry point.
//
// main runs the start-up in one fixed order (later steps rely on earlier
// ones) and then waits for ever: the process ends through the orderly
// shutdown (the interrupt handler runs the hook built here), a coded or
// fatal exit, or a restart on a significant change.
//
// Pieces of the system that do not exist in this build yet are left out of
// the collectors table; the README lists what runs.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "awsapi/ssm.h"
#include "bw-mysql-metrics/agent_env.h"
#include "bw-mysql-metrics/agent_options.h"
#include "bw-mysql-metrics/capture.h"
#include "bw-mysql-metrics/cloud.h"
#include "bw-mysql-metrics/collectors/fault_tracker.h"
#include "bw-mysql-metrics/collectors/perfschema.h"
#include "bw-mysql-metrics/collectors/slowlog.h"
#include "bw-mysql-metrics/collectors/table.h"
#include "bw-mysql-metrics/collectors/variables.h"
#include "bw-mysql-metrics/connector/connector.h"
#include "bw-mysql-metrics/explain/router.h"
#include "bw-mysql-metrics/fault_alert.h"
#include "bw-mysql-metrics/host_description.h"
#include "bw-mysql-metrics/probes.h"
#include "bw-mysql-metrics/samples/pipeline.h"
#include "bw-mysql-metrics/samples/sender.h"
#include "bw-mysql-metrics/samples/sniffer_link.h"
#include "bw-mysql-metrics/shutdown.h"
#include "bw-mysql-metrics/status/detectors/event_detectors.h"
#include "bw-mysql-metrics/status/fault_registry.h"
#include "chan/queue.h"
#include "chan/signal.h"
#include "checkin/checkin.h"
#include "common/atomic_bool.h"
#include "common/catch_panic.h"
#include "common/fatal.h"
#include "config/config.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
#include "core/uptime/uptime.h"
#include "dbstatus/dbstatus.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "metricagent/aggregator_sender.h"
#include "metricagent/metricagent.h"
#include "prof/gperftools.h"
#include "queries/digest_queue.h"
#include "stacktrace/stacktrace.h"
#include "sys/selftelemetry.h"
#include "text/quote.h"

namespace {

using namespace bw;
using namespace std::chrono_literals;
using namespace bw::bw_mysql_metrics;

// Everything main builds lives for the whole process: tasks keep using it
// until the process ends, which never happens by returning from main.
struct Agent {
  AgentEnv env;
  // The collectors' task starter; the shutdown fires their stops with the
  // tickers'.
  std::unique_ptr<metricagent::Tasks> collectorTasks;
  // The same, for the shutdown, which may run before it is made.
  std::atomic<metricagent::Tasks*> collectorTasksPtr{nullptr};
  LateCloser stopCollectors;
  ShutdownStages stages;
  LateCloser connectToSnifferCloser;
  LateCloser digestQueue;
  LateCloser digestsSent;
  std::unique_ptr<bw_mysql_metrics::connector::driver> connector;
  std::unique_ptr<queries::DigestQueue> digests;
  // The EXPLAIN connection (at most one pool, then closed) and what EXPLAIN
  // keeps for the whole process.
  explain::ExplainDBQueue explainDB{explain::kExplainDBCapacity};
  std::unique_ptr<explain::ExplainProcess> explain;
  // The CloudWatch code's error logger and metric-list cache.
  metricagent::CloudWatchShared cloudWatch;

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

// What main does once start-up is over, until the process ends: hands the
// allocator's free pages back to the system, at once (what start-up freed)
// and then every kTrimInterval, so the resident set follows what the agent
// holds rather than its peaks.
constexpr std::chrono::minutes kTrimInterval{10};

[[noreturn]] void keepTrimmed(const clock::Clock& clk) {
  for (;;) {
    prof::ReturnFreeMemory();
    clk.SleepFor(kTrimInterval, nullptr);
  }
}

void configInit(Agent& a) {
  a.cfg = std::make_unique<config::Config>(AgentTemplate());
  a.cfg->Init();
  // Option values may come from the AWS parameter store
  // (-parameter-store-prefix); its client is made only when one is asked for.
  a.cfg->SetParameterStoreFactory(awsapi::ssm::ParameterStoreFactory());
  RegisterOptions(*a.cfg, a.opts);
  metricagent::ConfigInit(*a.cfg, "");
  const metricagent::Framework& fw = metricagent::Get();
  auto offHost = DecideOffHost(a.opts.enablePerfSchema, a.opts.slowLogSource.Choice());
  if (!offHost) log::Fatalln(offHost.error());
  a.env.offHost = *offHost;
  ApplySamplingSwitch(a.opts, !metricagent::Sampling(fw).Samples());
}

// A periodic service task under the restart wrapper: subscribes under name
// on ticker, runs body on the subscription's ticks and lets go of the
// subscription when body returns (its ticks closed).
void GoTicking(core::polytick::Ticker& ticker, const std::string& name, metricagent::CheckinSpec checkin,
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

  // The sender gives the token back once it has drained the closed queue.
  // Should the starter refuse it (shutting down already), the token goes
  // back at once so the stage passes; should the shutdown have passed the
  // stage before start-up got here, nothing starts.
  if (TakeStageToken(a.stages.sendToAggrExited) &&
      !metricagent::SendToAggregator(metricagent::ProcessTasks(), agent, a.env.metricData, a.stages.sendToAggrExited,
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
  // Before the connection: the host's other agents' stall notices are read,
  // and the tracker checks in, also while the server cannot be reached.
  collectors::startFaultTracker(a.env);
}

// The connect loop's view of the framework.
metricagent::ConnectLoopEnv connectLoopEnv(const metricagent::Framework& fw) {
  metricagent::ConnectLoopEnv env;
  env.hosts = &fw.apiClient->Hosts;
  env.asserts = &fw.apiClient->Asserts;
  env.host_id = fw.qa->hostID;
  env.db_feature = fw.dbConnectionFeature.get();
  env.credentials_file = fw.opts.credentialsFile;
  env.fetch_config = fw.opts.fetchConfig;
  env.binding = fw.opts.binding;
  env.on_first_connection = [host = fw.qa->hostID] {
    metricagent::GoPlain("firstConnectionCheckin", [host](const metricagent::TaskContext&) { checkin::Send(host); });
  };
  return env;
}

// The digest queue and its sender on the one-second ticker; the shutdown
// closes its input after the ticks have stopped.
void startDigestQueue(Agent& a, const metricagent::Framework& fw) {
  auto sub = a.env.oneSecondTicker->Subscribe("DigestQueue");
  auto q = queries::NewDigestQueue(2000, fw.opts.maxQuerySlots, fw.opts.queryObfuscation, fw.apiClient->Queries,
                                   sub->C(), [sub] { sub->Unsubscribe(); });
  if (!q) {
    // The option checks keep max-query-slots valid; this is a fault.
    log::Fatalln("digest queue:", q.error());
  }
  a.digests = std::move(*q);
  a.env.digestQueue = a.digests.get();
  a.digestQueue.Set([d = a.digests.get()] { d->Close(); });
  // The shutdown's limit bounds this wait.
  a.digestsSent.Set([d = a.digests.get()] { d->WaitEnded(signals::kShutdownLimit); });
}

// The EXPLAIN connection: a second connect loop, cancelled with the first,
// whose pool (when it gets one) goes to the sample router's worker.
void startExplainConnection(Agent& a, const metricagent::Framework& fw) {
  a.explain = std::make_unique<explain::ExplainProcess>(*a.env.clock, fw.queryCommentPrefix);
  metricagent::GoPlain("explainConnection", [&a, &fw](const metricagent::TaskContext&) {
    auto connector = connector::NewExplainConnector(*a.connector);
    auto conn = connector::connectToDB(*connector, a.stages.cancelConnectToDB, connectLoopEnv(fw));
    if (conn) a.explainDB.Send(conn->db);
    a.explainDB.Close();
  });
}

explain::RouterEnv routerEnv(Agent& a, const metricagent::Framework& fw) {
  explain::RouterEnv r;
  r.clock = a.env.clock;
  r.hostID = a.env.hostID;
  r.maxSampleSlots = fw.qa->maxSampleSlots;
  r.explainSubqueriesAndDML = [&a] { return a.connector->ExplainSubqueriesAndDML(); };
  r.serverRelease = [&a] { return a.connector->Release(); };
  r.readOnlyTransactions = [&a] { return a.connector->ReadOnlyTransactions(); };
  r.noJSON = metricagent::Sampling(fw).TextWithheld();
  r.explainFeature = a.features.explainQuerySamples.get();
  r.events = &a.env.eventQueue;
  r.process = a.explain.get();
  return r;
}

// Everything from the connection on, in its order. Returns only when the
// shutdown cancelled the connection.
void connectAndRun(Agent& a) {
  const metricagent::Framework& fw = metricagent::Get();
  connector::ConnectorOptions co;
  co.custom_dsn_attributes = a.opts.customDsnAttributes;
  co.query_comment_prefix = fw.queryCommentPrefix;
  a.connector = std::make_unique<connector::driver>(co);
  const chan::Signal& cancel = a.stages.cancelConnectToDB;

  if (a.opts.enableExplains) startExplainConnection(a, fw);

  // On-host, the sibling agent's link drains env.serverInfo (made with it)
  // and brings the sibling's samples; off-host the queue stays absent.
  if (!a.env.offHost) samples::startSnifferLink(a.env, a.connectToSnifferCloser);

  // The sample path before the connection, so the sibling link and the
  // capture have a reader.
  samples::Pipeline samplePipeline;
  samplePipeline.sender = samples::Sender(a.env);
  if (a.opts.enableExplains) samplePipeline.router = explain::SampleRouter(routerEnv(a, fw), a.explainDB);
  samples::startPipeline(metricagent::ProcessTasks(), a.env, a.stages.handleSamplesExited, a.opts.enableExplains,
                         std::move(samplePipeline));

  auto conn = connector::connectToDB(*a.connector, cancel, connectLoopEnv(fw));
  a.stages.exitedConnectToDB.Fire();
  if (!conn) return;
  a.env.db = conn->db;
  a.env.creds = std::move(conn->creds);
  a.env.db->SetMaxOpenConns(a.opts.maxDbConns);
  a.env.db->SetMaxIdleConns(a.opts.maxDbConns);

  // Probes run on the start-up task and end with the shutdown's cancel.
  ProbeEnv probe;
  probe.db = a.env.db.get();
  probe.stop = &cancel;
  probe.events = &a.env.eventQueue;
  probe.clock = a.env.clock;
  probe.hostID = a.env.hostID;
  probe.commentPrefix = fw.queryCommentPrefix;
  probe.queryMetrics = a.features.queryMetrics.get();
  probe.querySamples = fw.querySamplesFeature.get();

  auto [funcReadable, sessionVariables] = schemasCheck(probe);
  a.env.probes.mysqlFuncReadable = funcReadable;
  a.env.probes.sessionVariablesUsable = sessionVariables;
  if (!sessionVariables) log::Println("show_compatibility_56=OFF");

  startCloudTasks(a.env, a.cloudWatch);

  updateHostDescription(fw.apiClient->Hosts, *a.env.db, cancel, a.env.hostID, fw.opts.binding);

  startDigestQueue(a, fw);

  Status ps = perfSchemaEnabled(probe);
  a.env.probes.perfSchemaAvailable = ps.has_value();
  if (!ps) a.env.probes.perfSchemaError = ps.error().Text();

  CaptureHooks hooks;
  hooks.delayedFatal = [](const std::string& msg) { core::signals::LogFatalln(60s, false, msg); };
  hooks.fatal = [](const std::string& msg) { log::Fatalln(msg); };
  hooks.startPerfSchema = collectors::StartPerfSchemaCapture;
  hooks.startSlowLog = [fatal = hooks.fatal](AgentEnv& env, const ProbeEnv& p) {
    collectors::StartSlowLogCapture(env, p,
                                    {fatal, [](const std::string& cause) { core::signals::SelfInterrupt(cause); }});
  };
  startCapture(a.env, probe, !metricagent::Sampling(fw).Samples(), hooks);

  BuildCollectorState(a.env, cancel);
  collectors::getDbAnonymousUsers(*a.env.db, cancel, a.env.queryCommentPrefix, a.env.vars);
  collectors::StartCollectors(a.env, collectors::Table(), cancel);
}

}  // namespace

int main(int argc, char** argv) {
  prof::SetUpAllocator();        // before any thread starts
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
  parts.digestsSent = &a.digestsSent;
  parts.stopCollectors = [] { a.stopCollectors.Close(); };
  parts.awaitCollectors = [](std::chrono::nanoseconds limit) {
    metricagent::Tasks* t = a.collectorTasksPtr.load();
    return t != nullptr ? t->AwaitEnd(limit) : std::vector<std::string>{};
  };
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
  a.env.queryCommentPrefix = fw.queryCommentPrefix;
  a.env.hooks.restartExit = [] { status::detectors::ScheduleRestartExit(*a.env.clock); };
  a.env.hooks.setCheckPoint = [] { dbstatus::SetCheckPoint(); };
  a.env.hooks.isAlive = [] { return dbstatus::IsAlive(); };
  a.env.hooks.significantChange = [](const std::string& reason) { metricagent::SignificantChange(reason); };
  a.env.hooks.newFaultRegistry = status::NewFaultRegistry;
  a.collectorTasks = std::make_unique<metricagent::Tasks>(
      clock::Real(), metricagent::RobustPolicy(fw.opts.robustRate, fw.opts.robustTimeout));
  a.env.tasks = a.collectorTasks.get();
  a.collectorTasksPtr.store(a.collectorTasks.get());
  a.stopCollectors.Set([t = a.collectorTasks.get()] { t->RequestStopAll(); });

  metricagent::SubscribeToSignificantChanges("ticker", [] {
    a.env.halfSec->Stop();
    a.env.clock->SleepFor(1s);
    a.env.oneSecondTicker->Stop();
  });

  startServiceTasks(a);

  // The connection and everything built on it; the shutdown may cancel the
  // connection, and then goes on without the rest of start-up.
  connectAndRun(a);
  keepTrimmed(*a.env.clock);
}
