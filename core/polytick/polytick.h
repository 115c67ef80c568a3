#pragma once
// One periodic clock, aligned on the wall clock, fanned out to many named
// subscriptions, each with its own rate.
//
//   auto oneSecond = polytick::New(1s, 1s);            // ticks on the whole second
//   auto sub = oneSecond->Subscribe("sendEvents");
//   auto& ticks = sub->C();
//   while (auto t = ticks.Receive()) work(*t);         // ends when closed
//   sub->Unsubscribe();                                // also on failure
//
// The fan-out never waits: every tick queue holds one tick, and a subscriber
// that has not taken the previous tick when the next one comes loses the
// older one and finds only the newest. Lost ticks are counted per name and in
// total. Stop closes every tick queue; FinishCh then fires once every
// subscription has been let go (unsubscribed), so a stopper knows that every
// subscribed task has seen the end of its ticks.
//
// Thread safety: every operation of Ticker and Subscriber may be called from
// any thread; one lock per ticker guards the ticker and all its
// subscriptions. Tick queues are read by their owners from their own tasks.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "chan/queue.h"
#include "chan/signal.h"
#include "clock/clock.h"

namespace bw::core::polytick {

// A subscription's tick queue (capacity 1). Each value is the tick's instant
// on the ticker's clock: the aligned instant itself, e.g. exactly a whole
// second, not the moment the ticker woke up.
using TickQueue = chan::Queue<clock::TimePoint>;

// One named subscription. Made by Ticker::Subscribe or DrySubscribe; the
// handle keeps its tick queue alive. Dropping the handle does not
// unsubscribe: the name stays registered, and a started subscription goes on
// receiving (and losing) ticks, until Unsubscribe, a new subscription under
// the same name or the ticker's stop.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscription started and returns its tick queue. Ticks are
  // delivered (and lost) only after the first call. The queue is closed when
  // the subscription is nuked, replaced, unsubscribed or the ticker stops; a
  // tick already in it is still received first.
  virtual TickQueue& C() = 0;
  // The subscription name (fixed; read without the lock).
  virtual const std::string& Name() const = 0;
  // Closes the tick queue if it is open; the name stays registered.
  virtual void Nuke() = 0;
  // For 1 <= percent <= 99, closes the queue once too many ticks are lost:
  // at a loss that finds at least 31 earlier outcomes, when the share of
  // taken ticks among the last 32 outcomes (in whole percent, rounded down)
  // is below 100 - percent. A run of consecutive losses counts as one
  // outcome. The history starts empty. Any other percent turns the rule off.
  virtual void NukeOnDroppedRate(int percent) = 0;
  // Whether the lost-tick rule closed the queue.
  virtual bool NukedByDroppedRate() const = 0;
  // Deliver one tick in every n, the next on the (n - k)-th tick from now
  // (0 <= k < n; any other k: the next tick). n < 1 pauses the subscription:
  // nothing is delivered and nothing is lost until a later SetPeriod with
  // n >= 1. When the period changes (or pauses) a tick still waiting in the
  // queue is removed and the next delivery comes one tick earlier.
  virtual void SetPeriod(std::int64_t n, std::int64_t k) = 0;
  // Removes the name from the ticker (unless a newer subscription has taken
  // it over) and closes the queue. After Stop, the last Unsubscribe fires
  // FinishCh. Later calls do nothing.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  // Destroying the ticker stops it (see Stop) and waits for its task.
  virtual ~Ticker() = default;

  // Lost ticks over all subscriptions since creation.
  virtual std::int64_t Dropped() const = 0;
  // Lost ticks of each current subscription by name, plus "ticker" with the
  // total (which wins over a subscription of that name).
  virtual std::map<std::string, std::int64_t> DroppedDetails() const = 0;
  // As Subscribe, but the queue is closed at once: the name is registered
  // (and listed by DroppedDetails, keeping an earlier count) and no tick is
  // ever delivered.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Fires once the ticker is stopped and no subscription is left. The
  // reference is valid while the ticker lives.
  virtual const chan::Signal& FinishCh() const = 0;
  virtual bool IsSubscribed(const std::string& name) const = 0;
  // Stops ticking and closes every tick queue; fires StopCh, and FinishCh
  // when no subscription is left. A second call does nothing.
  virtual void Stop() = 0;
  // Fires on Stop. Valid while the ticker lives.
  virtual const chan::Signal& StopCh() const = 0;
  virtual bool Stopped() const = 0;
  // Registers a subscription under name: period 1, not started, the lost-tick
  // count of an earlier subscription of that name (whose queue is closed),
  // else 0. After Stop the returned queue is already closed.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
};

// Makes a ticker and starts its task; returns at once. With offset >= 0 the
// ticker first waits for the next instant whose wall-clock Unix time is
// offset past a multiple of period (at once when now is such an instant;
// offset == period waits for the next multiple), and ticks one period after
// it and every period from then on: (1s, 1s) ticks on whole seconds,
// (1s, 500ms) on half seconds. A negative offset ticks every period from now.
// Ticks stay on that grid when the wall clock is stepped; ticks that could
// not be given on time (a suspended process, a clock jumping ahead) are
// skipped, not delivered in a burst.
//
// clk must outlive the ticker. A period that is not positive is a caller
// bug: std::invalid_argument.
std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            const clock::Clock& clk = clock::Real());

}  // namespace bw::core::polytick
