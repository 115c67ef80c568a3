// Check-ins, the start-up event and feature publication through the real API
// client against the fake API on loopback, with both loops driven second by
// second on a fake clock.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "chan/task.h"
#include "checkin/checkin.h"
#include "checkin/checkin_internal.h"
#include "core/ts/ts.h"
#include "features/features.h"
#include "features/features_internal.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeapi/server.h"

namespace bw::features {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fakeapi = ::bw::testing::fakeapi;
using json = nlohmann::json;

// Host id in every API path (/hosts/42/...), and also the seed of the check-in schedule the test
// recomputes.
constexpr uint64_t kHost = 42;
constexpr char kAgent[] = "bw-mysql-metrics";
const clock::TimePoint kStart = clock::FakeClock::kDefaultStart;
// The start in whole seconds; Timeline and published_at subtract it to get seconds after start.
const uint32_t kStartTs = core::ts::FromTime(kStart).Seconds();
// A tick long before any feature deadline: SendLoop finds it earlier than next and skips it at
// once, so a Send of it returning only shows that the loop is waiting again.
const clock::TimePoint kLongAgo = clock::TimePoint(1s);

class FakeAPIFlowTest : public ::testing::Test {
 protected:
  // Each test begins with empty feature and check-in tables and the fake clock installed for
  // feature stamps, then points a real API client at a fresh fake server.
  void SetUp() override {
    internal::ResetForTesting();
    checkin::internal::ResetForTesting();
    features::Setup(fake_);
    auto s = fakeapi::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    api_client::ClientOptions o;
    o.base_url = server_->BaseURL();
    client_ = api_client::NewClient("test-token", o);
  }
  // SendLoop returns only once its tick queue is closed, so both queues are closed before the
  // joins, and the tables are cleared so nothing leaks into the next test.
  void TearDown() override {
    checkin_ticks_.Close();
    feature_ticks_.Close();
    for (chan::Task* t : {&checkin_loop_, &feature_loop_}) t->Join();
    internal::ResetForTesting();
    checkin::internal::ResetForTesting();
  }

  void StartLoops() {
    // Both tick queues are unbuffered, so every Send below waits until its loop takes the tick.
    checkin_loop_ = chan::Go("SendLoop", [this] { checkin::SendLoop(kHost, checkin_ticks_); });
    feature_loop_ = chan::Go("FeatureSendLoop",
                             [this] { SendLoop(kAgent, kHost, &client_->Agents, feature_ticks_); });
    // SendLoop fixes its first deadline from nowTs() before its first Receive, so after this the
    // Set calls in TickUntil can no longer move it.
    ASSERT_TRUE(feature_ticks_.Send(kLongAgo));  // the publication task has read its start
  }
  // Hands both loops every second up to start + to; a tick from long ago
  // after each real one tells that the loop has finished with it (requests
  // included).
  void TickUntil(uint32_t to) {
    // second_ persists across calls, so a later TickUntil continues where the last one stopped;
    // each second from 1 up to and including to is delivered.
    for (; second_ <= to; ++second_) {
      const clock::TimePoint t = kStart + std::chrono::seconds(second_);
      // Moved before the tick is sent, so anything read while the tick is handled, such as feature
      // stamps and the override's fake_.Now(), matches the tick.
      fake_.Set(t);
      for (core::polytick::TickQueue* q : {&checkin_ticks_, &feature_ticks_}) {
        ASSERT_TRUE(q->Send(t));
        ASSERT_TRUE(q->Send(kLongAgo));
      }
    }
  }
  // (endpoint name, seconds after start) of each check-in and event.
  std::vector<std::pair<std::string, uint32_t>> Timeline() const {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const fakeapi::Request& r : server_->Requests()) {
      const json body = json::parse(r.body, nullptr, false);
      if (r.endpoint == "Agents.PublishFeatures") continue;  // carry no time of their own
      // Check-ins carry their time as "ts" and events as "start"; either one minus kStartTs gives
      // the seconds after start used in want.
      const uint32_t ts = r.endpoint == "Agents.CheckIn" ? body.value("ts", 0u) : body.value("start", 0u);
      out.emplace_back(r.endpoint, ts - kStartTs);
    }
    return out;
  }

  clock::FakeClock fake_{kStart};
  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_};
  std::unique_ptr<fakeapi::Server> server_;
  std::shared_ptr<api_client::Client> client_;
  core::polytick::TickQueue checkin_ticks_{0};
  core::polytick::TickQueue feature_ticks_{0};
  chan::Task checkin_loop_;
  chan::Task feature_loop_;
  uint32_t second_ = 1;
};

TEST_F(FakeAPIFlowTest, StartUpCheckinsAndFeatures) {
  // Start-up as the agent framework does it.
  checkin::Setup(kAgent, "1.2.3", "1.2.3 2021-01-01 abc123", &client_->Agents, fake_);
  // One check-in and the startup event go out before the loops start, so both are stamped at
  // second 0.
  checkin::Send(kHost);
  checkin::SendStartupEvent(client_->Events, kHost, kAgent, "1.2.3");

  auto db = Register("DB Connection", "connection to the monitored server");
  auto connect = checkin::Start("connectToDB");
  // Mirroring makes connect->Ok() set the feature to Ok, and the attribute then stamps it; both
  // happen while the fake clock still reads kStart.
  db->MirrorCheckin(*connect);
  connect->Ok();
  db->SetAttribute("version", "10.11.6");
  // The first publication is refused; each is stamped with the fake time.
  std::mutex published_mu;
  std::vector<uint32_t> published_at;
  // Stamps each publication with the fake time, and answers the first one with 503 so that the
  // retry path runs.
  server_->Override("POST", "/hosts/*/agents/*/features", [&](const fakeapi::Request&, fakeapi::Reply& reply) {
    std::lock_guard lock(published_mu);
    published_at.push_back(core::ts::FromTime(fake_.Now()).Seconds() - kStartTs);
    if (published_at.size() == 1) reply.status = 503;
  });

  // The check-in loop's minute schedule for this host.
  const core::ts::Ts second = core::ts::Ts(kStartTs + 1).Ceil(60).RandomlyWithin(60, uint32_t{kHost});
  const core::ts::Ts third = second.Ceil(60).RandomlyWithin(60, uint32_t{kHost});
  // TickUntil(180) has to reach the third check-in for want to hold.
  ASSERT_LT(third.Seconds(), kStartTs + 180);

  StartLoops();
  TickUntil(180);

  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"Agents.CheckIn", 0},
      {"Events.Create", 0},
      {"Agents.CheckIn", 1},  // the loop's first tick
      {"Agents.CheckIn", second.Seconds() - kStartTs},
      {"Agents.CheckIn", third.Seconds() - kStartTs},
  };
  // Publications are left out of Timeline; their times are checked through published_at instead.
  EXPECT_EQ(Timeline(), want);
  {
    std::lock_guard lock(published_mu);
    // The first check finds the registry changed since registration and publishes without
    // settling; the failure marks it changed again and moves the check on, where it is published
    // once more; after that nothing changes, so no third call follows.
    EXPECT_THAT(published_at, ElementsAre(15u, 52u));  // refused at 15, sent again 37 s later
  }

  const std::vector<fakeapi::Request> reqs = server_->Requests();
  for (const fakeapi::Request& r : reqs) {
    if (r.endpoint == "Agents.CheckIn") {
      EXPECT_EQ(r.api_path, "/hosts/42/agents/bw-mysql-metrics/checkin");
      const json body = json::parse(r.body);
      EXPECT_EQ(body["pid"], ::getpid());
      EXPECT_EQ(body["version"], "1.2.3");
      EXPECT_EQ(body["sha"], "abc123");
      EXPECT_EQ(body["started"], kStartTs);
    } else if (r.endpoint == "Agents.PublishFeatures") {
      EXPECT_EQ(r.api_path, "/hosts/42/agents/bw-mysql-metrics/features");
      // The published ts is kStartTs although the calls came at 15 and 52 s, because it is the
      // feature's last report time, set by SetAttribute before the clock moved.
      EXPECT_EQ(json::parse(r.body), json::parse(R"([{"name":"DB Connection",
          "description":"connection to the monitored server","state":"Ok","severity":"info","extra":"",
          "attributes":{"version":"10.11.6"},"ts":)" + std::to_string(kStartTs) + "}]"));
    } else {
      EXPECT_EQ(r.endpoint, "Events.Create");
      const json body = json::parse(r.body);
      EXPECT_EQ(body["type"], "Agent Startup");
      EXPECT_EQ(body["level"], "info");
      EXPECT_EQ(body["host"], kHost);
      EXPECT_EQ(body["message"], "bw-mysql-metrics starting version 1.2.3");
    }
  }
  // The last check-in carries the task table.
  const json last = json::parse(reqs.back().body);
  // connectToDB is stamped kStartTs because its Ok came before any tick.
  EXPECT_EQ(last["tasks"], json::parse(R"([{"name":"connectToDB","status":"OK","event":"","ts":)" +
                                       std::to_string(kStartTs) + "}]"));

  // Only the startup event line and exactly one SendLoop warning may appear: the 503 at 15 s, not
  // repeated by the retry that succeeds.
  std::vector<std::string> notable;
  for (const std::string& l : sink_->Lines()) {
    if (l.find("startup event") != l.npos || l.find("SendLoop error") != l.npos) notable.push_back(l);
  }
  EXPECT_THAT(notable, ElementsAre(HasSubstr("sent agent startup event to API"),
                                   HasSubstr("[WARN] pid[" + std::to_string(::getpid()) + "] SendLoop error: ")));
  EXPECT_THAT(notable[1], HasSubstr("503"));
}

}  // namespace
}  // namespace bw::features
