/*
 * Tests the checkin package against a fake clock, fake API services and a captured log.
 * CheckinTest resets the process-wide state, runs Setup with the fake clock so every stored time
 * is predictable, and resets again in TearDown; Status reads one entry from a copy of the table.
 * SendLoopTest adds a SendLoop task fed tick by tick over an unbuffered queue and reads back the
 * times of the check-ins sent. The cases cover the refinement of "Exited", handle reports and
 * callbacks, the rules after Exit, build identifiers, Send's payload and log lines, the startup
 * and shutdown events, and the schedule.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/task.h"
#include "checkin/checkin_internal.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::checkin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// 2021-01-01 00:00:30 UTC: half a minute in, so the first scheduled check-in
// falls in the next minute.
const clock::TimePoint kStart = clock::FakeClock::kDefaultStart + 30s;

using Api = ::bw::testing::FakeServices;

class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before Setup because the table is process-wide: entries left by an earlier test would
    // otherwise show up here.
    internal::ResetForTesting();
    checkin::Setup("", "", "", nullptr, fake_);
  }
  void TearDown() override {
    internal::ResetForTesting();
  }

  std::string Status(const std::string& name) {
    auto table = internal::Table();
    auto it = table.find(name);
    return it == table.end() ? "<none>" : it->second.Status;
  }
  // Members are built before SetUp runs, so fake_ already exists when Setup keeps its address.
  clock::FakeClock fake_{kStart};
  // Lines kept without their date and time.
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::WithoutTime);
  // Only Info and above are captured until a test lowers the level to Debug.
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
};

std::string pidPart() { return "pid[" + std::to_string(::getpid()) + "] "; }

TEST_F(CheckinTest, ExitedIsRefinedByTheStatusBefore) {
  struct Case {
    std::vector<std::string> before;  // statuses stored in order before "Exited"
    std::string stored;
  };
  // Each case runs under its own task name so cases cannot see each other's entries; e.g. {"Warn",
  // "Exited"} first stores "ExitedWarn", which the second "Exited" keeps.
  const std::vector<Case> cases = {
      {{}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"Started", "OK"}, "ExitedOK"},
      {{"Warn"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Timeout"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"something else"}, "Exited"},
      {{"OK", "Exited"}, "ExitedOK"},
      {{"Warn", "Exited"}, "ExitedWarn"},
      {{"Error", "Exited"}, "Exited"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "task" + std::to_string(i);
    for (const std::string& s : cases[i].before) Update(name, s, "");
    EXPECT_EQ(Update(name, "Exited", "bye"), cases[i].stored) << name;
    EXPECT_EQ(Status(name), cases[i].stored) << name;
  }
  // Anything but "Exited" is stored as asked.
  EXPECT_EQ(Update("free", "ExitedWarn", ""), "ExitedWarn");
  EXPECT_EQ(Update("free", "whatever", ""), "whatever");
}

TEST_F(CheckinTest, UpdateReplacesTheEntryWithNameStatusEventAndTime) {
  Update("collect", "Warn", "slow");
  // The second entry's time must be kStart plus 5s, which shows the entry was replaced rather than
  // kept.
  fake_.Advance(5s);
  Update("collect", "Error", "broken");
  const auto table = internal::Table();
  ASSERT_THAT(table, SizeIs(1));
  EXPECT_EQ(table.at("collect"),
            (api_client::AgentTaskStatus{"collect", "Error", "broken", core::ts::FromTime(kStart + 5s).Seconds()}));
}

TEST_F(CheckinTest, HandleReportsStoreStatusesAndTellTheCallback) {
  auto st = Start("poll");
  EXPECT_EQ(st->Name(), "poll");
  EXPECT_EQ(st->Get(), "Started");

  std::vector<std::string> heard;
  st->Subscribe([&](const std::string& s) { heard.push_back("first:" + s); });
  // After the replacement no "first:" line may appear in heard.
  st->Subscribe([&](const std::string& s) { heard.push_back(s); });  // replaces the first

  struct Step {
    std::function<void()> report;
    std::string status;
    std::string event;
  };
  // Each step is checked right after it runs, so a stale event text from the step before would
  // show up.
  const std::vector<Step> steps = {
      {[&] { st->Ok(); }, "OK", ""},
      {[&] { st->Warn("w"); }, "Warn", "w"},
      {[&] { st->Error("e"); }, "Error", "e"},
      {[&] { st->Unfinished("u"); }, "Unfinished", "u"},
      {[&] { st->CondOk(true); }, "OK", ""},
      {[&] { st->CondOk(false); }, "Error", ""},
      {[&] { st->Warn("again"); }, "Warn", "again"},
      {[&] { st->Exit(); }, "ExitedWarn", ""},
  };
  // The last report before Exit is "Warn", so Exit stores "ExitedWarn" with an empty event.
  for (const Step& step : steps) {
    step.report();
    EXPECT_EQ(st->Get(), step.status);
    EXPECT_EQ(internal::Table().at("poll").Event, step.event) << step.status;
  }
  EXPECT_THAT(heard, ElementsAre("OK", "Warn", "Error", "Unfinished", "OK", "Error", "Warn", "ExitedWarn"));
}

TEST_F(CheckinTest, GetReadsTheTableWhoeverWroteIt) {
  auto st = Start("shared");
  Update("shared", "Warn", "by hand");
  EXPECT_EQ(st->Get(), "Warn");
}

TEST_F(CheckinTest, ReportingAfterExitIsACallerBug) {
  auto st = Start("aggregator.SendToAggregator");
  st->Exit();
  try {
    st->Ok();
    // Reached only if Ok stored nothing and did not throw.
    FAIL() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "checkin OK for exited aggregator.SendToAggregator");
  }
  EXPECT_THROW(st->Exit(), std::logic_error);
  // The failed reports stored nothing, so the status from the one Exit stays.
  EXPECT_EQ(st->Get(), "ExitedOK");
}

TEST_F(CheckinTest, WithExitRecordsAFailureAndPassesItOn) {
  auto st = Start("worker");
  std::vector<std::string> heard;
  st->Subscribe([&](const std::string& s) { heard.push_back(s); });
  const std::runtime_error boom("boom");
  try {
    // Ok then a throw: WithExit's catch runs Exit, which stores "Error" then "Exited", refined to
    // plain "Exited" because of the "Error" before it.
    WithExit(*st, [&] {
      st->Ok();
      throw boom;
    });
    FAIL() << "the failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(st->Get(), "Exited");
  EXPECT_THAT(heard, ElementsAre("OK", "Error", "Exited"));

  auto clean = Start("clean");
  WithExit(*clean, [&] { clean->Ok(); });
  EXPECT_EQ(clean->Get(), "ExitedOK");
}

TEST_F(CheckinTest, SetupTakesTheBuildIdentifierAfterTheLastBlank) {
  // The last blank of "1.2.3 2021-01-01 abc123" precedes "abc123"; " onlyleading" has its only
  // blank at 0 and "trailing " has nothing after its last, so both give "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3 2021-01-01 abc123", "abc123"},
      {"v1 deadbeef", "deadbeef"},
      {"nospace", ""},
      {" onlyleading", ""},
      {"", ""},
      {"trailing ", ""},
  };
  for (const auto& [build, sha] : cases) {
    // Repeated Setup calls each rebuild the template, so only the build text decides Sha.
    checkin::Setup("agent", "1.0.0", build, nullptr, fake_);
    EXPECT_EQ(internal::Template().Sha, sha) << build;
  }
  const api_client::AgentStatus t = internal::Template();
  EXPECT_EQ(t.Pid, ::getpid());
  EXPECT_EQ(t.Version, "1.0.0");
  EXPECT_EQ(t.Started, core::ts::FromTime(kStart).Seconds());
  // Started and Ts come from the same instant in Setup, and the fake clock has not moved.
  EXPECT_EQ(t.Ts, t.Started);
}

TEST_F(CheckinTest, SendPostsTheTemplateWithEveryTask) {
  Api api;
  checkin::Setup("bw-mysql-metrics", "2.0.1", "build 0123abc", &api.Agents, fake_);
  // Tasks must be present even when no task has reported yet.
  Send(42);  // empty table: an empty list, not a missing one

  auto a = Start("a");
  auto b = Start("b");
  b->Warn("careful");
  a->Exit();
  // Advancing moves only the template's Ts; each entry keeps the time of its last update, which
  // was kStart.
  fake_.Advance(61s);
  Send(42);

  const auto calls = api.SentCheckIns();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_EQ(calls[0].host, 42u);
  EXPECT_EQ(calls[0].agent, "bw-mysql-metrics");
  ASSERT_TRUE(calls[0].status.Tasks.has_value());
  EXPECT_THAT(*calls[0].status.Tasks, IsEmpty());

  const api_client::AgentStatus& s = calls[1].status;
  EXPECT_EQ(s.Pid, ::getpid());
  EXPECT_EQ(s.Version, "2.0.1");
  EXPECT_EQ(s.Sha, "0123abc");
  EXPECT_EQ(s.Started, core::ts::FromTime(kStart).Seconds());
  EXPECT_EQ(s.Ts, core::ts::FromTime(kStart + 61s).Seconds());
  const uint32_t at = core::ts::FromTime(kStart).Seconds();
  ASSERT_TRUE(s.Tasks.has_value());
  // The matcher does not depend on the table's order.
  EXPECT_THAT(*s.Tasks, UnorderedElementsAre(api_client::AgentTaskStatus{"a", "ExitedOK", "", at},
                                             api_client::AgentTaskStatus{"b", "Warn", "careful", at}));
}

TEST_F(CheckinTest, SendLogsTheOutcomeAndNeverRetries) {
  Api api;
  checkin::Setup("agent", "1", "", &api.Agents, fake_);
  // A 200 reply logs "checkin OK" at Info, any other status logs a failure at Info, and an error
  // from the call logs at Warn.
  const std::vector<std::pair<Result<api_client::ApiResponse>, std::string>> cases = {
      {Api::Response(200, "200 OK"), "[INFO] " + pidPart() + "checkin OK\n"},
      {Api::Response(204, "204 No Content"),
       "[INFO] " + pidPart() + "checkin failed with http status 204 204 No Content\n"},
      {Fail("API answered 500"), "[WARN] " + pidPart() + "checkin failed: API answered 500\n"},
  };
  for (const auto& [reply, line] : cases) {
    api.SetReply(Api::kCheckIn, reply);
    Send(1);
    // Only the last line is checked, since each Send logs exactly one.
    EXPECT_EQ(sink_->Lines().back(), line);
  }
  // One recorded call per Send: a failure is not retried.
  EXPECT_THAT(api.SentCheckIns(), SizeIs(cases.size()));
}

TEST_F(CheckinTest, SendWithoutSetupWarnsInsteadOfCrashing) {
  // SetUp ran Setup with no agents service, so Send has nowhere to post and only warns.
  Send(1);
  EXPECT_THAT(sink_->Lines(), ElementsAre(EndsWith("checkin failed: no API client set up\n")));
}

TEST_F(CheckinTest, StartupAndShutdownEvents) {
  Api api;
  SendStartupEvent(api.Events, 77, "bw-mysql-metrics", "1.4.2");
  fake_.Advance(10s);
  // The shutdown hands the events call's result back to its caller.
  const Result<api_client::ApiResponse> sent = SendShutdownEvent(api.Events, 77, "interrupt received");
  EXPECT_TRUE(sent);
  // From here every event call fails, the startup event as well as the shutdown one.
  api.SetReply(Api::kCreateEvent, Fail("no route"));
  SendStartupEvent(api.Events, 77, "bw-mysql-metrics", "1.4.2");
  const Result<api_client::ApiResponse> failed = SendShutdownEvent(api.Events, 77, "again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no route");

  const auto events = api.SentEvents();
  // The fake records failed calls too, so both rounds appear.
  ASSERT_THAT(events, SizeIs(4));
  api_client::Event startup = events[0];
  // The UUID differs per event, so it is checked by pattern and cleared before the whole events
  // are compared.
  EXPECT_THAT(startup.UUID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(events[1].UUID, startup.UUID);
  startup.UUID.clear();
  api_client::Event want;
  want.Start = core::ts::FromTime(kStart).Seconds();
  want.Host = 77;
  want.Type = "Agent Startup";
  want.Group = "system";  // filled in by the events service
  want.Level = "info";
  want.Message = "bw-mysql-metrics starting version 1.4.2";
  EXPECT_EQ(startup, want);

  api_client::Event shutdown = events[1];
  shutdown.UUID.clear();
  want.Start = core::ts::FromTime(kStart + 10s).Seconds();
  want.Type = "Agent Shutdown";
  want.Message = "interrupt received";
  EXPECT_EQ(shutdown, want);

  const std::string info = "[INFO] " + pidPart();
  // The failed startup is logged at Info only, while the failed shutdown also logs its error text.
  EXPECT_THAT(sink_->Lines(), ElementsAre(info + "sent agent startup event to API\n", info + "sending shutdown event\n",
                                   info + "could not send agent startup event to API\n",
                                   info + "sending shutdown event\n",
                                   info + "could not send shutdown event: no route\n"));
}

// Drives SendLoop by hand over an unbuffered queue: a tick is handed over
// only to a loop waiting for it, and a tick from long ago (which the loop
// skips without reading the clock) tells the test the real one is done.
class SendLoopTest : public CheckinTest {
 protected:
  void SetUp() override {
    CheckinTest::SetUp();
    // Setup again with the fake API's agents service before the loop starts, so the loop's sends
    // reach it.
    checkin::Setup("agent", "1", "", &api_.Agents, fake_);
    loop_ = chan::Go("SendLoop", [this] { SendLoop(kHost, ticks_); });
  }
  void TearDown() override {
    ticks_.Close();
    loop_.Join();
    CheckinTest::TearDown();
  }

  // The clock is set first so Send stamps t; the second Send can only complete once the loop has
  // finished with t and waits again, so the check-in for t is done when Tick returns.
  void Tick(clock::TimePoint t) {
    fake_.Set(t);
    ASSERT_TRUE(ticks_.Send(t));
    ASSERT_TRUE(ticks_.Send(kLongAgo));
  }
  // The seconds (the template's ts) at which check-ins went out.
  std::vector<uint32_t> SentAt() const {
    std::vector<uint32_t> out;
    for (const auto& c : api_.SentCheckIns()) out.push_back(c.status.Ts);
    return out;
  }

  static constexpr uint64_t kHost = 0xabcdef0012345678;
  // One second after the clock's epoch lies before any scheduled time, so the loop always skips
  // it.
  static constexpr clock::TimePoint kLongAgo = clock::TimePoint(std::chrono::seconds(1));
  Api api_;
  // Capacity 0: each Send waits for the loop's Receive.
  core::polytick::TickQueue ticks_{0};
  chan::Task loop_;
};

TEST_F(SendLoopTest, SendsAtOnceThenOncePerMinuteAtTheHostsSecond) {
  const core::ts::Ts start = core::ts::FromTime(kStart);
  const uint32_t salt = static_cast<uint32_t>(kHost);
  // The expected schedule is computed with the same calls SendLoop makes, starting from the first
  // send at kStart.
  const core::ts::Ts second = start.Ceil(60).RandomlyWithin(60, salt);
  const core::ts::Ts third = second.Ceil(60).RandomlyWithin(60, salt);
  const core::ts::Ts fourth = third.Ceil(60).RandomlyWithin(60, salt);
  // The walk below assumes no scheduled second falls on a whole minute.
  ASSERT_NE(second.Seconds() % 60, 0u);
  ASSERT_NE(third.Seconds() % 60, 0u);

  // Ticks every second from kStart to fourth inclusive; only the first tick and each scheduled
  // second should send.
  for (clock::TimePoint t = kStart; t <= fourth.Time(); t += 1s) Tick(t);
  EXPECT_THAT(SentAt(), ElementsAre(start.Seconds(), second.Seconds(), third.Seconds(), fourth.Seconds()));
}

TEST_F(SendLoopTest, ACheckinOnAWholeMinuteSchedulesTheNextInsideThatMinute) {
  const core::ts::Ts minute = core::ts::FromTime(kStart).Ceil(60);
  const core::ts::Ts next = minute.RandomlyWithin(60, static_cast<uint32_t>(kHost));
  // last is at least one second past the minute, so the loop always gets a tick after the one that
  // sent.
  const clock::TimePoint last = std::max(next.Time(), minute.Time() + 1s);
  for (clock::TimePoint t = minute.Time(); t <= last + 5s; t += 1s) Tick(t);
  const auto sent = SentAt();
  ASSERT_THAT(sent, SizeIs(2));
  EXPECT_EQ(sent[0], minute.Seconds());
  // next lies in [minute, minute + 60); the first tick at or after it sends.
  EXPECT_EQ(sent[1], std::max(next.Seconds(), minute.Seconds() + 1));
}

TEST_F(SendLoopTest, LogsTheNextTimeAtDebugLevel) {
  log::SetLevel(log::LogLevel::kDebug);
  const core::ts::Ts next =
      core::ts::FromTime(kStart).Ceil(60).RandomlyWithin(60, static_cast<uint32_t>(kHost));
  Tick(kStart);
  char want[64];
  // The fake start is in hour zero and the next send falls within the following minute, so the
  // hour is written as 00 and only minutes and seconds come from next.
  std::snprintf(want, sizeof want, "\tCheckin done! Go again at 00:%02u:%02u\n", (next.Seconds() / 60) % 60,
                next.Seconds() % 60);
  // The Info line from Send comes first, then the Debug line with the next time.
  EXPECT_THAT(sink_->Lines(), ElementsAre(HasSubstr("checkin OK"), EndsWith(want)));
}

}  // namespace
}  // namespace bw::checkin
