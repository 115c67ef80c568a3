#pragma once
// The shutdown state behind the process-wide functions of signals.h, as a
// value, so tests can make their own on a fake clock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "chan/queue.h"
#include "chan/signal.h"
#include "chan/task.h"
#include "clock/clock.h"
#include "core/signals/signals.h"

namespace bw::core::signals::internal {

inline constexpr std::size_t kInterruptQueueCapacity = 1;

// What the watchdog of LogFatalln does when its time is up; it is handed the
// recorded message. The process-wide one writes the FATAL line and exits.
using WatchdogAction = std::function<void(const std::string& message)>;

class Router {
 public:
  Router(const clock::Clock& clock, WatchdogAction onTimeout);
  // Stops a watchdog that has not fired yet. The process-wide Router is
  // never destroyed.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Makes the interrupt queue; throws std::logic_error
  // "HandleStandardSignals called twice" when it already exists. The queue
  // lives as long as the Router.
  chan::Queue<Signal>& MakeQueue();
  const chan::Signal& QueueMade() const { return queue_made_; }

  bool SelfInterrupt(std::string cause = {});
  // As signals.h's LogFatalln; with block set it never returns.
  void LogFatalln(std::chrono::nanoseconds timeout, bool block, const std::string& message);
  std::string GetFatalExitMsg() const;

 private:
  bool selfInterruptLocked(std::string cause);

  const clock::Clock& clock_;
  const WatchdogAction on_timeout_;
  mutable std::mutex mu_;
  std::unique_ptr<chan::Queue<Signal>> queue_;  // guarded by mu_ (the pointer; the queue is its own)
  bool fatal_recorded_ = false;                 // guarded by mu_
  std::string fatal_message_;                   // guarded by mu_
  chan::Task watchdog_;                         // guarded by mu_
  chan::Signal queue_made_;
};

// The process-wide Router (real clock; the watchdog writes through
// log::Fatalln).
Router& Process();

}  // namespace bw::core::signals::internal
