#pragma once
// One-shot broadcast and the sleeps that end on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "chan/select.h"

namespace bw::chan {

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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> fired_{false};      // set under mu_, read without it
  mutable detail::WatcherList watchers_;  // guarded by mu_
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
