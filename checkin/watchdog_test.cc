// The watchdog and reports from several tasks at once.

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/task.h"
#include "checkin/checkin.h"
#include "checkin/checkin_internal.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::checkin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetForTesting();
    checkin::Setup("", "", "", nullptr, fake_);
  }
  void TearDown() override {
    internal::ResetForTesting();
  }

  // Moves the fake time to start + at and waits until the watchdog, woken on
  // the way, has looked and gone back to sleep.
  void At(std::chrono::seconds at) {
    fake_.Set(clock::FakeClock::kDefaultStart + at);
    fake_.WaitForSleepers(1);
  }

  clock::FakeClock fake_;
  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_};
};

TEST_F(WatchdogTest, ASilentTaskTimesOutOncePerSilenceAndIsWarnedAboutEveryMinute) {
  auto st = StartWithTimeout("slow", 20s);
  std::mutex heard_mu;
  std::vector<std::string> heard;
  st->Subscribe([&](const std::string& s) {
    std::lock_guard lock(heard_mu);
    heard.push_back(s);
  });
  auto heardNow = [&] {
    std::lock_guard lock(heard_mu);
    return heard;
  };
  const std::string warning = "[WARN] pid[" + std::to_string(::getpid()) + "] checkin timeout for slow\n";
  auto warnings = [&] { return sink_->LinesWith(warning).size(); };
  fake_.WaitForSleepers(1);

  At(19s);
  EXPECT_EQ(st->Get(), "Started");
  At(20s);
  EXPECT_EQ(st->Get(), "Timeout");
  EXPECT_EQ(warnings(), 1u);
  At(60s);  // checked at 40 s and 60 s: still silent, the warning waits its minute
  EXPECT_EQ(warnings(), 1u);
  At(80s);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_THAT(heardNow(), ElementsAre("Timeout"));

  fake_.Set(clock::FakeClock::kDefaultStart + 85s);
  st->Ok();
  At(104s);  // checked at 100 s, 15 s after the report
  EXPECT_EQ(st->Get(), "OK");
  At(105s);  // a new silence: marked again, the warning still waits for its minute
  EXPECT_EQ(st->Get(), "Timeout");
  EXPECT_EQ(warnings(), 2u);
  At(145s);  // checked at 125 s (45 s after the last warning) and 145 s (65 s)
  EXPECT_EQ(warnings(), 3u);
  EXPECT_THAT(heardNow(), ElementsAre("Timeout", "OK", "Timeout"));

  st->Exit();
  EXPECT_EQ(st->Get(), "Exited");
  st.reset();  // joins the watchdog, which the exit has woken
  EXPECT_EQ(fake_.Sleepers(), 0u);
}

TEST_F(WatchdogTest, StartHandlesNeverTimeOut) {
  auto st = Start("patient");
  EXPECT_EQ(fake_.Sleepers(), 0u);
  fake_.Advance(24h);
  EXPECT_EQ(st->Get(), "Started");
}

TEST_F(WatchdogTest, DroppingAHandleStopsItsWatchdog) {
  auto st = StartWithTimeout("dropped", 1s);
  fake_.WaitForSleepers(1);
  st.reset();
  EXPECT_EQ(fake_.Sleepers(), 0u);
}

// Tasks reporting through their handles, a shared handle with a watchdog,
// direct updates and check-ins, all at once; ThreadSanitizer checks the
// locking (including the order handle lock, then table lock).
TEST_F(WatchdogTest, ReportsFromManyTasksAtOnce) {
  ::bw::testing::FakeServices api;
  checkin::Setup("agent", "1", "", &api.Agents, fake_);
  auto shared = StartWithTimeout("shared", 1s);
  shared->Subscribe([](const std::string& s) { Update("mirror", s, ""); });

  constexpr int kRounds = 300;
  std::vector<chan::Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(chan::Go("reporter", [i, &shared] {
      auto own = Start("task" + std::to_string(i));
      WithExit(*own, [&] {
        for (int n = 0; n < kRounds; ++n) {
          own->CondOk(n % 3 != 0);
          if (n % 2 == 0) shared->Warn("w"); else shared->Ok();
          Update("direct" + std::to_string(i), "OK", "");
        }
      });
    }));
  }
  tasks.push_back(chan::Go("sender", [] {
    for (int n = 0; n < kRounds; ++n) Send(1);
  }));
  tasks.push_back(chan::Go("clock", [this] {
    for (int n = 0; n < kRounds; ++n) fake_.Advance(500ms);
  }));
  for (chan::Task& t : tasks) t.Join();
  shared->Exit();

  const auto table = internal::Table();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table.at("task" + std::to_string(i)).Status, "ExitedOK");
  EXPECT_EQ(table.at("shared").Status, table.at("mirror").Status);
  std::size_t tasks_seen = 0;
  for (const auto& c : api.SentCheckIns()) tasks_seen += c.status.Tasks ? c.status.Tasks->size() : 0;
  EXPECT_GT(tasks_seen, 0u);
}

}  // namespace
}  // namespace bw::checkin
