#pragma once
// The one way to start a long-running task, and the little each task gets.
//
//   metricagent::Tasks tasks(clock::Real(), metricagent::RobustPolicy(rate, timeout));
//   tasks.GoRobust("sendEvents", [&](const metricagent::TaskContext& ctx) {
//     reporter.Run(ctx.Clock(), ctx.Stop());
//   }, metricagent::CheckinStatus());
//   ...
//   tasks.StopAll();  // shutdown: the last started task is stopped first
//
// A task is a named thread running a body. The body gets a TaskContext: the
// clock it measures time on, the stop signal it must obey (every blocking wait
// ends when it fires), and its check-in handle when it reports through one.
// The queues a task writes are handed to its object's constructor, not
// carried here, so the context stays the same for every task.
//
// Components below the agent framework (check-ins, features, the event
// reporter, ...) do not build on this header: their task functions take the
// context's pieces (clock, stop, check-in handle) as plain arguments and the
// wiring passes them on from the context.
//
// Restart policy: None runs the body once; an unhandled failure (an exception
// escaping the body) goes to chan's process-wide handler, which ends the
// process with status 2. Robust runs the body under robustly::Run: a failure
// restarts it at once, and when failures stay above the rate limit for the
// time-out the process ends (status 2). A body that returns normally ends the
// task for good under either policy; it stays registered until it is joined.
//
// Check-ins: CheckinNone leaves the table alone; CheckinStatus stores
// "Started" under the check-in name before each run of the body and
// "Exited" after it (also after a failure); CheckinHandle gives each run its
// own handle from checkin::StartWithTimeout, reachable as ctx.Checkin(), and
// exits it when the run ends (checkin::WithExit). The first run's "Started"
// is stored by Go itself, on the caller's thread, so a check-in sent right
// after start-up already lists the task.
//
// Threads: Go, GoRobust, Stop and StopAll may be called from any thread but
// never from one of this starter's own tasks for itself (a task cannot join
// itself). A TaskContext belongs to its task's thread; its clock and stop may
// be handed to helpers the task calls.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chan/signal.h"
#include "chan/task.h"
#include "checkin/checkin.h"
#include "clock/clock.h"
#include "robustly/robustly.h"

namespace bw::metricagent {

// What a body receives. Valid for the whole run of the body it was given to.
class TaskContext {
 public:
  TaskContext(const std::string& name, const clock::Clock& clk, const chan::Signal& stop,
              checkin::State* checkin)
      : name_(name), clock_(clk), stop_(stop), checkin_(checkin) {}

  const std::string& Name() const { return name_; }
  const clock::Clock& Clock() const { return clock_; }
  // Fires when the task is asked to stop; the body should return soon after.
  const chan::Signal& Stop() const { return stop_; }
  // This run's check-in handle with CheckinHandle, else null.
  checkin::State* Checkin() const { return checkin_; }

 private:
  const std::string& name_;
  const clock::Clock& clock_;
  const chan::Signal& stop_;
  checkin::State* checkin_;
};

using TaskBody = std::function<void(const TaskContext&)>;

// How a failing body is treated (see the header comment).
struct RestartPolicy {
  bool restart = false;
  // Used when restart is set. Its Clock and Stop are replaced by the task's.
  robustly::RunOptions options;
};

// Run once; a failure ends the process.
RestartPolicy NoRestart();
// The agent's restart wrapper: restart at once after a failure, give up when
// the failure rate stays above rate (per second) for timeout. Stacks of
// caught failures are written as warnings. Both values as robustly::Run
// accepts them (rate finite and not negative, timeout not negative); an
// invalid policy makes Go refuse the task.
RestartPolicy RobustPolicy(double rate, std::chrono::nanoseconds timeout);

// The defaults of the options robust-rate and robust-timeout.
inline constexpr double kDefaultRobustRate = 1.0;
inline constexpr std::chrono::seconds kDefaultRobustTimeout{5};

// How a task appears in the check-in table (see the header comment). An
// empty name means the task's name.
struct CheckinSpec {
  enum class Kind { kNone, kStatus, kHandle };
  Kind kind = Kind::kNone;
  std::string name;
  std::chrono::nanoseconds timeout{0};  // kHandle: the watchdog's silence limit (0: none)
};
CheckinSpec CheckinNone();
CheckinSpec CheckinStatus(std::string name = "");
CheckinSpec CheckinHandle(std::string name = "", std::chrono::nanoseconds timeout = {});

// The starter and the registry of the tasks it started. Destroying it stops
// and joins every task still registered (StopAll).
class Tasks {
 public:
  // clk: the clock every task's context carries; it must outlive the tasks.
  // robust: the policy of GoRobust.
  explicit Tasks(const clock::Clock& clk,
                 RestartPolicy robust = RobustPolicy(kDefaultRobustRate, kDefaultRobustTimeout));
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  // Starts body on a new thread named name and registers it. Refused (false,
  // nothing started) after StopAll has begun, for an invalid restart policy,
  // or while a task of that name is registered. After RequestStopAll the
  // task starts with its stop already fired.
  bool Go(std::string name, TaskBody body, RestartPolicy policy, CheckinSpec checkin = {});
  // Go with the starter's robust policy: the agent's GoRobust.
  bool GoRobust(std::string name, TaskBody body, CheckinSpec checkin = {});

  // Fires the named task's stop signal, waits for it to end and forgets it.
  // Does nothing for a name that is not registered.
  void Stop(std::string_view name);
  // Fires every registered task's stop signal, and that of every task
  // started later, and returns at once; the tasks stay registered until
  // joined. For a shutdown that must not wait here (the tasks end on their
  // own soon after).
  void RequestStopAll();
  // Stops and joins every registered task, one at a time, the last started
  // first, so a task that writes into another's queue (started after it) has
  // ended before that one is asked to stop. Later Go calls are refused.
  void StopAll();
  // Waits until every task started has returned and let go of its body
  // (and of what the body held), at most limit. The names of the tasks
  // still running then, in start order; empty when all have ended. For a
  // shutdown that must know its producers are done before it closes their
  // queues, without waiting for ever on one that is not.
  std::vector<std::string> AwaitEnd(std::chrono::nanoseconds limit);
  // Fires when RequestStopAll or StopAll begins: the stop of work that the
  // tasks share and that outlives any one of them (a worker several tasks
  // wait on), which must end with them.
  const chan::Signal& Stopping() const { return stopSignal_; }

  // The registered tasks' names in start order.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<chan::Task> task;
  };
  // A task's thread has let go of its body.
  void ended(const std::string& name);

  const clock::Clock& clock_;
  const RestartPolicy robust_;
  mutable std::mutex mu_;
  std::vector<Entry> tasks_;     // guarded by mu_
  // The names of the tasks whose thread has not yet let go of its body.
  std::vector<std::string> running_;  // guarded by mu_
  std::condition_variable ended_;     // notified when running_ shrinks
  bool stopping_ = false;        // guarded by mu_
  bool stopRequested_ = false;   // guarded by mu_
  chan::Signal stopSignal_;
};

}  // namespace bw::metricagent
