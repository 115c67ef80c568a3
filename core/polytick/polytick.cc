#include "core/polytick/polytick.h"

#include <bit>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "chan/task.h"

namespace bw::core::polytick {
namespace {

using std::chrono::nanoseconds;
using TimePoint = clock::TimePoint;

// The last 32 outcomes of a subscription under the lost-tick rule, newest in
// bit 0 (1 = taken). samples stops at 31: all the rule needs to know is
// whether 31 outcomes came before the current one.
struct MovingAverage {
  std::uint32_t val = 0;
  std::uint32_t samples = 0;

  void Record(bool taken) {
    val = (val << 1) | (taken ? 1u : 0u);
    if (samples < 31) ++samples;
  }
  std::int64_t SuccessPct() const { return std::popcount(val) * 100 / 32; }
};

// One subscription's state. It holds no reference back to the ticker, so
// the ticker's table can own it without a reference cycle; every field but
// name is guarded by the owning ticker's mu.
struct Record {
  Record(std::string n, std::int64_t d) : name(std::move(n)), dropped(d) {}

  TickQueue ch{1};
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  std::int64_t dropped;
  std::int64_t period = 1;
  std::int64_t ticksToSkip = 0;
  std::int64_t minSuccessPct = 0;
  std::optional<MovingAverage> successPct;

  void CloseLocked() {
    if (chClosed) return;
    chClosed = true;
    ch.Close();
  }
};

// What the ticker and its subscription handles share; outlives the ticker
// handle while any subscription handle is held.
struct State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Record>> subscribers;  // guarded by mu
  chan::Signal stopCh;
  chan::Signal finishCh;
  bool stopChClosed = false;    // guarded by mu
  bool finishChClosed = false;  // guarded by mu
  std::int64_t dropped = 0;     // guarded by mu

  void CloseAllLocked() {
    for (auto& [name, rec] : subscribers) rec->CloseLocked();
  }

  void MaybeFinishLocked() {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh.Fire();
    }
  }

  // Hands t to every started, open subscription that is due. Never waits: a
  // queue of capacity 1 that was just emptied always takes the new tick.
  // False once the ticker is stopped.
  bool FanOut(TimePoint t) {
    std::lock_guard lock(mu);
    if (stopChClosed) return false;
    for (auto& [name, rec] : subscribers) {
      Record& s = *rec;
      if (!s.started || s.chClosed) continue;
      if (s.ticksToSkip != 0) {  // paused subscriptions sit below 0 for good
        --s.ticksToSkip;
        continue;
      }
      s.ticksToSkip = s.period - 1;
      if (s.ch.TryReceive()) {
        ++s.dropped;
        ++dropped;
        // A run of losses is one outcome, so a subscriber that is slow for a
        // while is judged by how often it falls behind, not by how long.
        if (s.successPct && !s.lastTickLost) {
          s.lastTickLost = true;
          bool full = s.successPct->samples >= 31;
          s.successPct->Record(false);
          if (full && s.successPct->SuccessPct() < s.minSuccessPct) {
            s.nukedByLostTicks = true;
            s.CloseLocked();
            continue;
          }
        }
      } else if (s.successPct) {
        s.lastTickLost = false;
        s.successPct->Record(true);
      }
      s.ch.TrySend(t);
    }
    return true;
  }
};

// Floor division, so that instants before the grid's anchor (after the wall
// clock went back) still fall into the right period.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

class subscriber final : public Subscriber {
 public:
  subscriber(std::shared_ptr<State> owner, std::shared_ptr<Record> rec)
      : owner_(std::move(owner)), rec_(std::move(rec)) {}

  TickQueue& C() override {
    std::lock_guard lock(owner_->mu);
    rec_->started = true;
    return rec_->ch;
  }

  const std::string& Name() const override { return rec_->name; }

  void Nuke() override {
    std::lock_guard lock(owner_->mu);
    rec_->CloseLocked();
  }

  void NukeOnDroppedRate(int percent) override {
    std::lock_guard lock(owner_->mu);
    Record& s = *rec_;
    if (percent >= 1 && percent <= 99) {
      s.minSuccessPct = 100 - percent;
      s.successPct.emplace();
    } else {
      s.minSuccessPct = 0;
      s.successPct.reset();
    }
    s.lastTickLost = false;
  }

  bool NukedByDroppedRate() const override {
    std::lock_guard lock(owner_->mu);
    return rec_->nukedByLostTicks;
  }

  void SetPeriod(std::int64_t n, std::int64_t k) override {
    std::lock_guard lock(owner_->mu);
    Record& s = *rec_;
    bool changed = true;
    if (n < 1) {
      s.period = 0;
      s.ticksToSkip = -1;
    } else {
      changed = n != s.period;
      s.period = n;
      s.ticksToSkip = (k >= 0 && k < n) ? n - k - 1 : 0;
    }
    // A tick taken under the old rate would arrive off the new rhythm; the
    // tick that dropping it costs is given back by coming one tick earlier.
    if (changed && s.started && !s.chClosed && s.ch.TryReceive() && s.ticksToSkip > 0) {
      --s.ticksToSkip;
    }
  }

  void Unsubscribe() override {
    std::lock_guard lock(owner_->mu);
    State& t = *owner_;
    Record& s = *rec_;
    if (!s.unsubscribed) {
      s.unsubscribed = true;
      // The name may belong to a newer subscription by now; that one stays.
      auto it = t.subscribers.find(s.name);
      if (it != t.subscribers.end() && it->second == rec_) t.subscribers.erase(it);
    }
    s.CloseLocked();
    t.MaybeFinishLocked();
  }

 private:
  const std::shared_ptr<State> owner_;
  const std::shared_ptr<Record> rec_;
};

class ticker final : public Ticker {
 public:
  ticker(nanoseconds period, nanoseconds offset, const clock::Clock& clk)
      : state_(std::make_shared<State>()) {
    task_ = chan::Go("polytick", [state = state_, period, offset, &clk] {
      Run(*state, clk, period, offset);
    });
  }

  ~ticker() override {
    Stop();
    task_.Join();
  }

  std::int64_t Dropped() const override {
    std::lock_guard lock(state_->mu);
    return state_->dropped;
  }

  std::map<std::string, std::int64_t> DroppedDetails() const override {
    std::lock_guard lock(state_->mu);
    std::map<std::string, std::int64_t> out;
    for (const auto& [name, rec] : state_->subscribers) out[name] = rec->dropped;
    out["ticker"] = state_->dropped;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return subscribe(name, /*dry=*/true);
  }

  const chan::Signal& FinishCh() const override { return state_->finishCh; }

  bool IsSubscribed(const std::string& name) const override {
    std::lock_guard lock(state_->mu);
    return state_->subscribers.count(name) != 0;
  }

  void Stop() override {
    std::lock_guard lock(state_->mu);
    State& t = *state_;
    if (t.stopChClosed) return;
    t.stopChClosed = true;
    t.stopCh.Fire();
    // The task closes them too on its way out; closing them here means a
    // caller of Stop knows every reader has been told when Stop returns.
    t.CloseAllLocked();
    t.MaybeFinishLocked();
  }

  const chan::Signal& StopCh() const override { return state_->stopCh; }

  bool Stopped() const override {
    std::lock_guard lock(state_->mu);
    return state_->stopChClosed;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return subscribe(name, /*dry=*/false);
  }

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    std::lock_guard lock(state_->mu);
    State& t = *state_;
    std::int64_t dropped = 0;
    auto it = t.subscribers.find(name);
    if (it != t.subscribers.end()) {
      Record& old = *it->second;
      dropped = old.dropped;
      old.CloseLocked();
      old.unsubscribed = true;  // no longer in the table, whatever its queue was
    }
    auto rec = std::make_shared<Record>(name, dropped);
    if (t.stopChClosed || dry) rec->CloseLocked();
    t.subscribers[name] = rec;
    return std::make_shared<subscriber>(state_, std::move(rec));
  }

  // The ticker's task: align on the wall clock, then tick on the grid
  // anchor + n * period until stopped. The next deadline is worked out from
  // the clock each time instead of adding periods up, so the ticks stay on the
  // grid when the wall clock is stepped and a late wake-up skips the ticks it
  // missed instead of firing them in a burst.
  static void Run(State& state, const clock::Clock& clk, nanoseconds period,
                  nanoseconds offset) {
    const std::int64_t p = period.count();
    TimePoint now = clk.Now();
    TimePoint anchor = now;
    if (offset >= nanoseconds::zero()) {
      const std::int64_t unixNs =
          std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
      const std::int64_t r = unixNs - FloorDiv(unixNs, p) * p;
      const std::int64_t o = offset.count();
      const std::int64_t wait = r == o ? 0 : r < o ? o - r : p - r + o;
      anchor = now + std::chrono::duration_cast<TimePoint::duration>(nanoseconds(wait));
      // One sleep, no second check; a stop is seen just below.
      if (wait > 0) clk.SleepUntil(anchor, &state.stopCh);
    }
    {
      std::lock_guard lock(state.mu);
      if (state.stopChClosed) {
        state.CloseAllLocked();
        return;
      }
    }
    const auto step = std::chrono::duration_cast<TimePoint::duration>(period);
    auto gridAtOrBefore = [&](TimePoint at) {
      return anchor + FloorDiv((at - anchor).count(), step.count()) * step;
    };
    TimePoint last = anchor;  // the alignment instant itself is not a tick
    for (;;) {
      TimePoint next = gridAtOrBefore(clk.Now()) + step;
      // The wall clock went back by less than a period: do not repeat the
      // tick just given. (Further back, the grid simply resumes from there.)
      if (next == last) next += step;
      if (!clk.SleepUntil(next, &state.stopCh)) break;
      now = clk.Now();
      if (now < next) continue;  // the wall clock went back while we slept
      TimePoint t = gridAtOrBefore(now);
      if (!state.FanOut(t)) break;
      last = t;
    }
    std::lock_guard lock(state.mu);
    state.CloseAllLocked();
  }

  const std::shared_ptr<State> state_;
  chan::Task task_;
};

}  // namespace

std::shared_ptr<Ticker> New(nanoseconds period, nanoseconds offset, const clock::Clock& clk) {
  if (period <= nanoseconds::zero()) {
    throw std::invalid_argument("polytick: the period must be positive");
  }
  return std::make_shared<ticker>(period, offset, clk);
}

}  // namespace bw::core::polytick
