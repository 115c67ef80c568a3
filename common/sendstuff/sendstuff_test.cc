#include "common/sendstuff/sendstuff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chan/task.h"
#include "clock/clock.h"
#include "common/sendstuff/sendstuff_internal.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::common::sendstuff {
namespace {

using namespace std::chrono_literals;
using internal::varsReporter;

using Api = ::bw::testing::FakeServices;

// The fake API's hosts service, with the reports as the reporter sent them.
class FakeClient {
 public:
  FakeClient() {
    api.SetHook([this](std::string_view) { calls.TrySend(1); });
  }
  void Answer(Result<api_client::ApiResponse> r) { api.SetReply(Api::kReportVariables, std::move(r)); }
  std::vector<Variables> Sent() const {
    std::vector<Variables> out;
    for (const auto& call : api.SentVariables()) {
      EXPECT_EQ(call.host, 7u);
      out.push_back(call.values);
    }
    return out;
  }
  void Reset() {
    api.ClearRecords();
    Answer(Api::Response(200, "200 OK"));
  }
  Api api;
  chan::Queue<int> calls{1000};
};

// Records check-in reports as "OK", "Error()" and "Exit".
struct FakeCheckin : Checkin {
  explicit FakeCheckin(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
  void Ok() override { log->push_back("OK"); }
  void Error(const std::string& e) override { log->push_back("Error(" + e + ")"); }
  void Exit() override { log->push_back("Exit"); }
  std::shared_ptr<std::vector<std::string>> log;
};

// The reporter driven from the test's thread: a one-second ticker on a fake
// clock; Tick moves the clock one second and lets the reporter handle what
// arrived. The ticker's task is the only sleeper on the clock, so once it
// sleeps again it has handed out the tick.
class VarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Past the ticker's alignment: from here on every second is a tick.
    clk_.WaitForSleepers(1);
    clk_.Advance(1s);
    clk_.WaitForSleepers(1);
  }

  std::unique_ptr<varsReporter> Make(bool changesOnly = false) {
    Options o;
    o.startCheckin = [this](const std::string& name) {
      EXPECT_EQ(name, "SendVarsToAPI");
      return std::make_unique<FakeCheckin>(checkins_);
    };
    o.draw = [this] { return r_; };
    return std::make_unique<varsReporter>(vars_, client_.api.Hosts, 7, *ticker_, changesOnly, o);
  }
  void Tick(varsReporter& rep) {
    clk_.Advance(1s);
    clk_.WaitForSleepers(1);
    rep.Poll();
  }
  // Ticks until a report is made (at most limit ticks); returns the number of
  // ticks, or 0 when none came.
  int TicksUntilSent(varsReporter& rep, int limit) {
    size_t before = client_.Sent().size();
    for (int i = 1; i <= limit; ++i) {
      Tick(rep);
      if (client_.Sent().size() > before) return i;
    }
    return 0;
  }
  void Put(varsReporter& rep, Variables m) {
    ASSERT_TRUE(vars_.Send(std::move(m)));
    rep.Poll();
  }

  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_};
  clock::FakeClock clk_;
  std::shared_ptr<core::polytick::Ticker> ticker_ = core::polytick::New(1s, 1s, clk_);
  VarsQueue vars_{10};
  FakeClient client_;
  int64_t r_ = 0;
  std::shared_ptr<std::vector<std::string>> checkins_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(VarsTest, ChangedTableIsSentOnceAfterItsSettleTime) {
  auto rep = Make();
  Put(*rep, {{"max_connections", "151"}, {"version", "10.11"}});
  EXPECT_EQ(TicksUntilSent(*rep, 400), 5);
  EXPECT_EQ(TicksUntilSent(*rep, 400), 0);  // paused while nothing is pending
  Put(*rep, {{"max_connections", "200"}});
  EXPECT_EQ(TicksUntilSent(*rep, 400), 5);
  EXPECT_EQ(client_.Sent(), (std::vector<Variables>{{{"max_connections", "151"}, {"version", "10.11"}},
                                                   {{"max_connections", "200"}}}));
  EXPECT_EQ(*checkins_, (std::vector<std::string>{"OK", "OK"}));
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{"sending 2 variables to API", "sending 1 variables to API"}));
  rep.reset();
  EXPECT_EQ(checkins_->back(), "Exit");
  EXPECT_FALSE(ticker_->IsSubscribed("SendVarsToAPI"));
}

// A map every second postpones the send, but ten times at most: the send
// comes five ticks after the tenth map and carries every value.
TEST_F(VarsTest, SteadyStreamPostponesTenTimesAtMost) {
  struct Case {
    std::size_t varsPerMap;
    std::string hammered;
  };
  const std::vector<Case> cases = {
      {1, "SendVarsToAPI hammered by map[v0:9]"},
      {50, "SendVarsToAPI hammered by 50 vars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.varsPerMap);
    auto rep = Make();
    sink_->Take();
    int ticks = 0;
    for (int i = 0; i < 30 && client_.Sent().empty(); ++i) {
      Variables m;
      for (std::size_t k = 0; k < c.varsPerMap; ++k) m["v" + std::to_string(k)] = std::to_string(i);
      Put(*rep, m);
      Tick(*rep);
      ++ticks;
    }
    EXPECT_EQ(ticks, 10 + 4);  // maps 0..9, then the 5th tick after the 10th map
    ASSERT_EQ(client_.Sent().size(), 1u);
    EXPECT_EQ(client_.Sent()[0].at("v0"), "13");
    std::vector<std::string> lines = sink_->Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.hammered);

    // Once per task life.
    for (int i = 0; i < 12; ++i) Put(*rep, {{"v0", std::to_string(100 + i)}});
    EXPECT_EQ(TicksUntilSent(*rep, 10), 5);
    EXPECT_EQ(sink_->Take(), std::vector<std::string>{"sending 1 variables to API"});
    client_.Reset();
  }
}

TEST_F(VarsTest, FailedSendIsRetriedAPeriodLaterWithEverythingReceived) {
  struct Case {
    const char* name;
    Result<api_client::ApiResponse> reply;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"error", Fail("dial tcp: connection refused"), "error sending variables: dial tcp: connection refused"},
      // A success other than 200 (an error status never comes back as a response).
      {"status", Api::Response(204, "204 No Content"), "error sending variables: 204 204 No Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r_ = 17;
    auto rep = Make();
    checkins_->clear();
    client_.Answer(c.reply);
    Put(*rep, {{"a", "1"}});
    EXPECT_EQ(TicksUntilSent(*rep, 10), 5);
    std::vector<std::string> lines = sink_->Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.warning);
    EXPECT_EQ(*checkins_, std::vector<std::string>{"Error()"});
    EXPECT_EQ(rep->Pending(), (Variables{{"a", "1"}}));

    // No news: the same batch again after 300 + r ticks, and again.
    EXPECT_EQ(TicksUntilSent(*rep, 400), 317);
    EXPECT_EQ(TicksUntilSent(*rep, 400), 317);

    // News postpone the retry to five ticks later; the batch is merged.
    for (int i = 0; i < 100; ++i) Tick(*rep);
    client_.Answer(Api::Response(200, "200 OK"));
    Put(*rep, {{"b", "2"}});
    EXPECT_EQ(TicksUntilSent(*rep, 10), 5);
    EXPECT_EQ(client_.Sent().back(), (Variables{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(checkins_->back(), "OK");
    EXPECT_TRUE(rep->Pending().empty());
    EXPECT_EQ(TicksUntilSent(*rep, 400), 0);
    client_.Reset();
    sink_->Take();
  }
}

TEST_F(VarsTest, ClosedQueueEndsAfterThePendingBatchIsOut) {
  auto rep = Make();
  Put(*rep, {{"a", "1"}});
  vars_.Close();
  EXPECT_TRUE(rep->Poll());  // still pending
  client_.Answer(Fail("timeout"));
  Tick(*rep);
  Tick(*rep);
  Tick(*rep);
  Tick(*rep);
  EXPECT_TRUE(rep->Poll());
  Tick(*rep);  // fails: keeps going
  EXPECT_EQ(client_.Sent().size(), 1u);
  EXPECT_TRUE(rep->Poll());
  client_.Answer(Api::Response(200, "200 OK"));
  for (int i = 0; i < 599 && rep->Poll(); ++i) Tick(*rep);
  EXPECT_FALSE(rep->Poll());
  EXPECT_EQ(client_.Sent().size(), 2u);
}

TEST_F(VarsTest, ClosedQueueWithNothingPendingEndsAtOnce) {
  auto rep = Make();
  vars_.Close();
  EXPECT_FALSE(rep->Poll());
}

TEST_F(VarsTest, EndOfTicksLosesThePendingBatchWithAWarning) {
  auto rep = Make();
  Put(*rep, {{"a", "1"}, {"b", "2"}});
  ticker_->Stop();
  EXPECT_FALSE(rep->Poll());
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"exiting SendVarsToAPI with 2 unsent variables"});
  EXPECT_TRUE(client_.Sent().empty());
}

TEST_F(VarsTest, ChangesOnlySendsWhatChanged) {
  auto rep = Make(/*changesOnly=*/true);
  Put(*rep, {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(TicksUntilSent(*rep, 10), 5);
  Put(*rep, {{"a", "1"}, {"b", "2"}});  // nothing new: stays paused
  EXPECT_EQ(TicksUntilSent(*rep, 400), 0);
  Put(*rep, {{"a", "1"}, {"b", "3"}, {"c", ""}});
  EXPECT_EQ(TicksUntilSent(*rep, 10), 5);
  EXPECT_EQ(client_.Sent().back(), (Variables{{"b", "3"}, {"c", ""}}));
}

// The task itself, on its own thread: a map is reported once and the task
// ends when the ticker stops. The task runs at its own pace: a count of
// ticks says nothing about what it has done (under load it may not even
// have subscribed yet), so the test waits until it has armed the send, then
// ticks until the report comes. A tick due to the reporter waits in its
// queue until taken, so the number of ticks does not matter.
TEST(SendVarsToAPITest, ReportsOnItsOwnTaskUntilTheTicksEnd) {
  clock::FakeClock clk;
  auto ticker = core::polytick::New(1s, 1s, clk);
  clk.WaitForSleepers(1);
  VarsQueue vars(10);
  FakeClient client;
  auto checkins = std::make_shared<std::vector<std::string>>();
  chan::Queue<int> armed(10);
  Options o;
  o.startCheckin = [&](const std::string&) { return std::make_unique<FakeCheckin>(checkins); };
  o.draw = [&] {
    armed.TrySend(1);
    return int64_t{0};
  };
  chan::Task t = chan::Go("SendVarsToAPI", [&] { SendVarsToAPI(vars, client.api.Hosts, 7, *ticker, false, o); });

  vars.Send({{"a", "1"}});
  armed.Receive();
  while (!client.calls.TryReceive()) {
    clk.Advance(1s);
    clk.WaitForSleepers(1);
  }
  ticker->Stop();
  t.Join();
  EXPECT_EQ(client.Sent(), (std::vector<Variables>{{{"a", "1"}}}));
  EXPECT_EQ(checkins->back(), "Exit");
  EXPECT_TRUE(ticker->FinishCh().Fired());
}

}  // namespace
}  // namespace bw::common::sendstuff
