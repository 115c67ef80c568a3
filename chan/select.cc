/*
 * Lets one thread block until the first of several sources is ready, optionally bounded by a
 * deadline. Each call builds a Notifier on its own stack and registers it on every non-null source
 * through Registration, which unregisters it when the call returns. The call then loops: it scans
 * the sources in list order, returns the first ready index, and otherwise blocks on the notifier
 * until some source pokes it.
 */
#include "chan/select.h"

#include <algorithm>

#include "chan/waits.h"

namespace bw::chan {

void Notifier::Poke() {
  auto lock = waits::Lock(mu_);
  poked_ = true;
  cv_.notify_one();
}

void Notifier::Wait() {
  auto lock = waits::Lock(mu_);
  waits::BlockTimer timer;
  // The predicate covers a poke that arrived before this call and spurious wake-ups; clearing the
  // flag afterwards makes several earlier pokes count as one.
  cv_.wait(lock, [this] { return poked_; });
  poked_ = false;
}

bool Notifier::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  auto lock = waits::Lock(mu_);
  waits::BlockTimer timer;
  // The predicate form returns false only when the deadline passed with no poke, so the flag needs
  // no reset there.
  if (!cv_.wait_until(lock, deadline, [this] { return poked_; })) return false;
  poked_ = false;
  return true;
}

namespace detail {

void WatcherList::Remove(Notifier* n) {
  auto it = std::find(watchers_.begin(), watchers_.end(), n);
  if (it != watchers_.end()) watchers_.erase(it);
}

std::chrono::steady_clock::time_point SteadyDeadline(std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  // Taking the room left before max first keeps now + d from overflowing: d = nanoseconds::max()
  // lands at time_point::max().
  auto room = std::chrono::steady_clock::time_point::max() - now;
  if (d >= room) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace detail

namespace {

// Registers one notifier on every source for the lifetime of a Select. The
// registration comes before the first readiness check, so a source becoming
// ready after the check always finds the notifier and pokes it.
class Registration {
 public:
  Registration(Sources sources, Notifier& n) : sources_(sources), n_(n) {
    for (const Selectable* s : sources_)
      if (s != nullptr) s->AddWatcher(&n_);
  }
  ~Registration() {
    for (const Selectable* s : sources_)
      if (s != nullptr) s->RemoveWatcher(&n_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Sources sources_;
  Notifier& n_;
};

std::optional<std::size_t> FirstReady(Sources sources) {
  std::size_t i = 0;
  for (const Selectable* s : sources) {
    if (s != nullptr && s->Ready()) return i;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::size_t Select(Sources sources) {
  Notifier n;
  Registration reg(sources, n);
  for (;;) {
    // With no non-null source, no scan finds anything and nothing pokes n, so this never returns.
    if (auto i = FirstReady(sources)) return *i;
    n.Wait();
  }
}

std::optional<std::size_t> SelectFor(Sources sources, std::chrono::nanoseconds timeout) {
  auto deadline = detail::SteadyDeadline(timeout);
  Notifier n;
  Registration reg(sources, n);
  for (;;) {
    if (auto i = FirstReady(sources)) return i;
    // One last scan after the timeout lets a source that became ready at the deadline still win.
    if (!n.WaitUntil(deadline)) return FirstReady(sources);
  }
}

std::optional<std::size_t> SelectUntil(Sources sources,
                                       std::chrono::system_clock::time_point deadline,
                                       const Timebase& clock) {
  Notifier n;
  Registration reg(sources, n);
  for (;;) {
    if (auto i = FirstReady(sources)) return i;
    // True means the deadline was reached, so this is the final scan; false means a poke, so the
    // loop scans again.
    if (clock.WaitUntil(n, deadline)) return FirstReady(sources);
  }
}

}  // namespace bw::chan
