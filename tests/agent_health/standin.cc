// A stand-in for the agent's entry point, for the end-to-end health test.
//
// The agent's own main does not exist yet. This program wires the real
// health pieces together in the order the agent's start-up uses for them, so
// the test can run them as one process against the fake API:
//
//   InitSignals, failure catcher, uptime, API client, single-instance lock
//   (unless a supervisor started us), check-in set-up, the first check-in and
//   the start-up event, the framework's two features, the one-second ticker
//   with the check-in loop, the feature publication, the missed-ticks and
//   API-traffic reports (their samples go to a drain standing in for the
//   aggregator sender), and the interrupt task with the shutdown event sent
//   through the real client and a cleanup hook that stops the ticker and
//   drains the metric queue.
//
// What it leaves out, on purpose: options parsing through the config
// library, logging set-up, network set-up, the database and every collector,
// and the restart wrapper (tasks start through the task starter without it).
//
//   agent_health_standin --api-uri URL --api-token TOKEN --host-id N
//                        --lock-dir DIR --agent NAME
//                        [--version V] [--build TEXT] [--api-time-limit 60s]
//
// It writes "ready" on standard output once an interrupt would be handled;
// everything else goes to standard error through the log.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "checkin/checkin.h"
#include "common/catch_panic.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
#include "core/uptime/uptime.h"
#include "features/features.h"
#include "httpc/httpc.h"
#include "log/exit.h"
#include "log/log.h"
#include "metricagent/task.h"
#include "options/options.h"
#include "signals/signals.h"
#include "sys/locking/locking.h"
#include "testing/io/io.h"
#include "sys/selftelemetry.h"
#include "text/duration.h"

namespace {

using namespace bw;
using namespace std::chrono_literals;

constexpr int kUsageStatus = 64;
// The agent's metric queue capacity.
constexpr size_t kMetricQueueCapacity = 400;

[[noreturn]] void usage(std::string_view why) {
  bw::testing::io::WriteAll(2, "agent_health_standin: " + std::string(why) + "\n");
  log::Exit(kUsageStatus);
}

[[noreturn]] void waitForever() {
  chan::Signal never;
  never.Wait();
  log::Exit(3);  // not reached
}

struct Args {
  std::string apiURI;
  std::string apiToken;
  uint64_t hostID = 0;
  std::string lockDir;
  std::string agent;
  std::string version = "0.0.0";
  std::string build;
  httpc::Duration apiTimeLimit = api_client::kTimeLimit;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage("missing value for " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--api-uri") {
      a.apiURI = value;
    } else if (flag == "--api-token") {
      a.apiToken = value;
    } else if (flag == "--host-id") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), a.hostID);
      if (ec != std::errc() || end != value.data() + value.size()) usage("bad --host-id " + value);
    } else if (flag == "--lock-dir") {
      a.lockDir = value;
    } else if (flag == "--agent") {
      a.agent = value;
    } else if (flag == "--version") {
      a.version = value;
    } else if (flag == "--build") {
      a.build = value;
    } else if (flag == "--api-time-limit") {
      auto d = text::ParseDuration(value);
      if (!d || *d <= httpc::Duration::zero()) usage("bad --api-time-limit " + value);
      a.apiTimeLimit = *d;
    } else {
      usage("unknown flag " + std::string(flag));
    }
  }
  if (a.apiURI.empty() || a.apiToken.empty() || a.hostID == 0 || a.lockDir.empty() || a.agent.empty()) {
    usage("--api-uri, --api-token, --host-id, --lock-dir and --agent are required");
  }
  if (a.build.empty()) a.build = a.version;
  return a;
}

// How the shutdown event went, as the shutdown's exit line reports it.
signals::EventResult eventResult(const Result<api_client::ApiResponse>& reply) {
  if (reply) return signals::EventResult::kSent;
  if (reply.error().Is(httpc::kTimeLimit) || reply.error().Is(httpc::kHeaderTimeout)) {
    return signals::EventResult::kTimedOut;
  }
  return signals::EventResult::kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  core::signals::InitSignals();  // before any thread starts
  common::InstallCatchPanic();
  core::uptime::Start();

  const Args args = parseArgs(argc, argv);

  api_client::ClientOptions clientOptions;
  clientOptions.base_url = args.apiURI;
  clientOptions.time_limit = args.apiTimeLimit;
  const std::shared_ptr<api_client::Client> client = api_client::NewClient(args.apiToken, clientOptions);
  client->SetLogger(api_client::ProcessLogger());

  if (!options::IsSupervisorChild()) {
    const std::string lockName = args.agent + "_" + std::to_string(args.hostID);
    if (auto st = sys::locking::LockProcess(args.lockDir, lockName); !st) {
      log::Debugln("lock:", st.error());
      bw::testing::io::WriteAll(2, std::string(sys::locking::kAnotherInstance) + "\n");
      log::Exit(sys::locking::kAnotherInstanceStatus);
    }
  }

  // The tasks' API calls end when the shutdown begins, so that a hanging
  // call does not hold it up; the shutdown event goes through the client's
  // own services.
  chan::Signal tasksAPIStop;
  const std::shared_ptr<api_client::Services> tasksAPI = client->WithStop(tasksAPIStop);

  // The framework's check-in set-up, first check-in and start-up event.
  const clock::Clock& clk = clock::Real();
  checkin::Setup(args.agent, args.version, args.build, &tasksAPI->Agents, clk);
  features::Setup(clk);
  checkin::Send(args.hostID);
  checkin::SendStartupEvent(client->Events, args.hostID, args.agent, args.version);

  // The framework's features, published by the feature task.
  const std::shared_ptr<features::Feature> dbConnection = features::Register("DB Connection", "DB Connection");
  dbConnection->SetState(features::ServiceState::kInitializing);
  const std::shared_ptr<features::Feature> querySamples = features::Register("Query Samples", "Query samples");
  querySamples->SetState(features::ServiceState::kInitializing);

  const std::shared_ptr<core::polytick::Ticker> oneSecondTicker = core::polytick::New(1s, 1s, clk);
  sys::SampleQueue metricData(kMetricQueueCapacity);
  chan::Signal sendToAggrExited;

  // Each task lets go of its subscription when its loop ends, so the
  // ticker's finish signal tells the cleanup hook that all of them are done.
  // The starter stores the check-in entries before the tasks run, so the
  // loop's first check-in already lists them. The tasks end with the ticker
  // (the drain with its queue), so their own stop signals are never needed:
  // the process ends from the shutdown without joining them.
  metricagent::Tasks tasks(clk);
  {
    auto sub = oneSecondTicker->Subscribe("SendLoop");
    tasks.Go("SendLoop", [sub, host = args.hostID](const metricagent::TaskContext&) {
      checkin::SendLoop(host, sub->C());
      sub->Unsubscribe();
    }, metricagent::NoRestart());
  }
  {
    auto sub = oneSecondTicker->DrySubscribe("GetMissedMultiticks");
    tasks.Go("GetMissedMultiticks", [sub, &metricData, oneSecondTicker, args](const metricagent::TaskContext& ctx) {
      sys::GetMissedMultiticks(metricData, args.hostID, args.agent, {oneSecondTicker}, ctx.Clock());
      sub->Unsubscribe();
    }, metricagent::NoRestart(), metricagent::CheckinStatus("sys.GetMissedMultiticks"));
  }
  {
    auto sub = oneSecondTicker->Subscribe("GetApiTraffic");
    tasks.Go("GetApiTraffic", [sub, &metricData, args](const metricagent::TaskContext& ctx) {
      sys::GetApiTraffic(metricData, args.hostID, args.agent, sub->C(), [&] { ctx.Checkin()->Ok(); },
                         api_client::GetStats);
      sub->Unsubscribe();
    }, metricagent::NoRestart(), metricagent::CheckinHandle());
  }
  {
    auto sub = oneSecondTicker->Subscribe("FeatureSendLoop");
    tasks.Go("FeatureSendLoop", [sub, tasksAPI, args](const metricagent::TaskContext&) {
      features::SendLoop(args.agent, args.hostID, &tasksAPI->Agents, sub->C());
      sub->Unsubscribe();
    }, metricagent::NoRestart());
  }
  // Stands in for the aggregator sender: drains the metric queue until it is
  // closed and drained.
  tasks.Go("sendToAggregator", [&metricData, &sendToAggrExited](const metricagent::TaskContext&) {
    while (metricData.Receive()) {
    }
    sendToAggrExited.Fire();
  }, metricagent::NoRestart());

  signals::ShutdownEventSender sendShutdownEvent = [client, host = args.hostID](const std::string& message) {
    return eventResult(checkin::SendShutdownEvent(client->Events, host, message));
  };
  // The producers of metricData stop with the ticker before the queue is
  // closed; then the drain is waited for.
  signals::CleanupHook shutdownHook = [oneSecondTicker, &metricData, &sendToAggrExited, &tasksAPIStop](
                                          signals::Signal, signals::CleanupState& state) {
    state.Set("oneSecondTicker");
    tasksAPIStop.Fire();
    oneSecondTicker->Stop();
    oneSecondTicker->FinishCh().Wait();
    metricData.Close();
    state.Set("sendToAggrExited");
    sendToAggrExited.Wait();
    return true;
  };
  tasks.Go("signals", [sendShutdownEvent, agent = args.agent, version = args.version, shutdownHook,
                       &clk](const metricagent::TaskContext&) {
    signals::HandleStandardSignals(sendShutdownEvent, agent, version, shutdownHook, clk);
  }, metricagent::NoRestart());
  core::signals::HandlingStarted().Wait();
  bw::testing::io::WriteAll(1, "ready\n");

  // The process ends through the shutdown (or a fatal exit), never by
  // returning: main's locals stay alive for the tasks that use them.
  waitForever();
}
