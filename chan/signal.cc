#include "chan/signal.h"

#include "chan/waits.h"

#include <algorithm>

namespace bw::chan {

void Signal::Fire() {
  auto lock = waits::Lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return;
  fired_.store(true, std::memory_order_release);
  firing_thread_ = std::this_thread::get_id();
  cv_.notify_all();
  watchers_.PokeAll();
  // Callbacks run outside the lock (they may block briefly, e.g. on a socket
  // call), one at a time; a registration destroyed meanwhile is either still
  // in the list (taken out, never run) or the one running (its destructor
  // waits on cv_ until running_ moves on).
  while (!callbacks_.empty()) {
    StopCallback* cb = callbacks_.front();
    callbacks_.erase(callbacks_.begin());
    running_ = cb;
    lock.unlock();
    cb->fn_();
    lock.lock();
    running_ = nullptr;
    cv_.notify_all();
  }
}

void Signal::Wait() const {
  auto lock = waits::Lock(mu_);
  waits::BlockTimer timer;
  cv_.wait(lock, [this] { return Fired(); });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  auto deadline = detail::SteadyDeadline(timeout);
  auto lock = waits::Lock(mu_);
  waits::BlockTimer timer;
  return cv_.wait_until(lock, deadline, [this] { return Fired(); });
}

bool Signal::WaitUntil(std::chrono::system_clock::time_point deadline) const {
  auto lock = waits::Lock(mu_);
  waits::BlockTimer timer;
  return cv_.wait_until(lock, deadline, [this] { return Fired(); });
}

void Signal::AddWatcher(Notifier* n) const {
  auto lock = waits::Lock(mu_);
  watchers_.Add(n);
}

void Signal::RemoveWatcher(Notifier* n) const {
  auto lock = waits::Lock(mu_);
  watchers_.Remove(n);
}

StopCallback::StopCallback(const Signal& signal, std::function<void()> fn)
    : signal_(signal), fn_(std::move(fn)) {
  {
    std::lock_guard lock(signal_.mu_);
    if (!signal_.Fired()) {
      signal_.callbacks_.push_back(this);
      return;
    }
  }
  fn_();
}

StopCallback::~StopCallback() {
  std::unique_lock lock(signal_.mu_);
  auto& list = signal_.callbacks_;
  if (auto it = std::find(list.begin(), list.end(), this); it != list.end()) {
    list.erase(it);
    return;
  }
  // Running on the firing thread means the function itself (or something it
  // called) is destroying us: waiting would never end.
  if (signal_.firing_thread_ == std::this_thread::get_id()) return;
  signal_.cv_.wait(lock, [this] { return signal_.running_ != this; });
}

bool SleepFor(std::chrono::nanoseconds d, const Signal& stop) {
  if (stop.Fired()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  return !stop.WaitFor(d);
}

bool SleepUntil(std::chrono::system_clock::time_point deadline, const Signal* stop,
                const Timebase& clock) {
  // Select checks its sources before the time, so a stop that has already
  // fired wins over a deadline that has already passed.
  return !SelectUntil({stop}, deadline, clock).has_value();
}

bool SleepFor(std::chrono::nanoseconds d, const Signal* stop, const Timebase& clock) {
  using TimePoint = std::chrono::system_clock::time_point;
  TimePoint now = clock.Now();
  auto step = std::chrono::duration_cast<TimePoint::duration>(d);
  // Saturate so that "sleep for ever" does not wrap into the past.
  TimePoint deadline = step <= TimePoint::duration::zero() ? now
                       : step >= TimePoint::max() - now     ? TimePoint::max()
                                                            : now + step;
  return SleepUntil(deadline, stop, clock);
}

}  // namespace bw::chan
