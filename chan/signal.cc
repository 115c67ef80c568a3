#include "chan/signal.h"

namespace bw::chan {

void Signal::Fire() {
  std::lock_guard lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return;
  fired_.store(true, std::memory_order_release);
  cv_.notify_all();
  watchers_.PokeAll();
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return Fired(); });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  auto deadline = detail::SteadyDeadline(timeout);
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return Fired(); });
}

bool Signal::WaitUntil(std::chrono::system_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return Fired(); });
}

void Signal::AddWatcher(Notifier* n) const {
  std::lock_guard lock(mu_);
  watchers_.Add(n);
}

void Signal::RemoveWatcher(Notifier* n) const {
  std::lock_guard lock(mu_);
  watchers_.Remove(n);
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
