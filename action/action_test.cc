/*
 * Tests the action timers on a fake clock and a fake API. SetUp points the process-wide settings
 * at the fake events service, host 42 and the fake clock. TearDown points them back at no service
 * and the real clock, so no later timer uses a clock or service this fixture destroys. Log lines
 * are captured at debug level and cut to "[LEVEL] text". End reports are sent on the test's task
 * before Done returns, so Taken's non-blocking drain finds them. Stale reports come from the
 * watcher's task, so the tests block on Receive for those.
 */
#include "action/action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chan/queue.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::action {
namespace {

using namespace std::chrono_literals;
using clock::FakeClock;

// The fake API's events service; hands every report to the test through a
// queue.
class FakeClient {
 public:
  explicit FakeClient(bool fail = false) {
    if (fail) api.SetReply(::bw::testing::FakeServices::kCreateEvent, Fail("connection refused"));
    // On each call the fake service makes, the hook queues the latest event it recorded; the
    // string argument is ignored.
    api.SetHook([this](std::string_view) { sent.Send(api.SentEvents().back()); });
  }
  api_client::EventsService* Events() { return &api.Events; }
  std::vector<api_client::Event> Taken() {
    std::vector<api_client::Event> out;
    while (auto e = sent.TryReceive()) out.push_back(*e);
    return out;
  }
  ::bw::testing::FakeServices api;
  chan::Queue<api_client::Event> sent{100};
};

// "[LEVEL] text" without the date, time and pid.
std::string levelAndText(std::string_view line) {
  std::string l(line);
  // The level is the first bracketed run. The text starts two past the "] " that follows a "pid["
  // field, or two past the level's ']' when there is none, and the final character is dropped: "x
  // [INFO] hi." gives "[INFO] hi".
  auto open = l.find('[');
  std::string level = l.substr(open, l.find(']', open) - open + 1);
  auto pid = l.find("] pid[");
  auto text = pid != std::string::npos ? l.find("] ", pid + 2) + 2 : l.find(']', open) + 2;
  return level + " " + l.substr(text, l.size() - text - 1);
}

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override { action::Setup(client_->Events(), 42, clk_); }
  void TearDown() override { action::Setup(nullptr, 0, clock::Real()); }

  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>(levelAndText);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
  FakeClock clk_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

// A run of 5 s with the default 60 s stale time, judged against several
// maximum expected durations.
TEST_F(ActionTest, EndReportFollowsTheMaximumExpectedDuration) {
  struct Case {
    std::chrono::nanoseconds maxExpected;
    bool reported;
  };
  // Start's 0 s stale keeps the default 60 s, which a 5 s run never reaches. A 0 s maximum also
  // keeps the default, no limit. A 5 s maximum is met but not passed, so only 2 s reports.
  for (Case c : {Case{10s, false}, Case{0s, false}, Case{5s, false}, Case{2s, true}}) {
    SCOPED_TRACE(c.maxExpected.count());
    Timer t = Start("getSizeMetrics", c.maxExpected, 0s);
    clk_.Advance(5s);
    EXPECT_EQ(t.Done(), 5s);
    EXPECT_EQ(t.Exceeded(), c.reported);
    EXPECT_EQ(t.FinishTs(), clk_.Now());
    std::vector<api_client::Event> sent = client_->Taken();
    if (!c.reported) {
      EXPECT_EQ(sink_->Take(), std::vector<std::string>{});
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_EQ(sink_->Take(), std::vector<std::string>{
                                 "[WARN] Stale Action: Action \"getSizeMetrics\" completed after 5s"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, "Stale Action");
    EXPECT_EQ(sent[0].Level, "warn");
    EXPECT_EQ(sent[0].Message, "Action \"getSizeMetrics\" completed after 5s");
    EXPECT_EQ(sent[0].Host, 42u);
    EXPECT_EQ(sent[0].Start, static_cast<uint32_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(clk_.Now().time_since_epoch()).count()));
    EXPECT_EQ(sent[0].UUID.size(), 32u);
  }
}

TEST_F(ActionTest, StaleRunIsReportedWhileRunningAndAtTheEnd) {
  Timer t = Start("getProcessList", 0s, 0s);
  clk_.Advance(60s);
  auto stale = client_->sent.Receive();  // the stale watch reports on its own task
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Type, "Stale Action");
  EXPECT_EQ(stale->Level, "warn");
  EXPECT_EQ(stale->Message, "Action \"getProcessList\" stale after 1m0s");
  // Taken from the clock when the watcher fires, 60 s after the run began.
  EXPECT_EQ(stale->Start, 1609459260u);

  clk_.Advance(10s);
  EXPECT_EQ(t.Done(), 70s);
  // Exceeded with no maximum at all: going stale is enough.
  EXPECT_TRUE(t.Exceeded());
  std::vector<api_client::Event> end = client_->Taken();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].Message, "Action \"getProcessList\" completed after 1m10s");
  // The stale line is prefixed with the action's name, the end line with the event type.
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{
                               "[WARN] getProcessList: Action \"getProcessList\" stale after 1m0s",
                               "[WARN] Stale Action: Action \"getProcessList\" completed after 1m10s"}));

  // A second Done changes nothing.
  clk_.Advance(1s);
  // The stored 70 s, not 71 s: a second Done only returns it.
  EXPECT_EQ(t.Done(), 70s);
  EXPECT_TRUE(client_->Taken().empty());
}

TEST_F(ActionTest, DoneBeforeTheStaleTimeEndsTheWatchQuietly) {
  {
    // Done at 29 s, before the 30 s deadline, takes the timer out of the watch, so the 10 min
    // advance finds nothing due.
    Timer t = Start("getStatus", 0s, 30s);
    clk_.Advance(29s);
    t.Done();
    clk_.Advance(10min);
    EXPECT_FALSE(t.Exceeded());
  }
  {
    // The destructor leaves the watch too; if the watcher is sleeping on this fake clock, Remove
    // wakes it and waits for that sleep to end.
    Timer never = Start("getStatus", 0s, 30s);  // destroyed without Done
  }
  EXPECT_TRUE(client_->Taken().empty());
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{});
}

// Runs of 1 s with a maximum of 2 s never report, not even a single 3 s run;
// a series of 3 s runs reports once the average passes 2 s, worded with the
// average.
TEST_F(ActionTest, MovingAverageJudgesTheSmoothedDuration) {
  // A default context's options are all empty, so these timers have no stale watch; only
  // MaxExpected is set.
  ewmaContext ctx = NewDefaultEWMAContext();
  ctx.Opts->MaxExpected = 2s;
  auto run = [&](std::chrono::nanoseconds d) {
    Timer t = ctx.Start("size");
    clk_.Advance(d);
    EXPECT_EQ(t.Done(), d);
    return t.Exceeded();
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(run(1s));
  // After five 1 s runs, one 3 s run leaves the average at about 1.13 s (n = 1 below), under 2 s.
  EXPECT_FALSE(run(3s));
  int longRuns = 1;
  while (!run(3s)) ++longRuns;
  ++longRuns;
  // With n = 10 the average is about 1.97 s, with n = 11 about 2.04 s; longRuns counts the
  // reporting run too.
  EXPECT_EQ(longRuns, 11);  // 3 - 2 * (29/31)^n passes 2 at n = 11
  std::vector<api_client::Event> sent = client_->Taken();
  ASSERT_EQ(sent.size(), 1u);
  // Worded with the average, about 2.04 s, not the 3 s of the run.
  EXPECT_EQ(sent[0].Message.rfind("Action \"size\" completed after 2.", 0), 0u) << sent[0].Message;
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"[WARN] Stale Action: " + sent[0].Message});
}

TEST_F(ActionTest, OptionsNameLevelTypeAndMessage) {
  struct Case {
    const char* level;
    const char* logged;
  };
  // crit logs as error, info as info, anything else as debug. An empty level becomes "warn" first;
  // "low" is sent as given.
  for (Case c : {Case{"crit", "[ERROR]"}, Case{"info", "[INFO]"}, Case{"", "[WARN]"}, Case{"low", "[DEBUG]"}}) {
    SCOPED_TRACE(c.level);
    TimerOptions o;
    o.MaxExpected = 1s;
    o.LevelDone = c.level;
    o.EvtTypeDone = "Slow Table Sizes";
    o.MsgDone = [](std::chrono::nanoseconds d) { return "sizes took " + std::to_string(d / 1ms) + "ms"; };
    Timer t = NewTimer(client_->Events(), 7, "getSizeMetrics", &o);
    clk_.Advance(1500ms);
    t.Done();
    EXPECT_EQ(sink_->Take(), std::vector<std::string>{std::string(c.logged) + " Slow Table Sizes: sizes took 1500ms"});
    std::vector<api_client::Event> sent = client_->Taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, "Slow Table Sizes");
    EXPECT_EQ(sent[0].Level, *c.level ? c.level : "warn");
    EXPECT_EQ(sent[0].Host, 7u);
  }
}

TEST_F(ActionTest, CompletionLoggedAtDebugWhenAsked) {
  TimerOptions o;
  o.LogCompletion = true;
  // No service is given and none is in the options, so reports go nowhere; LogCompletion alone
  // writes the debug line of a normal end.
  Timer t = NewTimer(nullptr, 7, "getRowMetrics", &o);
  clk_.Advance(150ms);
  t.Done();
  EXPECT_FALSE(t.Exceeded());
  EXPECT_EQ(sink_->Take(),
            std::vector<std::string>{"[DEBUG] Stale Action: Action \"getRowMetrics\" completed after 150ms"});
}

TEST_F(ActionTest, ReportGoesThroughTheApiClientElseTheOptionsClient) {
  auto optClient = std::make_shared<FakeClient>(/*fail=*/true);
  TimerOptions o;
  o.MaxExpected = 1s;
  o.client = optClient->Events();

  Timer viaApi = NewTimer(client_->Events(), 1, "a", &o);
  Timer viaOpts = NewTimer(nullptr, 1, "b", &o);
  // Each timer keeps the client it was made with, so viaOpts still sends to the failing service.
  o.client = nullptr;
  Timer nowhere = NewTimer(nullptr, 1, "c", &o);
  clk_.Advance(2s);
  viaApi.Done();
  viaOpts.Done();
  nowhere.Done();
  EXPECT_EQ(client_->Taken().size(), 1u);
  EXPECT_EQ(optClient->Taken().size(), 1u);
  EXPECT_TRUE(nowhere.Exceeded());
  std::vector<std::string> lines = sink_->Take();
  // Three end reports plus one failure warning; the warning follows viaOpts's own line, so it is
  // third.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "[WARN] failed to send 'Stale Action' event (Action \"b\" completed after 2s): connection refused");
}

size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Many timers running at once share one watch: no thread per run. The
// stale reports come in deadline order, whatever the order of the starts.
TEST_F(ActionTest, OneWatchForEveryRunningTimer) {
  { Timer warmUp = Start("warmUp", 0s, 1h); }  // the watch exists from the first timer on
  const size_t before = threadCount();
  std::vector<Timer> running;
  for (int i = 0; i < 50; ++i) running.push_back(Start("read" + std::to_string(i), 0s, 1h));
  Timer late = Start("late", 0s, 90s);
  Timer early = Start("early", 0s, 30s);
  EXPECT_EQ(threadCount(), before);
  // early was started after late but is due first: Add wakes the watcher whenever a deadline comes
  // before the one it sleeps until.
  clk_.Advance(30s);
  EXPECT_EQ(client_->sent.Receive()->Message, "Action \"early\" stale after 30s");
  clk_.Advance(60s);
  EXPECT_EQ(client_->sent.Receive()->Message, "Action \"late\" stale after 1m30s");
  for (Timer& t : running) {
    t.Done();
    EXPECT_FALSE(t.Exceeded());
  }
  EXPECT_TRUE(client_->Taken().empty());
  sink_->Take();
}

}  // namespace
}  // namespace bw::action
