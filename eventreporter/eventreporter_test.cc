#include "eventreporter/eventreporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chan/task.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::eventreporter {
namespace {

using namespace std::chrono_literals;
using clock::TimePoint;

constexpr TimePoint kT0 = clock::FakeClock::kDefaultStart;
constexpr const char* kOnce = "Database Connection Error";

// Records the events it is asked to create; fails while failing is set.
class FakeClient {
 public:
  void SetFail(bool f) {
    api.SetReply(::bw::testing::FakeServices::kCreateEvent,
                 f ? Result<api_client::ApiResponse>(Fail("503 Service Unavailable"))
                   : ::bw::testing::FakeServices::Response(200, "200 OK"));
  }
  // Messages, in order.
  std::vector<std::string> Created() const {
    std::vector<std::string> out;
    for (const api_client::Event& e : api.SentEvents()) out.push_back(e.Message);
    return out;
  }
  ::bw::testing::FakeServices api;
};

api_client::Event Ev(std::string type, std::string msg) {
  api_client::Event e;
  e.Type = std::move(type);
  e.Message = std::move(msg);
  e.UUID = "u-" + e.Message;
  e.Start = 1609459200;
  return e;
}

// The reporter on unbuffered queues: a Send returns once the reporter has
// taken the value, and the reporter handles one value before it takes the
// next, so every step of a test is complete before the following one.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddOnceType(kOnce);
    task_ = chan::Go("sendEvents", [this] { ReportEvents(client_.api.Events, events_, ticks_, 1h, &finish_); });
  }
  void TearDown() override {
    ticks_.Close();
    task_.Join();
  }
  // Ends the reporter and waits for it.
  void Finish() {
    ticks_.Close();
    task_.Join();
  }
  void Event(std::string type, std::string msg) { ASSERT_TRUE(events_.Send(Ev(std::move(type), std::move(msg)))); }
  void Tick(std::chrono::nanoseconds at) { ASSERT_TRUE(ticks_.Send(kT0 + at)); }

  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
  FakeClient client_;
  EventQueue events_{0};
  TickQueue ticks_{0};
  chan::Signal finish_;
  chan::Task task_;
};

TEST_F(ReporterTest, OnceTypesGoOutOncePerIntervalNewestFirst) {
  Event(kOnce, "first");
  Event(kOnce, "second");  // replaces the parked one
  Tick(1s);
  Tick(2s);                // nothing parked: nothing sent
  Event(kOnce, "ten minutes later");
  Tick(10min);             // inside the hour: dropped
  Event(kOnce, "an hour later");
  Tick(1s + 60min);        // exactly one interval: still inside, dropped
  Event(kOnce, "61 minutes later");
  Tick(1s + 61min);
  Finish();
  EXPECT_EQ(client_.Created(), (std::vector<std::string>{"second", "61 minutes later"}));
  EXPECT_TRUE(sink_->Contains("[INFO] pid["));
  EXPECT_TRUE(sink_->Contains("] created event u-second/1609459200 (Database Connection Error)\n"));
}

TEST_F(ReporterTest, OtherTypesGoOutWithoutWaitingForATick) {
  Event("MySQL Restart", "a");
  Event("MySQL Restart", "b");
  Event(kOnce, "parked");  // taken only after "b" was handled
  // Both ordinary events were created while no tick came; the once-type
  // event waits.
  EXPECT_EQ(client_.Created(), (std::vector<std::string>{"a", "b"}));
  Tick(1s);
  Finish();
  EXPECT_EQ(client_.Created(), (std::vector<std::string>{"a", "b", "parked"}));
}

TEST_F(ReporterTest, EndOfTicksSendsWhatIsParkedWhateverTheInterval) {
  Event(kOnce, "first");
  Tick(1s);
  Event(kOnce, "inside the interval");
  Finish();
  EXPECT_EQ(client_.Created(), (std::vector<std::string>{"first", "inside the interval"}));
  EXPECT_TRUE(finish_.Fired());
}

TEST_F(ReporterTest, ClosedEventQueueStillServesTicks) {
  Event(kOnce, "parked");
  events_.Close();
  Tick(1s);
  Tick(2s);  // taken only after the first tick was handled
  EXPECT_EQ(client_.Created(), std::vector<std::string>{"parked"});
  EXPECT_FALSE(finish_.Fired());
  Finish();
  EXPECT_TRUE(finish_.Fired());
}

TEST_F(ReporterTest, FailedSendIsLoggedAndNotRetried) {
  client_.SetFail(true);
  Event("MySQL Restart", "lost");
  Event(kOnce, "lost too");
  Tick(1s);
  client_.SetFail(false);
  Event(kOnce, "within the hour of a failed send");
  Tick(2s);
  Finish();
  // A failed send still counts as sent for the interval.
  EXPECT_EQ(client_.Created(), (std::vector<std::string>{"lost", "lost too"}));
  EXPECT_TRUE(sink_->Contains("] error sending event to API: 503 Service Unavailable\n"));
}

TEST(SendEventTest, NeverWaits) {
  auto sink = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs(sink, log::LogLevel::kDebug);

  EventQueue q(1);
  EXPECT_FALSE(SendEvent(nullptr, Ev("x", "no queue")));
  EXPECT_TRUE(SendEvent(&q, Ev("x", "fits")));
  EXPECT_FALSE(SendEvent(&q, Ev("x", "full")));
  EXPECT_TRUE(sink->Contains("[DEBUG] pid["));
  EXPECT_TRUE(sink->Contains("] Unable to send event - events channel full.\n"));
  EXPECT_EQ(q.Receive()->Message, "fits");
  q.Close();
  EXPECT_FALSE(SendEvent(&q, Ev("x", "closed")));
}

}  // namespace
}  // namespace bw::eventreporter
