/*
 * Tests the shutdown pieces on a fake clock. A fixture builds a Setup whose event sender and
 * cleanup hook act out a chosen behaviour: answer, refuse, throw or hang. They record what they
 * were given in shared queues. Each test then runs RunShutdown or Shutdown and checks the marks,
 * the exit line, the exit status and how much fake time passed. Hanging tasks park on the shared
 * release_ signal, which each test or TearDown fires before abandoned tasks are joined.
 */
#include "signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/queue.h"
#include "chan/signal.h"
#include "chan/task.h"
#include "clock/clock.h"
#include "log/log.h"
#include "log/logtest/logtest.h"
#include "signals/signals_internal.h"

namespace bw::signals {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How the fake event sender behaves: return one of three results, throw, or block until release_
// fires.
enum class Send { kSent, kFailed, kTimedOut, kThrows, kHangs };
// How the fake hook behaves. kHangs sets two stages before it blocks and kHangsWithoutStage blocks
// with none set, so their time-out marks end in "handleSamples" and "<nil>".
enum class Hook { kNone, kClean, kDirty, kThrows, kHangs, kHangsWithoutStage };

class ShutdownTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release_->Fire();  // let abandoned tasks end before they are joined
  }

  // Everything the sender and hook touch is shared, so nothing dangles
  // whichever of them is still running when a test ends.
  internal::Setup MakeSetup(Send send, Hook hook) {
    internal::Setup setup;
    setup.programName = "bw-mysql-metrics";
    setup.version = "1.2.3";
    // Every call records its message first, so a test can check the exact event text even when the
    // sender then throws or hangs.
    setup.sendEvent = [send, messages = messages_, release = release_](const std::string& m) {
      messages->TrySend(m);
      switch (send) {
        case Send::kSent: return EventResult::kSent;
        case Send::kFailed: return EventResult::kFailed;
        case Send::kTimedOut: return EventResult::kTimedOut;
        case Send::kThrows: throw std::runtime_error("no route to host");
        // A released hanging sender leaves the switch and reports kSent below.
        case Send::kHangs: release->Wait(); break;
      }
      return EventResult::kSent;
    };
    // With kNone, setup.hook stays empty and the expected extra mark is the empty string.
    if (hook == Hook::kNone) return setup;
    setup.hook = [hook, signals = signals_, inStage = in_stage_, release = release_](Signal s,
                                                                                     CleanupState& state) {
      signals->TrySend(s);
      switch (hook) {
        // kClean and kDirty return here and never reach the Fire and Wait below. kThrows leaves by
        // its exception.
        case Hook::kClean: state.Set("exitedConnectToDB"); return true;
        case Hook::kDirty: return false;
        case Hook::kThrows: throw std::runtime_error("boom");
        case Hook::kHangs:
          state.Set("sendToAggrExited");
          state.Set("handleSamples");
          break;
        case Hook::kHangsWithoutStage:
        case Hook::kNone: break;
      }
      // Only the two hanging kinds reach this point. in_stage_ tells the test the hook is parked,
      // after any stages are set.
      inStage->Fire();
      release->Wait();
      return true;
    };
    return setup;
  }

  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
  log::logtest::ExitScope exits_;
  clock::FakeClock clock_;
  std::shared_ptr<chan::Queue<std::string>> messages_ = std::make_shared<chan::Queue<std::string>>(4);
  std::shared_ptr<chan::Queue<Signal>> signals_ = std::make_shared<chan::Queue<Signal>>(4);
  // The limit test replaces in_stage_ and release_ for each case. MakeSetup copies the current
  // pointers, so it must run after the replacement.
  std::shared_ptr<chan::Signal> in_stage_ = std::make_shared<chan::Signal>();
  std::shared_ptr<chan::Signal> release_ = std::make_shared<chan::Signal>();
};

// How the sender and the hook behave, and the marks the shutdown must write.
struct MarkCase {
  Send send;
  Hook hook;
  std::string event;
  std::string extra;
};

// No task hangs here, so RunShutdown returns without the fake clock moving.
TEST_F(ShutdownTest, MarksTellHowBothTasksEnded) {
  const MarkCase cases[] = {
      {Send::kSent, Hook::kClean, "[event:sent]", "[extra:clean]"},
      {Send::kSent, Hook::kDirty, "[event:sent]", "[extra:dirty]"},
      {Send::kSent, Hook::kThrows, "[event:sent]", "[extra:panic]"},
      {Send::kSent, Hook::kNone, "[event:sent]", ""},
      // A refusal is an answer: the event task ended, and its own line
      // tells of the failure; only a time-out reads as one.
      {Send::kFailed, Hook::kClean, "[event:sent]", "[extra:clean]"},
      {Send::kThrows, Hook::kClean, "[event:timeout]", "[extra:clean]"},
      {Send::kTimedOut, Hook::kClean, "[event:timeout]", "[extra:clean]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.extra);
    internal::Outcome out = internal::RunShutdown(core::signals::Interrupt(), MakeSetup(c.send, c.hook), clock_);
    EXPECT_EQ(out.eventMark, c.event);
    EXPECT_EQ(out.extraMark, c.extra);
    // The signal is named in parentheses because no cause was set.
    EXPECT_EQ(messages_->TryReceive(), "bw-mysql-metrics 1.2.3 stopped: signal received (interrupt)");
    // Without a hook nothing is sent to signals_, so there is nothing to receive.
    if (c.hook != Hook::kNone) {
      EXPECT_EQ(signals_->TryReceive(), core::signals::Interrupt());
    }
  }
  EXPECT_EQ(clock_.Now(), clock::FakeClock::kDefaultStart);  // no time had to pass
}

TEST_F(ShutdownTest, AFailingHookIsLoggedAtDebugLevel) {
  // The hook's exception is reported at debug level, so the level is lowered for the line to be
  // captured. It is the only line written.
  log::SetLevel(log::LogLevel::kDebug);
  internal::RunShutdown(core::signals::Interrupt(), MakeSetup(Send::kSent, Hook::kThrows), clock_);
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG] pid[" + std::to_string(::getpid()) + "] PANIC: boom\n"));
  // The call stack follows, one frame a line.
  EXPECT_GE(std::count(lines[0].begin(), lines[0].end(), '\n'), 3);
}

// A task still running at the limit reads as a time-out. The hook's mark then carries the last
// stage it set, or "<nil>" when it set none.
TEST_F(ShutdownTest, TheLimitHoldsWhateverTheTasksDo) {
  const MarkCase cases[] = {
      {Send::kHangs, Hook::kHangs, "[event:timeout]", "[extra:timeout:handleSamples]"},
      {Send::kSent, Hook::kHangsWithoutStage, "[event:sent]", "[extra:timeout:<nil>]"},
      {Send::kHangs, Hook::kClean, "[event:timeout]", "[extra:clean]"},
      {Send::kHangs, Hook::kNone, "[event:timeout]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.extra);
    // These are fresh for each case, because the previous case fired release_ and a fired signal
    // would let the new hanging tasks straight through.
    in_stage_ = std::make_shared<chan::Signal>();
    release_ = std::make_shared<chan::Signal>();
    const clock::TimePoint start = clock_.Now();
    chan::Queue<internal::Outcome> done(1);
    auto ended = std::make_shared<chan::Queue<int>>(2);
    internal::Setup setup = MakeSetup(c.send, c.hook);
    setup.onTaskEnd = [ended] { ended->TrySend(1); };
    // The shutdown runs on its own task because RunShutdown sleeps on the fake clock until the
    // test advances it. setup is captured by copy.
    chan::Task shutdown = chan::Go("shutdown", [&, setup] {
      done.Send(internal::RunShutdown(core::signals::Interrupt(), setup, clock_));
    });
    // Every task has either ended or is parked where the case wants it.
    const int quick = (c.send != Send::kHangs) + (c.hook == Hook::kClean);
    for (int i = 0; i < quick; ++i) ended->Receive();
    if (c.hook == Hook::kHangs || c.hook == Hook::kHangsWithoutStage) in_stage_->Wait();
    // A hanging sender records its message before it blocks, so receiving it shows the sender has
    // been called.
    if (c.send == Send::kHangs) messages_->Receive();
    // The shutdown itself must be asleep on the clock before time moves.
    clock_.WaitForSleepers(1);

    clock_.Advance(kShutdownLimit - 1ns);
    // Still waiting (the shutdown may be between two waits when a task that
    // ended woke it, hence a wait rather than a count).
    clock_.WaitForSleepers(1);
    EXPECT_EQ(done.Size(), 0u);

    // The last nanosecond reaches the limit exactly, which the elapsed-time check below confirms.
    clock_.Advance(1ns);
    std::optional<internal::Outcome> out = done.Receive();
    ASSERT_TRUE(out);
    EXPECT_EQ(clock_.Now() - start, kShutdownLimit);
    EXPECT_EQ(out->eventMark, c.event);
    EXPECT_EQ(out->extraMark, c.extra);

    // out holds the abandoned tasks, and dropping it at the end of the loop body joins them. So
    // they are released first.
    release_->Fire();
    shutdown.Join();
    // Empty both queues so the next case reads only its own entries.
    while (messages_->TryReceive()) {
    }
    while (signals_->TryReceive()) {
    }
  }
}

// The console interrupt the agent sends itself, for a cause.
Signal selfInterrupt(std::string cause) {
  // Same signal as a real interrupt, but with cause set. The event then gives the cause instead of
  // "signal received".
  Signal s = core::signals::Interrupt();
  s.cause = std::move(cause);
  return s;
}

TEST_F(ShutdownTest, ExitLineEventAndStatus) {
  const std::string pid = "pid[" + std::to_string(::getpid()) + "] ";
  struct Case {
    Signal signal;
    std::string fatal;
    int status;
    std::string line;  // after the date and time
    std::string event;
  } cases[] = {
      {core::signals::Interrupt(), "", 0,
       "[INFO] " + pid + "bw-mysql-metrics version 1.2.3 exiting on interrupt [event:sent] [extra:clean]\n",
       "bw-mysql-metrics 1.2.3 stopped: signal received (interrupt)"},
      {core::signals::Terminated(), "", 0,
       "[INFO] " + pid + "bw-mysql-metrics version 1.2.3 exiting on terminated [event:sent] [extra:clean]\n",
       "bw-mysql-metrics 1.2.3 stopped: signal received (terminated)"},
      // No signal came: the agent ended itself and says why.
      {selfInterrupt("slow log read to its end"), "", 0,
       "[INFO] " + pid +
           "bw-mysql-metrics version 1.2.3 exiting on slow log read to its end [event:sent] [extra:clean]\n",
       "bw-mysql-metrics 1.2.3 stopped: slow log read to its end"},
      {core::signals::Interrupt(), "Slow log variables not properly configured;\nsecond", 1,
       "[FATAL] " + pid +
           "Slow log variables not properly configured;\nsecond;\n"
           "bw-mysql-metrics version 1.2.3 exiting on FATAL [event:sent] [extra:clean]\n",
       "bw-mysql-metrics 1.2.3 stopped: signal received (interrupt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t before = sink_->Lines().size();
    // ExitStatusOf runs Shutdown, which never returns, and yields the status it exited with. Each
    // case must add exactly one log line.
    const int status = log::logtest::ExitStatusOf(
        [&] { internal::Shutdown(c.signal, MakeSetup(Send::kSent, Hook::kClean), clock_, [&] { return c.fatal; }); });
    EXPECT_EQ(status, c.status);
    const auto lines = sink_->Lines();
    ASSERT_EQ(lines.size(), before + 1);
    ASSERT_GE(lines.back().size(), 20u);
    EXPECT_EQ(lines.back().substr(20), c.line);  // "YYYY/MM/DD hh:mm:ss " first
    EXPECT_EQ(messages_->TryReceive(), c.event);
    EXPECT_EQ(signals_->TryReceive(), c.signal);  // the hook sees the cause too
  }
}

// A state never set prints "<nil>", while a stage explicitly set to "" prints as empty, so the two
// stay distinguishable.
TEST(CleanupStateTest, TextForm) {
  CleanupState state;
  EXPECT_EQ(state.String(), "<nil>");
  state.Set("");
  EXPECT_EQ(state.String(), "");
  state.Set("connectionSevered");
  EXPECT_EQ(state.String(), "connectionSevered");
}

}  // namespace
}  // namespace bw::signals
