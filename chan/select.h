#pragma once
// Waiting on several things at once: the readiness protocol shared by queues
// and signals, the time base a bounded wait is measured against, and Select.
//
// Typical use, "wait for a tick or a stop":
//
//   for (;;) {
//     if (chan::Select({&stop, &ticks}) == 0) return;  // stop fired
//     auto t = ticks.TryReceive();                     // a tick, or the end:
//     if (!t) return;                                  // closed and drained
//     ...
//   }
//
// Lock order, for anyone adding a source or a time base: a source's own lock
// (queue, signal, fake clock) may be held while calling Notifier::Poke; the
// notifier's lock is a leaf and nothing is ever taken while holding it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace bw::chan {

// A wake-up flag one waiting thread blocks on and any thread may set. Pokes
// do not queue up: several pokes before a wait make one wake-up. Used by
// Select and by Timebase implementations; ordinary callers never see one.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sets the flag and wakes the waiter. Any thread; may be called while the
  // caller holds its own lock.
  void Poke();
  // Blocks until poked, then clears the flag. Owner thread only.
  void Wait();
  // As Wait, but gives up at deadline: true when poked (flag cleared), false
  // when the time ran out first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;  // guarded by mu_
};

// Something Select can wait on. Ready() must stay true once true until a
// consumer takes something (a queue) or for ever (a signal, a closed queue).
// A source pokes every registered notifier whenever it may have become ready.
class Selectable {
 public:
  virtual bool Ready() const = 0;
  // Register and unregister a notifier. Any thread.
  virtual void AddWatcher(Notifier* n) const = 0;
  virtual void RemoveWatcher(Notifier* n) const = 0;

 protected:
  ~Selectable() = default;
};

// The time a bounded wait is measured against: the real clock or a test's
// fake clock (see clock/clock.h, whose Clock is a Timebase).
class Timebase {
 public:
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Blocks the calling thread until n is poked or this time base reaches
  // deadline, whichever is first. Returns true when the deadline has been
  // reached (a poke may have come too). A deadline already passed returns
  // true at once without consuming a pending poke.
  virtual bool WaitUntil(Notifier& n, std::chrono::system_clock::time_point deadline) const = 0;

 protected:
  ~Timebase() = default;
};

using Sources = std::initializer_list<const Selectable*>;

// Blocks until one of the sources is ready and returns its index in the list.
// A queue is ready when it holds a value (for an unbuffered queue: a sender is
// waiting) or is closed and drained; a signal once fired. When several are
// ready the first in the list wins, so put a stop signal first to give it
// priority. Null entries are skipped (never ready); with no non-null source
// Select blocks for ever. Select does not take the value: the caller does,
// e.g. with TryReceive. With one consumer per queue, an empty TryReceive after
// Select chose that queue means it is closed and drained.
std::size_t Select(Sources sources);

// As Select, but gives up after timeout of real (steady) time: empty then.
std::optional<std::size_t> SelectFor(Sources sources, std::chrono::nanoseconds timeout);

// As Select, but gives up once clock reaches deadline: empty then. A source
// that is ready when time runs out still wins.
std::optional<std::size_t> SelectUntil(Sources sources,
                                       std::chrono::system_clock::time_point deadline,
                                       const Timebase& clock);

namespace detail {

// The notifiers registered on one source; guarded by that source's lock.
class WatcherList {
 public:
  void Add(Notifier* n) { watchers_.push_back(n); }
  void Remove(Notifier* n);
  void PokeAll() const {
    for (Notifier* n : watchers_) n->Poke();
  }

 private:
  std::vector<Notifier*> watchers_;
};

// steady now + d; now for d <= 0, and saturating instead of overflowing for huge d.
std::chrono::steady_clock::time_point SteadyDeadline(std::chrono::nanoseconds d);

}  // namespace detail
}  // namespace bw::chan
