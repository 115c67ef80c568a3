#include "clock/clock.h"

#include <algorithm>

namespace bw::clock {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  bool WaitUntil(chan::Notifier& n, TimePoint deadline) const override {
    // Wait in steady time so that the wait is not cut short or stretched by
    // a wall-clock step while it runs.
    TimePoint now = Now();
    if (deadline <= now) return true;
    bool poked = n.WaitUntil(chan::detail::SteadyDeadline(deadline - now));
    return !poked || Now() >= deadline;
  }
};

}  // namespace

const Clock& Real() {
  static const RealClock real;
  return real;
}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(chan::Notifier& n, TimePoint deadline) const {
  Sleeper self{deadline, 0, &n, false};
  {
    std::lock_guard lock(mu_);
    if (now_ >= deadline) return true;
    self.seq = next_seq_++;
    sleepers_.push_back(&self);
    changed_.notify_all();
  }
  // The clock pokes n with mu_ held; we wait on n without holding mu_, so the
  // two locks are never taken in the other order.
  n.Wait();
  std::lock_guard lock(mu_);
  sleepers_.remove(&self);
  changed_.notify_all();
  return now_ >= deadline;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard serial(advance_mu_);
  TimePoint now = Now();
  auto step = std::chrono::duration_cast<TimePoint::duration>(d);
  MoveTo(step >= TimePoint::max() - now ? TimePoint::max() : now + step);
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard serial(advance_mu_);
  MoveTo(t);
}

void FakeClock::MoveTo(TimePoint t) {
  std::unique_lock lock(mu_);
  if (t <= now_) {
    now_ = t;
    return;
  }
  for (;;) {
    Sleeper* next = nullptr;
    for (Sleeper* s : sleepers_) {
      if (s->woken || s->deadline > t) continue;
      if (next == nullptr || s->deadline < next->deadline ||
          (s->deadline == next->deadline && s->seq < next->seq)) {
        next = s;
      }
    }
    if (next == nullptr) break;
    now_ = std::max(now_, next->deadline);
    next->woken = true;
    next->notifier->Poke();
    // Let this sleeper leave before time moves on, so that sleepers see the
    // deadlines pass in order. Only its sequence number is kept: the record
    // lives on the sleeper's stack and is gone once it has left.
    std::uint64_t seq = next->seq;
    changed_.wait(lock, [&] { return !PresentLocked(seq); });
  }
  now_ = t;
}

bool FakeClock::PresentLocked(std::uint64_t seq) const {
  return std::any_of(sleepers_.begin(), sleepers_.end(),
                     [seq](const Sleeper* s) { return s->seq == seq; });
}

std::size_t FakeClock::SleepersLocked() const {
  return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                [](const Sleeper* s) { return !s->woken; }));
}

void FakeClock::WaitForSleepers(std::size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return SleepersLocked() >= n; });
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return SleepersLocked();
}

}  // namespace bw::clock
