/*
 * Tests for Tasks, which runs named bodies concurrently, each with a TaskContext that gives its
 * name, its clock, its stop signal and an optional check-in handle. Each test starts bodies with
 * Go or GoRobust, usually blocks them on ctx.Stop(), and then drives Stop, RequestStopAll, StopAll
 * or AwaitEnd. It checks the order in which bodies end, which names stay registered, and the
 * status each task leaves in the process-wide check-in table. The fixture empties that table
 * around every test and captures log lines so warnings can be matched by text.
 */
#include "metricagent/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "chan/queue.h"
#include "checkin/checkin_internal.h"
#include "clock/clock.h"
#include "log/logtest/logtest.h"

namespace bw::metricagent {
namespace {

using namespace std::chrono_literals;

class TasksTest : public ::testing::Test {
 protected:
  // Check-in entries are process-wide, so clearing them before and after each test keeps a status
  // left by one test from satisfying another's expectation.
  void SetUp() override { checkin::internal::ResetForTesting(); }
  void TearDown() override { checkin::internal::ResetForTesting(); }

  std::string status(const std::string& name) {
    auto table = checkin::internal::Table();
    auto it = table.find(name);
    return it == table.end() ? std::string("<none>") : it->second.Status;
  }

  // The sink and its scope capture every line from debug level up for the whole test, so sink_ can
  // be searched after the tasks have ended.
  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
  // Every Tasks here gets this clock, and the first test checks that the body sees this very
  // object; nothing advances it, so only a stop ends a sleep on it.
  clock::FakeClock clock_;
};

// Blocks the body until the task is stopped.
void untilStopped(const TaskContext& ctx) { ctx.Stop().Wait(); }

TEST_F(TasksTest, BodyGetsItsNameClockAndStop) {
  Tasks tasks(clock_);
  // seen_name and seen_clock are written on the task's thread and read here, so both sides take
  // mu.
  std::mutex mu;
  std::string seen_name;
  const clock::Clock* seen_clock = nullptr;
  chan::Signal started;
  ASSERT_TRUE(tasks.Go("worker", [&](const TaskContext& ctx) {
    {
      std::lock_guard lock(mu);
      seen_name = ctx.Name();
      seen_clock = &ctx.Clock();
      // Go with no check-in option gives the body a null check-in handle.
      EXPECT_EQ(ctx.Checkin(), nullptr);
    }
    started.Fire();
    // Sleeps on the context's clock end when the task is stopped.
    EXPECT_FALSE(ctx.Clock().SleepFor(1h, &ctx.Stop()));
  }, NoRestart()));
  // Waiting for started makes sure Names is read while the body is running.
  started.Wait();
  EXPECT_EQ(tasks.Names(), std::vector<std::string>{"worker"});
  // StopAll returns only once the body has returned, so Names is empty right after it.
  tasks.StopAll();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_name, "worker");
  EXPECT_EQ(seen_clock, &clock_);
  EXPECT_TRUE(tasks.Names().empty());
}

TEST_F(TasksTest, RequestStopAllEndsEveryTaskWithoutJoiningThem) {
  Tasks tasks(clock_);
  chan::Queue<std::string> ended(2);
  // The name is copied into each lambda with [&, name], so every body has its own string rather
  // than the loop variable.
  for (const std::string name : {"status", "variables"}) {
    ASSERT_TRUE(tasks.Go(name, [&, name](const TaskContext& ctx) {
      untilStopped(ctx);
      ended.Send(name);
    }, NoRestart()));
  }
  tasks.RequestStopAll();
  // The two bodies end on their own threads in either order, hence the sort.
  std::vector<std::string> names = {*ended.Receive(), *ended.Receive()};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"status", "variables"}));
  EXPECT_EQ(tasks.Names().size(), 2u);  // still registered until joined
  tasks.StopAll();
}

// Work the tasks share (a worker several of them wait on) ends with them.
TEST_F(TasksTest, StoppingFiresWithEitherStopOfAll) {
  // The same checks run once with RequestStopAll and once with StopAll, each on a fresh Tasks.
  for (const bool request : {true, false}) {
    Tasks tasks(clock_);
    ASSERT_TRUE(tasks.Go("status", untilStopped, NoRestart()));
    EXPECT_FALSE(tasks.Stopping().Fired());
    tasks.Stop("status");
    EXPECT_FALSE(tasks.Stopping().Fired()) << "one task's stop is not the shutdown";
    if (request) {
      tasks.RequestStopAll();
    } else {
      tasks.StopAll();
    }
    EXPECT_TRUE(tasks.Stopping().Fired()) << request;
  }
}

// A task started while the shutdown is under way gets its stop at once, so
// the shutdown never waits for a task it did not know about.
TEST_F(TasksTest, ATaskStartedAfterRequestStopAllIsStoppedFromItsStart) {
  // Unlike after StopAll, Go and GoRobust still accept new tasks after RequestStopAll, but each
  // new body already sees its stop fired.
  Tasks tasks(clock_);
  ASSERT_TRUE(tasks.Go("status", untilStopped, NoRestart()));
  tasks.RequestStopAll();
  chan::Queue<bool> stoppedAtStart(2);
  for (const std::string name : {"processlist", "tags"}) {
    ASSERT_TRUE(tasks.GoRobust(name, [&](const TaskContext& ctx) {
      stoppedAtStart.Send(ctx.Stop().Fired());
      untilStopped(ctx);
    }, CheckinStatus()));
  }
  // Receive yields an optional, so each expectation also fails if the queue produced nothing.
  EXPECT_EQ(stoppedAtStart.Receive(), std::optional<bool>(true));
  EXPECT_EQ(stoppedAtStart.Receive(), std::optional<bool>(true));
  tasks.StopAll();
  // The body returned normally after its stop, so its CheckinStatus entry ends as exited OK.
  EXPECT_EQ(status("tags"), checkin::kExitedOK);
}

// The shutdown waits for its producers to be done, but not for ever on one
// that hangs: AwaitEnd returns once every task has let go of its body (and
// of what the body held), else at its limit with the names of the others.
TEST_F(TasksTest, AwaitEndWaitsUntilEveryBodyIsLetGo) {
  Tasks tasks(clock_);
  // The weak pointer expires only when the last owner of the int is gone; once held is moved into
  // the lambda, the task's copy of the body is that owner.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  ASSERT_TRUE(tasks.Go("slowLogFeed", [held = std::move(held)](const TaskContext& ctx) { untilStopped(ctx); },
                       NoRestart()));
  chan::Signal release;
  // This body ignores its stop and returns only when release fires, so it models a producer that
  // hangs.
  ASSERT_TRUE(tasks.GoRobust("stuck", [&](const TaskContext&) { release.Wait(); }));
  // With a zero limit and nothing stopped yet, AwaitEnd returns at once and names both tasks.
  EXPECT_EQ(tasks.AwaitEnd(0ns), (std::vector<std::string>{"slowLogFeed", "stuck"}));

  tasks.RequestStopAll();
  // slowLogFeed may or may not have ended within 10 ms, so only the presence of "stuck" is
  // checked, not the whole list.
  const auto left = tasks.AwaitEnd(10ms);
  EXPECT_NE(std::find(left.begin(), left.end(), "stuck"), left.end());
  release.Fire();
  // After release both bodies return, and AwaitEnd must report the end well before its one-hour
  // limit for the test to finish.
  EXPECT_TRUE(tasks.AwaitEnd(1h).empty());
  EXPECT_TRUE(watch.expired()) << "what the body held outlived the task's end";
  EXPECT_EQ(tasks.Names().size(), 2u);  // still registered until joined
  tasks.StopAll();
}

// Stopped in reverse start order: the exact order can only hold if each task has ended before the
// next one is stopped.
TEST_F(TasksTest, StopAllStopsTheLastStartedFirstAndRefusesNewTasks) {
  Tasks tasks(clock_);
  std::mutex mu;
  std::vector<std::string> ended;
  for (const std::string name : {"sender", "producer", "collector"}) {
    ASSERT_TRUE(tasks.Go(name, [&, name](const TaskContext& ctx) {
      untilStopped(ctx);
      std::lock_guard lock(mu);
      ended.push_back(name);
    }, NoRestart()));
  }
  tasks.StopAll();
  // ended is read without mu because StopAll has already joined every body.
  EXPECT_EQ(ended, (std::vector<std::string>{"collector", "producer", "sender"}));
  EXPECT_FALSE(tasks.Go("late", untilStopped, NoRestart()));
  EXPECT_TRUE(tasks.Names().empty());
}

TEST_F(TasksTest, StopEndsOneTaskOnly) {
  Tasks tasks(clock_);
  std::atomic<int> ended{0};
  auto body = [&](const TaskContext& ctx) {
    untilStopped(ctx);
    ++ended;
  };
  ASSERT_TRUE(tasks.Go("a", body, NoRestart()));
  ASSERT_TRUE(tasks.Go("b", body, NoRestart()));
  tasks.Stop("a");
  // Stop waits for that one body, so the count is already 1 when it returns.
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(tasks.Names(), std::vector<std::string>{"b"});
  tasks.Stop("nothing");  // not registered: nothing happens
  // The name is free again.
  ASSERT_TRUE(tasks.Go("a", body, NoRestart()));
}

TEST_F(TasksTest, RefusesATakenNameAndAnInvalidPolicy) {
  Tasks tasks(clock_);
  ASSERT_TRUE(tasks.Go("a", untilStopped, NoRestart()));
  EXPECT_FALSE(tasks.Go("a", untilStopped, NoRestart()));
  // A negative rate or a negative timeout in the policy makes Go return false and log the refusal
  // with the task name.
  EXPECT_FALSE(tasks.Go("bad rate", untilStopped, RobustPolicy(-1, 5s)));
  EXPECT_FALSE(tasks.Go("bad timeout", untilStopped, RobustPolicy(1, -5s)));
  EXPECT_EQ(tasks.Names(), std::vector<std::string>{"a"});
  EXPECT_TRUE(sink_->Contains("task bad rate not started:"));
}

TEST_F(TasksTest, RobustRestartsAFailingBodyWithAFreshCheckinHandle) {
  Tasks tasks(clock_);
  std::atomic<int> runs{0};
  chan::Signal done;
  std::vector<checkin::State*> handles;  // only the task touches it until done
  ASSERT_TRUE(tasks.GoRobust("getThings", [&](const TaskContext& ctx) {
    handles.push_back(ctx.Checkin());
    // The first two runs throw; the third reaches Ok and fires done.
    if (++runs < 3) throw std::runtime_error("boom");
    ctx.Checkin()->Ok();
    done.Fire();
  }, CheckinHandle()));
  // Waiting for done lets all three runs happen before the shutdown starts.
  done.Wait();
  tasks.StopAll();
  EXPECT_EQ(runs.load(), 3);
  ASSERT_EQ(handles.size(), 3u);
  EXPECT_NE(handles[0], nullptr);
  EXPECT_NE(handles[2], nullptr);
  // The last run exited after OK.
  EXPECT_EQ(status("getThings"), checkin::kExitedOK);
  // Each caught failure was written as a warning with its text.
  EXPECT_EQ(sink_->LinesWith("[robustly] boom").size(), 2u);
}

// The check-in entry already reads started when Go returns; a name passed to CheckinStatus is used
// as the entry's key instead of the task name, and an empty name in CheckinHandle falls back to
// the task name.
TEST_F(TasksTest, CheckinStatusIsStartedBeforeGoReturnsAndExitedAfterTheBody) {
  Tasks tasks(clock_);
  ASSERT_TRUE(tasks.Go("sendEvents", untilStopped, NoRestart(), CheckinStatus()));
  EXPECT_EQ(status("sendEvents"), checkin::kStarted);
  ASSERT_TRUE(tasks.Go("GetMissedMultiticks", untilStopped, NoRestart(),
                       CheckinStatus("sys.GetMissedMultiticks")));
  EXPECT_EQ(status("sys.GetMissedMultiticks"), checkin::kStarted);
  ASSERT_TRUE(tasks.Go("watched", untilStopped, NoRestart(), CheckinHandle("", 1min)));
  EXPECT_EQ(status("watched"), checkin::kStarted);
  tasks.StopAll();
  EXPECT_EQ(status("sendEvents"), checkin::kExitedOK);
  EXPECT_EQ(status("sys.GetMissedMultiticks"), checkin::kExitedOK);
  EXPECT_EQ(status("watched"), checkin::kExitedOK);
}

TEST_F(TasksTest, RobustStatusCheckinMarksEachRun) {
  Tasks tasks(clock_);
  std::atomic<int> runs{0};
  ASSERT_TRUE(tasks.GoRobust("flaky", [&](const TaskContext&) {
    // Only the first run throws, so GoRobust reruns the body once and the second run returns
    // normally.
    if (++runs == 1) throw std::runtime_error("once");
  }, CheckinStatus()));
  tasks.StopAll();  // joins: the second run has returned
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(status("flaky"), checkin::kExitedOK);
}

// A body run without restart that throws has its task name and exception text passed to the
// unhandled failure handler, which is swapped in here and put back afterwards.
TEST_F(TasksTest, WithoutRestartAFailureGoesToTheUnhandledFailureHandler) {
  std::mutex mu;
  std::string task, what;
  chan::UnhandledFailureHandler previous =
      chan::SetUnhandledFailureHandler([&](const std::string& t, const std::string& w) {
        std::lock_guard lock(mu);
        task = t;
        what = w;
      });
  {
    Tasks tasks(clock_);
    ASSERT_TRUE(tasks.Go("fragile", [](const TaskContext&) { throw std::runtime_error("broken"); }, NoRestart(),
                         CheckinStatus()));
  }  // the destructor joins
  chan::SetUnhandledFailureHandler(previous);
  std::lock_guard lock(mu);
  EXPECT_EQ(task, "fragile");
  EXPECT_EQ(what, "broken");
  // The check-in still says the task has ended.
  EXPECT_EQ(status("fragile"), checkin::kExitedOK);
}

}  // namespace
}  // namespace bw::metricagent
