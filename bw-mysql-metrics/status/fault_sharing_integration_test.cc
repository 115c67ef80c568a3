// A pile-up seen by this agent, end to end through the pieces the agent wires
// together: the status samples feed the fault registry, the episode that
// begins is written as a fault file into the shared directory, a second agent
// of the host reads that directory and raises its high-alert flag, and the
// episode, once ended, reaches the API as a "MySQL Server Stall" event.
//
// Every task is driven by hand-fed ticks and every wait is bounded, so the
// test never hangs on a tick that does not come.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/tracker/tracker.h"
#include "api-client/records.h"
#include "bw-mysql-metrics/fault_alert.h"
#include "bw-mysql-metrics/status/detectors/event_detectors.h"
#include "bw-mysql-metrics/status/fault_registry.h"
#include "chan/queue.h"
#include "chan/task.h"
#include "checkin/checkin.h"
#include "common/atomic_bool.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "eventreporter/eventreporter.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::bw_mysql_metrics::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ts::Ts;

constexpr uint64_t kHost = 4242;
constexpr uint32_t kT0 = 1'700'000'000;
constexpr char kThisAgent[] = "bw-mysql-metrics";
constexpr char kOtherAgent[] = "bw-other-agent";
// Long enough for a loaded CI machine, short enough that a fault shows fast.
constexpr auto kWait = 5s;

core::telemetry::Sample statusSample(double questions, double threadsRunning) {
  core::telemetry::Sample s;
  s.Add(detectors::kQuestionsMetric, questions, 'd');
  s.Add(detectors::kThreadsRunningMetric, threadsRunning, 'g');
  return s;
}

afd::tracker::Tracker trackerOf(const std::string& dir, const std::string& agent) {
  afd::tracker::Tracker t;
  t.NotifyDir = dir;
  t.Interlude = 2min;
  t.FaultFileName = agent + "-%s.fault";
  t.Host = kHost;
  t.AgentName = agent;
  return t;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The other agent's "sendFaults" task, one step per hand-fed tick.
struct OtherAgentAlert {
  OtherAgentAlert() : faultsReceived(1), ticks(1), flag(common::NewAtomicBool(false)), ticked(4) {
    task = chan::Go("sendFaults", [this] {
      SendFaults(faultsReceived, ticks, text::Duration(15s), *flag, [this] { ticked.TrySend(true); });
    });
  }
  ~OtherAgentAlert() {
    ticks.Close();
    task.Join();
  }
  // Sends the tick of Unix second s and waits (bounded) for the task to take it.
  std::optional<bool> Tick(uint32_t s) {
    if (!ticks.Send(Ts(s).Time())) return std::nullopt;
    if (!ticked.ReceiveFor(kWait)) return std::nullopt;
    return flag->Get();
  }

  detectors::FaultQueue faultsReceived;
  core::polytick::TickQueue ticks;
  std::unique_ptr<common::AtomicBool> flag;
  chan::Queue<bool> ticked;
  chan::Task task;
};

class FaultSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fault_sharing_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(FaultSharingTest, PileUpIsWrittenReadByAnotherAgentAndReported) {
  // This agent's status task side, with the pile-up detector asked for.
  auto registry = NewFaultRegistry({"stall", afd::detector::pile_up::kName});
  ASSERT_NE(registry, nullptr);
  detectors::FaultQueue faultsToSend(8);
  detectors::FaultEventDetector detector(kHost, *registry, faultsToSend);

  // Steady throughput while 150 sessions sit in SELECT SLEEP: a pile-up, not
  // a stall. The episode begins at the 60th observation in a row.
  uint32_t now = kT0;
  double questions = 10'000;
  std::optional<api_client::Event> began;
  int observations = 0;
  for (; observations < 70 && !began; ++observations, ++now) {
    questions += 500;
    auto s = statusSample(questions, 150);
    EXPECT_TRUE(detector.DetectEvent(Ts(now), {}, &s).empty());
    if (auto e = faultsToSend.TryReceive()) began = std::move(*e);
  }
  ASSERT_TRUE(began.has_value()) << "no fault after " << observations << " observations";
  EXPECT_EQ(observations, afd::detector::pile_up::kObservations);
  EXPECT_EQ(began->Type, detectors::kServerStallType);
  EXPECT_EQ(began->Category, afd::detector::pile_up::kName);
  EXPECT_EQ(began->Host, kHost);
  EXPECT_EQ(began->Start, now - 1);
  ASSERT_FALSE(began->UUID.empty());
  const uint32_t lastTick = now - 1;

  // This agent's writer puts the notice into the shared directory.
  const auto writer = trackerOf(dir_, kThisAgent);
  writer.WriteFault(*began, Ts(lastTick).Time());
  const std::string path = writer.FaultFilePath(began->UUID);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_));
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
  const std::string content = slurp(path);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  const auto json = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(json.is_discarded()) << content;
  EXPECT_EQ(json.value("uuid", ""), began->UUID);
  EXPECT_EQ(json.value("type", ""), detectors::kServerStallType);
  EXPECT_EQ(json.value("category", ""), afd::detector::pile_up::kName);
  EXPECT_EQ(json.value("host", uint64_t{0}), kHost);
  EXPECT_EQ(json.value("level", ""), "warn");

  // This agent never reads back its own notice.
  {
    auto self = trackerOf(dir_, kThisAgent);
    detectors::FaultQueue own(4);
    auto health = checkin::Start("fault sharing test (self)");
    self.ReadFaultFiles(Ts(lastTick + 1).Time(), own, *health);
    EXPECT_FALSE(own.TryReceive().has_value());
  }

  // The other agent of the host: its reader finds the file and its
  // "sendFaults" task raises the high-alert flag.
  OtherAgentAlert other;
  EXPECT_EQ(other.Tick(lastTick), std::optional<bool>(false));
  auto reader = trackerOf(dir_, kOtherAgent);
  auto health = checkin::Start("fault sharing test (other agent)");
  reader.ReadFaultFiles(Ts(lastTick + 1).Time(), other.faultsReceived, *health);
  EXPECT_EQ(reader.FaultsSeen.count(fs::path(path).filename().string()), 1u);
  // The task prefers a waiting tick to a waiting notice, so ticks sent back to
  // back could keep the notice waiting for as long as they come. A second
  // copy fits into the one-place queue only once the task has taken the
  // first: from then on the notice counts from the last tick seen.
  ASSERT_EQ(other.faultsReceived.SendFor(*began, kWait), chan::SendStatus::kSent);
  EXPECT_EQ(other.Tick(lastTick + 1), std::optional<bool>(true));
  EXPECT_EQ(other.Tick(lastTick + 2), std::optional<bool>(true));

  // The sessions finish: the episode ends and its event reaches the API.
  questions += 500;
  auto calm = statusSample(questions, 3);
  detectors::Events ended = detector.DetectEvent(Ts(now), {}, &calm);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].UUID, began->UUID);
  EXPECT_TRUE(calm.Has(detectors::kFaultsMetric));

  testing::FakeServices api;
  chan::Queue<bool> created(4);
  api.SetHook([&](std::string_view method) {
    if (method == testing::FakeServices::kCreateEvent) created.TrySend(true);
  });
  eventreporter::EventQueue events(8);
  eventreporter::TickQueue reporterTicks(1);
  chan::Task reporter = chan::Go("sendEvents", [&] {
    eventreporter::ReportEvents(api.Events, events, reporterTicks, 1h, nullptr);
  });
  for (auto& e : ended) EXPECT_TRUE(eventreporter::SendEvent(&events, e));
  const bool sent = static_cast<bool>(created.ReceiveFor(kWait));
  reporterTicks.Close();
  reporter.Join();
  ASSERT_TRUE(sent) << "the stall event never reached the API";

  const auto apiEvents = api.SentEvents();
  ASSERT_EQ(apiEvents.size(), 1u);
  const api_client::Event& got = apiEvents[0];
  EXPECT_EQ(got.Type, "MySQL Server Stall");
  EXPECT_EQ(got.Category, "pile-up");
  EXPECT_EQ(got.UUID, began->UUID);
  EXPECT_EQ(got.Host, kHost);
  EXPECT_EQ(got.Level, "warn");
  EXPECT_EQ(got.Metric, detectors::kQuestionsMetric);
  EXPECT_EQ(got.Start, began->Start);
  EXPECT_DOUBLE_EQ(got.Duration, 1.0);
  EXPECT_EQ(got.Message.rfind("MySQL Server Stall - Duration ", 0), 0u) << got.Message;
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::status
