/*
 * Runs the chooser against real sockets but a fake clock, so retries and the budget are counted in
 * clock steps instead of waited out; log lines are captured as text at info level, and the fatal
 * exit comes back as an ExitCalled carrying its status.
 */
#include "core/aggregator/choose.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/task.h"
#include "clock/clock.h"
#include "log/logtest/logtest.h"

namespace {

using namespace std::chrono_literals;
using bw::clock::FakeClock;
using bw::core::aggregator::kDefaultAddresses;
using bw::core::aggregator::SendToFirstUsable;
using bw::core::aggregator::ExitQueue;
using bw::core::aggregator::SampleQueue;
using bw::log::logtest::CaptureSink;
using bw::log::logtest::ExitCalled;
using bw::log::logtest::ExitScope;
using bw::log::logtest::SinkScope;
using bw::log::logtest::TextOnly;
using ::testing::ElementsAre;

class ChooserTest : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>(TextOnly);
  SinkScope logs_{sink_, bw::log::LogLevel::kInfo};
  ExitScope exits_scope_;
  FakeClock fake_;
  SampleQueue samples_{10};
  ExitQueue exits_{1};
};

TEST_F(ChooserTest, TheDefaultListSkipsTheLocalSocketAndUsesLoopbackUdp) {
  samples_.Close();  // the sender returns at once
  std::vector<std::string> list(std::begin(kDefaultAddresses), std::end(kDefaultAddresses));
  SendToFirstUsable(list, false, "bw-mysql-metrics", samples_, &exits_, {.clock = &fake_});
  EXPECT_THAT(sink_->Lines(),
              ElementsAre("Ignoring aggregator URI /var/run/brindlewick/bw-aggregator/ipc.tyx: "
                          "socket type not supported by OS",
                          "Using aggregator URI 127.0.0.1:8034"));
  EXPECT_EQ(exits_.TryReceive(), 1);
  EXPECT_EQ(fake_.Now(), FakeClock::kDefaultStart);  // no retry was needed
}

TEST_F(ChooserTest, RetriesEvery300msWithinOne4sBudgetThenEndsTheProcess) {
  int status = -1;
  bw::chan::Signal done;
  bw::chan::Task t = bw::chan::Go("chooser", [&] {
    try {
      SendToFirstUsable({"127.0.0.1:notaport", "/tmp/x.sock", "127.0.0.1:bad"}, true, "a", samples_, &exits_,
                       {.clock = &fake_});
    } catch (const ExitCalled& e) {
      // The status the fatal exit would have ended the process with.
      status = e.status;
    }
    done.Fire();
  });
  // Attempts at 0, 0.3, ..., 3.9 s fail and sleep; the one at 4.2 s gives up.
  for (int i = 0; i < 14; ++i) {
    // Waiting for the sleeper before each Advance keeps a step from landing before the chooser
    // sleeps; 14 steps of 300 ms take the clock to 4.2 s, the first attempt at which the budget is
    // spent.
    fake_.WaitForSleepers(1);
    fake_.Advance(300ms);
  }
  ASSERT_TRUE(done.WaitFor(30s)) << "still retrying";
  t.Join();
  EXPECT_EQ(status, 1);
  // All fourteen sleeps fell on the first address; the skipped local socket and the single last
  // attempt cost no clock time.
  EXPECT_EQ(fake_.Now() - FakeClock::kDefaultStart, 4200ms);
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Ignoring aggregator URI 127.0.0.1:notaport: "));
  EXPECT_EQ(lines[1], "Ignoring aggregator URI /tmp/x.sock: socket type not supported by OS");
  // Past the budget the last address gets one attempt only.
  EXPECT_THAT(lines[2], ::testing::StartsWith("Ignoring aggregator URI 127.0.0.1:bad: "));
  EXPECT_EQ(lines[3], "No valid aggregator URIs");
}

TEST_F(ChooserTest, AStopWhileRetryingEndsWithTheExitToken) {
  bw::chan::Signal stop;
  bw::chan::Task t = bw::chan::Go("chooser", [&] {
    SendToFirstUsable({"127.0.0.1:notaport"}, true, "a", samples_, &exits_, {.clock = &fake_, .stop = &stop});
  });
  // The stop fires while the chooser sleeps between attempts, so SleepFor returns false before any
  // sender runs.
  fake_.WaitForSleepers(1);
  stop.Fire();
  t.Join();
  EXPECT_EQ(exits_.TryReceive(), 1);
  // Nothing is logged: the address was neither chosen nor given up on.
  EXPECT_TRUE(sink_->Lines().empty());
}

}  // namespace
