#pragma once
// Tasks: named threads with a stop signal, joined by their owner.
//
//   chan::Task t = chan::Go("sendEvents", [&](const chan::Signal& stop) {
//     while (chan::SleepFor(1s, stop)) ...
//   });
//   ...
//   t.RequestStop();
//   t.Join();
//
// An exception escaping the task's function is an unhandled failure: it goes
// to the process-wide handler, whose default writes one FATAL line through
// the log and ends the process with status 2 through the log's exit path.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "chan/signal.h"

namespace bw::chan {

// Receives the task name and the failure's text. Runs on the failing task's
// thread; if it returns, the task ends as if its function had returned.
using UnhandledFailureHandler =
    std::function<void(const std::string& task, const std::string& what)>;

// Replaces the process-wide handler and returns the previous one. An empty
// handler restores the default. Any thread.
UnhandledFailureHandler SetUnhandledFailureHandler(UnhandledFailureHandler handler);

// The owner's handle on a running task. Movable, not copyable. Destroying or
// assigning over a handle that has not been joined fires the task's stop
// signal and joins it (so no thread is ever left detached): a task that
// ignores its stop signal then blocks its owner. Owner thread only, except
// RequestStop, which any thread may call.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task() { StopAndJoin(); }

  // Waits for the task's function to return. Does nothing on an empty or
  // already joined handle. Must not be called from the task itself.
  void Join();
  bool Joinable() const { return thread_.joinable(); }

  // Fires the stop signal the task's function received.
  void RequestStop() {
    if (stop_) stop_->Fire();
  }

  // The task's name as given to Go (the thread's own name may be truncated).
  const std::string& Name() const { return name_; }

 private:
  template <class F>
  friend Task Go(std::string name, F&& fn);
  Task(std::string name, std::shared_ptr<Signal> stop, std::thread thread)
      : name_(std::move(name)), stop_(std::move(stop)), thread_(std::move(thread)) {}
  void StopAndJoin() noexcept;

  std::string name_;
  std::shared_ptr<Signal> stop_;
  std::thread thread_;
};

// A task whose function is running, for profiles of the running tasks and
// of thread creation.
struct RunningTask {
  std::string name;
  pid_t tid = 0;                    // the kernel's id of its thread
  std::vector<uintptr_t> startedAt;  // return addresses of the Go call's stack, innermost first
};

// Every task whose function has started and not yet returned, oldest first.
// Any thread.
std::vector<RunningTask> RunningTasks();

namespace detail {
// The calling thread's stack as return addresses, innermost first, without
// this function's frame.
std::vector<uintptr_t> CallerStack();

// Lists the calling thread among the running tasks for its lifetime.
class Running {
 public:
  Running(const std::string& name, std::vector<uintptr_t> startedAt);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::uint64_t seq_;
};

// Gives the calling thread the name, cut to the 15 bytes the platform keeps
// (at a UTF-8 character boundary).
void NameCurrentThread(const std::string& name);
// Hands a failure to the process-wide handler.
void ReportUnhandledFailure(const std::string& task, const std::string& what);
}  // namespace detail

// Starts fn on a new thread named name. fn is called as fn(stop) when it
// accepts a const Signal&, else as fn(); stop fires when the owner calls
// RequestStop or drops the handle. fn is moved into the thread.
template <class F>
Task Go(std::string name, F&& fn) {
  using Fn = std::decay_t<F>;
  static_assert(std::is_invocable_v<Fn&, const Signal&> || std::is_invocable_v<Fn&>,
                "a task function takes no argument or a const chan::Signal&");
  auto stop = std::make_shared<Signal>();
  std::thread thread([name, stop, startedAt = detail::CallerStack(), fn = Fn(std::forward<F>(fn))]() mutable {
    detail::NameCurrentThread(name);
    detail::Running running(name, std::move(startedAt));
    try {
      if constexpr (std::is_invocable_v<Fn&, const Signal&>) {
        fn(static_cast<const Signal&>(*stop));
      } else {
        fn();
      }
    } catch (const std::exception& e) {
      detail::ReportUnhandledFailure(name, e.what());
    } catch (...) {
      detail::ReportUnhandledFailure(name, "unknown exception");
    }
  });
  return Task(std::move(name), std::move(stop), std::move(thread));
}

}  // namespace bw::chan
