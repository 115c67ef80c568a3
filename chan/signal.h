#pragma once
// One-shot broadcast and the sleeps that end on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "chan/select.h"

namespace bw::chan {

class StopCallback;

// A one-shot broadcast: starts open, is fired once, and stays fired. Every
// waiter, present and future, sees the firing. All operations are safe from
// any thread. Not copyable or movable: share it by reference or pointer and
// keep it alive until every waiter has returned.
class Signal final : public Selectable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal and wakes every waiter. Later calls do nothing.
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or the (real) time is up; true when fired.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(std::chrono::system_clock::time_point deadline) const;

  // Selectable: ready once fired.
  bool Ready() const override { return Fired(); }
  void AddWatcher(Notifier* n) const override;
  void RemoveWatcher(Notifier* n) const override;

 private:
  friend class StopCallback;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> fired_{false};      // set under mu_, read without it
  mutable detail::WatcherList watchers_;  // guarded by mu_
  // Callbacks waiting for the firing; guarded by mu_.
  mutable std::vector<StopCallback*> callbacks_;
  // The callback Fire is running now, and on which thread; guarded by mu_.
  mutable const StopCallback* running_ = nullptr;
  std::thread::id firing_thread_;  // guarded by mu_
};

// Runs a function once when a signal fires, for as long as the registration
// lives. The usual use is cancelling a blocking call from outside:
//
//   chan::StopCallback cancel(stop, [&] { ::shutdown(fd, SHUT_RDWR); });
//   ... blocking read on fd ...
//
// The function runs on the thread that fires the signal, or at once on the
// constructing thread when the signal has already fired. Destroying the
// registration before the firing means the function never runs; destroying
// it while the function runs (on another thread) waits for it to return, so
// whatever the function touches may be released right after the destructor.
// The function must not throw. The signal must outlive the registration.
// Not copyable or movable.
class StopCallback {
 public:
  StopCallback(const Signal& signal, std::function<void()> fn);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  friend class Signal;

  const Signal& signal_;
  std::function<void()> fn_;
};

// Sleeps for d of real time unless stop fires first. Returns true when the
// whole time passed, false when stop fired (also when it had fired before the
// call, whatever d is).
bool SleepFor(std::chrono::nanoseconds d, const Signal& stop);

// The same measured on clock (e.g. a test's fake clock). stop may be null.
bool SleepFor(std::chrono::nanoseconds d, const Signal* stop, const Timebase& clock);
// Sleeps until clock reaches deadline unless stop fires first; true when the
// deadline was reached, false when stop fired. stop may be null.
bool SleepUntil(std::chrono::system_clock::time_point deadline, const Signal* stop,
                const Timebase& clock);

}  // namespace bw::chan
