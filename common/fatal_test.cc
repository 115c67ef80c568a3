/*
 * Tests the fatal-exit helpers and the exit watchdog, with the process never really ending. The
 * ExitScope sends every exit to recordingExit, which records the status and throws ExitCalled, so
 * a fatal call unwinds back into the test. The fixture installs the watchdog on a FakeClock, so
 * its delay passes only when a test advances clock_. A normal fatal call therefore records two
 * exits: the caller's own, then the watchdog's. CaptureSink keeps the logged lines without their
 * time and can hold writers at a gate to imitate a stuck log.
 */
#include "common/fatal.h"

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chan/signal.h"
#include "common/catch_panic.h"
#include "log/log.h"
#include "log/logtest/logtest.h"

namespace bw::common {
namespace {

using namespace std::chrono_literals;

using log::logtest::ExitCalled;

// Every exit of the process is recorded here instead of happening.
std::mutex exitMu;
std::condition_variable exitCv;
std::vector<int> exits;  // guarded by exitMu

[[noreturn]] void recordingExit(int status) {
  {
    // Notified under the lock: a watchdog thread is detached, so the waiter
    // must see all it did here before the test (or the process) moves on.
    std::lock_guard lock(exitMu);
    exits.push_back(status);
    exitCv.notify_all();
  }
  // Throwing keeps the [[noreturn]] promise: control leaves through ExitCalled, which the tests
  // catch with EXPECT_THROW.
  throw ExitCalled{status};
}

// The predicate form also returns at once when the exits were recorded before the wait began, and
// it is not fooled by spurious wakeups.
void waitForExits(std::size_t n) {
  std::unique_lock lock(exitMu);
  exitCv.wait(lock, [n] { return exits.size() >= n; });
}

// Empties the record, so each check sees only the exits since the previous take.
std::vector<int> takeExits() {
  std::lock_guard lock(exitMu);
  return std::exchange(exits, {});
}

// Write fires Entered before it waits on the gate, so a test can tell that a writer is inside
// Write while that writer is still held.
class CaptureSink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    entered_.Fire();
    if (gate_ != nullptr) gate_->Wait();
    std::lock_guard lock(mu_);
    lines_.push_back(log::logtest::WithoutTime(line));
    return Ok();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Writes wait for gate (set before any write).
  void Block(chan::Signal* gate) { gate_ = gate; }
  const chan::Signal& Entered() const { return entered_; }

 private:
  // Read without mu_, which is why Block must come before any thread writes.
  chan::Signal* gate_ = nullptr;
  chan::Signal entered_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FatalTest : public ::testing::Test {
 protected:
  // The watchdog is installed with the fake clock here and the saved one is restored in TearDown;
  // takeExits drops any statuses left over from earlier.
  void SetUp() override {
    saved_watchdog_ = SetExitWatchdog({kExitWatchdogDelay, &clock_});
    takeExits();
  }
  void TearDown() override { SetExitWatchdog(saved_watchdog_); }

  // Runs an exit on this thread, then lets its watchdog run out so that no
  // watchdog outlives the test. Returns the statuses asked for: the
  // caller's, then the watchdog's.
  std::vector<int> RunExit(const std::function<void()>& f) {
    EXPECT_THROW(f(), ExitCalled);
    // Waits until the watchdog sleeps on the fake clock, so the advance lands on a sleep already
    // in progress.
    clock_.WaitForSleepers(1);
    clock_.Advance(kExitWatchdogDelay);
    // Two exits: the caller's, already thrown above, and the watchdog's, fired by the advance.
    waitForExits(2);
    return takeExits();
  }

  // The expected line without its time: level tag, process id, then the message.
  static std::string Fatal(const std::string& msg) {
    return "[FATAL] pid[" + std::to_string(::getpid()) + "] " + msg;
  }

  // sink_ is declared first because members are built in declaration order and logs_ is built from
  // it.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::logtest::SinkScope logs_{sink_};
  log::logtest::ExitScope exits_{recordingExit};
  ExitWatchdog saved_watchdog_{};
  clock::FakeClock clock_;
};

TEST_F(FatalTest, WritesTheFatalLineAndExitsWithTheStatus) {
  struct Case {
    const char* name;
    log::LogLevel level;
    std::function<void()> exit;
    int status;
    std::vector<std::string> lines;
  };
  // The kWarn case shows the fatal line is still written above INFO; the kDisabled case writes
  // nothing but still exits.
  const std::vector<Case> cases = {
      {"Fatalln joins operands with blanks", log::LogLevel::kInfo, [] { Fatalln(3, "api-token", "missing"); }, 3,
       {Fatal("api-token missing\n")}},
      {"the process id also below INFO", log::LogLevel::kWarn, [] { Fatalln(4, "bad proxy:", Error("refused")); },
       4, {Fatal("bad proxy: refused\n")}},
      {"Fatalf adds no line end of its own", log::LogLevel::kInfo,
       [] { Fatalf(2, "invalid custom DSN attr [%s]", "a b"); }, 2, {Fatal("invalid custom DSN attr [a b]\n")}},
      {"nothing written at DISABLED", log::LogLevel::kDisabled, [] { Fatalln(3, "api-token", "missing"); }, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::SetLevel(c.level);
    EXPECT_EQ(RunExit(c.exit), (std::vector<int>{c.status, c.status}));
    EXPECT_EQ(sink_->Take(), c.lines);
  }
}

TEST_F(FatalTest, SourceLocationIsTheCaller) {
  log::SetLevel(log::LogLevel::kSource);
  // The call on the next line; at kSource the line starts with the caller's file and line.
  const int line = __LINE__ + 1;
  RunExit([] { Fatalln(31, "database server restart/failover detected; exiting"); });
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"fatal_test.cc:" + std::to_string(line) + ": " +
                                                    Fatal("database server restart/failover detected; exiting\n")});
}

TEST_F(FatalTest, WatchdogExitsWhileWritingBlocks) {
  chan::Signal gate;
  sink_->Block(&gate);
  std::thread writer([] { EXPECT_THROW(Fatalln(3, "stuck"), ExitCalled); });

  sink_->Entered().Wait();
  clock_.WaitForSleepers(1);
  // One nanosecond short of the delay must fire nothing; the extra nanosecond below must fire the
  // watchdog.
  clock_.Advance(kExitWatchdogDelay - 1ns);
  EXPECT_TRUE(takeExits().empty());
  clock_.Advance(1ns);
  waitForExits(1);
  EXPECT_EQ(takeExits(), std::vector<int>{3}) << "the watchdog's exit, the writer still blocked";

  // Opening the gate lets the writer finish its line and make its own exit, the second status 3.
  gate.Fire();
  writer.join();
  EXPECT_EQ(takeExits(), std::vector<int>{3});
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{Fatal("stuck\n")});
}

TEST_F(FatalTest, WatchdogDelayIsConfigurable) {
  SetExitWatchdog({10ms, &clock_});
  EXPECT_THROW(Fatalln(5, "x"), ExitCalled);
  clock_.WaitForSleepers(1);
  clock_.Advance(10ms);
  waitForExits(2);
  EXPECT_EQ(takeExits(), (std::vector<int>{5, 5}));
}

// CatchPanic outside a catch block does nothing; inside one it logs a PANIC line with the
// exception's text and a stack, then exits with 125.
TEST_F(FatalTest, CatchPanicEndsWith125) {
  CatchPanic();  // no failure: nothing happens
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_TRUE(takeExits().empty());

  EXPECT_EQ(RunExit([] {
              try {
                throw std::runtime_error("boom");
              } catch (...) {
                CatchPanic();
              }
            }),
            (std::vector<int>{125, 125}));
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 is a prefix test; the stack text varies, so only the start is compared.
  EXPECT_EQ(lines[0].rfind(Fatal("PANIC: boom stack of thread "), 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].back(), '\n');
}

}  // namespace
}  // namespace bw::common
