/*
 * Checks the text forms of Signal, the process-wide functions before any handler has made the
 * interrupt queue, and Router on a FakeClock whose watchdog action puts each message into fired_
 * instead of ending the process. The Router tests cover the one-slot interrupt queue, the refusal
 * of a second MakeQueue, how later fatal messages append to the first without a second watchdog or
 * interrupt, and how destroying a Router stops a watchdog that is still waiting.
 */
#include "core/signals/signals.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/queue.h"
#include "clock/clock.h"
#include "core/signals/signals_internal.h"

namespace bw::core::signals {
namespace {

using namespace std::chrono_literals;
using internal::Router;

TEST(SignalTest, TextForms) {
  struct Case {
    int number;
    std::string text;
  } cases[] = {
      {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"},
      {SIGPIPE, "broken pipe"}, {99, "signal 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(Signal{c.number}.String(), c.text) << c.number;
  EXPECT_EQ(Interrupt(), Signal{SIGINT});
  EXPECT_EQ(Terminated(), Signal{SIGTERM});
}

// Nothing in this test program starts the signal task.
TEST(ProcessSignalsTest, SelfInterruptBeforeHandlingIsRefused) {
  EXPECT_FALSE(HandlingStarted().Fired());
  EXPECT_FALSE(SelfInterrupt());
  EXPECT_EQ(GetFatalExitMsg(), "");
}

class RouterTest : public ::testing::Test {
 protected:
  clock::FakeClock clock_;
  chan::Queue<std::string> fired_{10};  // messages the watchdog fired with
  // Declared after clock_ and fired_, so it is destroyed first and its watchdog is stopped and
  // joined while the clock and the queue still exist.
  Router router_{clock_, [this](const std::string& m) { fired_.TrySend(m); }};
};

TEST_F(RouterTest, SelfInterruptNeedsTheQueueAndRoomInIt) {
  EXPECT_FALSE(router_.SelfInterrupt());
  EXPECT_FALSE(router_.QueueMade().Fired());

  chan::Queue<Signal>& queue = router_.MakeQueue();
  EXPECT_TRUE(router_.QueueMade().Fired());
  // The shutdown handler is busy with a first interrupt: one more is
  // accepted, the next refused.
  EXPECT_TRUE(router_.SelfInterrupt());
  // The queue holds one signal (kInterruptQueueCapacity), so the first SelfInterrupt already
  // filled it.
  EXPECT_FALSE(router_.SelfInterrupt());
  EXPECT_EQ(queue.TryReceive(), Interrupt());
  EXPECT_EQ(queue.TryReceive(), std::nullopt);

  // A cause travels with the interrupt to the shutdown handler.
  EXPECT_TRUE(router_.SelfInterrupt("slow log read to its end"));
  EXPECT_EQ(queue.TryReceive(), (Signal{SIGINT, "slow log read to its end"}));
}

TEST_F(RouterTest, SecondHandlerIsAFailure) {
  router_.MakeQueue();
  try {
    router_.MakeQueue();
    FAIL() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "HandleStandardSignals called twice");
  }
}

TEST_F(RouterTest, FatalMessagesShareOneWatchdogAndOneInterrupt) {
  chan::Queue<Signal>& queue = router_.MakeQueue();
  router_.LogFatalln(60s, false, "Slow log variables not properly configured");
  EXPECT_EQ(queue.TryReceive(), Interrupt());
  router_.LogFatalln(1s, false, "second");
  EXPECT_EQ(queue.TryReceive(), std::nullopt);
  EXPECT_EQ(router_.GetFatalExitMsg(), "Slow log variables not properly configured;\nsecond");

  // Waits until the watchdog sleeps on the fake clock, so the Advance calls below count against
  // its 60 s timeout instead of racing its start.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(clock_.Sleepers(), 1u);
  clock_.Advance(60s - 1ns);  // the later, shorter time-out does not count
  EXPECT_EQ(clock_.Sleepers(), 1u);
  EXPECT_EQ(fired_.Size(), 0u);

  router_.LogFatalln(1s, false, "third");  // still before the time-out
  clock_.Advance(1ns);
  // The watchdog reads the message only when it fires, so "third", appended after it started, is
  // included.
  EXPECT_EQ(fired_.Receive(), "Slow log variables not properly configured;\nsecond;\nthird");
  EXPECT_EQ(fired_.TryReceive(), std::nullopt);
}

TEST_F(RouterTest, FatalMessageBeforeTheQueueInterruptsOnceItIsMade) {
  router_.LogFatalln(5s, false, "early");
  chan::Queue<Signal>& queue = router_.MakeQueue();
  EXPECT_EQ(queue.TryReceive(), Interrupt());  // the shutdown starts ...
  EXPECT_EQ(queue.TryReceive(), std::nullopt);
  clock_.WaitForSleepers(1);
  clock_.Advance(5s);
  EXPECT_EQ(fired_.Receive(), "early");  // ... and the watchdog still bounds it
}

TEST_F(RouterTest, AnEmptyFirstMessageStillCounts) {
  chan::Queue<Signal>& queue = router_.MakeQueue();
  // A first report is recognised by fatal_recorded_, not by the message text, so an empty first
  // message still takes the single interrupt and the next one is appended after ";\n".
  router_.LogFatalln(5s, false, "");
  router_.LogFatalln(5s, false, "b");
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(router_.GetFatalExitMsg(), ";\nb");
}

TEST_F(RouterTest, DestroyingStopsAPendingWatchdog) {
  auto other = std::make_unique<Router>(clock_, [this](const std::string& m) { fired_.TrySend(m); });
  other->LogFatalln(5s, false, "never");
  clock_.WaitForSleepers(1);
  other.reset();
  // Zero sleepers shows the destructor has woken the watchdog through its stop signal and joined
  // it.
  EXPECT_EQ(clock_.Sleepers(), 0u);
  clock_.Advance(10s);
  EXPECT_EQ(fired_.Size(), 0u);
}

}  // namespace
}  // namespace bw::core::signals
