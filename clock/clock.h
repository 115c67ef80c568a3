#pragma once
// Time for code that must be testable: the real clock for the program, a fake
// clock that tests move by hand.
//
// Code with timing takes a `const clock::Clock&`; the program passes
// clock::Real(), a test a FakeClock:
//
//   clock::FakeClock fake;
//   chan::Task t = chan::Go("poll", [&](const chan::Signal& stop) {
//     while (fake.SleepFor(1s, &stop)) poll();
//   });
//   fake.WaitForSleepers(1);  // the task is asleep on the fake clock
//   fake.Advance(1s);         // ... and has now been woken once
//
// A Clock is a chan::Timebase, so chan::SelectUntil and chan::SleepUntil
// measure their time limits on it too.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "chan/select.h"
#include "chan/signal.h"

namespace bw::clock {

using TimePoint = std::chrono::system_clock::time_point;

class Clock : public chan::Timebase {
 public:
  // Sleeps until the clock reaches deadline unless stop (may be null) fires
  // first. True when the deadline was reached, false when stopped; a stop
  // that had already fired wins even over a deadline in the past.
  bool SleepUntil(TimePoint deadline, const chan::Signal* stop = nullptr) const {
    return chan::SleepUntil(deadline, stop, *this);
  }
  // SleepUntil(Now() + d, stop).
  bool SleepFor(std::chrono::nanoseconds d, const chan::Signal* stop = nullptr) const {
    return chan::SleepFor(d, stop, *this);
  }

 protected:
  ~Clock() = default;
};

// The process-wide real clock: Now() is the system clock; waits are measured
// in steady time, so a wall-clock step changes only what Now() reports.
const Clock& Real();

// A clock that moves only when told. Time starts at the given instant
// (default 2021-01-01 00:00:00 UTC, a whole second, so second-aligned code
// starts on a boundary). A sleeper is any thread blocked in SleepUntil,
// SleepFor, chan::SelectUntil or chan::SleepUntil on this clock.
//
// Thread safety: Now, the sleeps and WaitForSleepers from any thread;
// Advance and Set from a thread that is not itself sleeping on this clock
// (concurrent calls are run one after the other).
class FakeClock final : public Clock {
 public:
  static constexpr TimePoint kDefaultStart = TimePoint(std::chrono::seconds(1609459200));

  explicit FakeClock(TimePoint start = kDefaultStart) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  bool WaitUntil(chan::Notifier& n, TimePoint deadline) const override;

  // Moves time forward by d (negative d does nothing). Time passes through the
  // deadlines on the way in order: each sleeper whose deadline is reached is
  // woken with Now() at its deadline, and the next one only after the first
  // has left its sleep (equal deadlines: the earlier sleeper first). Returns
  // once every sleeper with a deadline up to the new time has left its sleep;
  // a sleeper that goes back to sleep with a deadline still within the step
  // is woken again in turn.
  void Advance(std::chrono::nanoseconds d);
  // Sets the time. Forward, as Advance; backward, sleepers stay asleep.
  void Set(TimePoint t);

  // Blocks (without using real time) until at least n threads are asleep on
  // this clock and not yet woken by it.
  void WaitForSleepers(std::size_t n) const;
  // Threads asleep on this clock now and not yet woken by it.
  std::size_t Sleepers() const;

 private:
  struct Sleeper {
    TimePoint deadline;
    std::uint64_t seq;
    chan::Notifier* notifier;
    bool woken;
  };

  void MoveTo(TimePoint t);
  std::size_t SleepersLocked() const;
  bool PresentLocked(std::uint64_t seq) const;

  std::mutex advance_mu_;  // serialises Advance and Set; taken before mu_
  mutable std::mutex mu_;  // taken before a sleeper's notifier lock, never after
  mutable std::condition_variable changed_;  // a sleeper arrived or left
  TimePoint now_;                            // guarded by mu_
  mutable std::list<Sleeper*> sleepers_;     // guarded by mu_
  mutable std::uint64_t next_seq_ = 0;       // guarded by mu_
};

}  // namespace bw::clock
