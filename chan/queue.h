#pragma once
// Bounded FIFO queue between tasks, with closing.
//
//   chan::Queue<Sample> samples(400);
//   samples.Send(s);                        // blocks while full
//   if (!samples.TrySend(s)) ++dropped;     // "dropped when full"
//   while (auto s = samples.Receive()) ...  // ends once closed and drained
//   samples.Close();                        // by the producer side, once
//   auto room = samples.RoomFor(64);        // 64 places free (or closed):
//   chan::SelectFor({&stop, &room}, 1s);    //   a bounded wait before offers
//
// Capacity 0 makes an unbuffered queue: a send completes only when a receiver
// takes the value. Every operation is safe from any thread. A Queue is not
// copyable or movable; share it by reference or pointer and keep it alive
// until every task using it has returned.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "chan/select.h"
#include "chan/waits.h"

namespace bw::chan {

enum class SendStatus { kSent, kTimedOut, kClosed };
enum class ReceiveStatus { kValue, kTimedOut, kClosed };

// Outcome of a timed receive: a value, time ran out, or the queue is closed
// and drained.
template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::kTimedOut;
  std::optional<T> value;  // set exactly when status is kValue

  explicit operator bool() const { return status == ReceiveStatus::kValue; }
};

template <class T>
class Queue final : public Selectable {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until the value is in the queue (unbuffered: taken by a receiver).
  // Returns false, dropping the value, when the queue is or becomes closed
  // first. Never blocks on a closed queue.
  bool Send(T value) { return SendUntil(value, nullptr) == SendStatus::kSent; }

  // As Send, but gives up after timeout of real time.
  SendStatus SendFor(T value, std::chrono::nanoseconds timeout) {
    auto deadline = detail::SteadyDeadline(timeout);
    return SendUntil(value, &deadline);
  }

  // Puts the value in without waiting. False when full or closed. On an
  // unbuffered queue it succeeds only when a receiver is blocked in Receive
  // or ReceiveFor (a task waiting in Select does not count).
  bool TrySend(T value) {
    auto lock = waits::Lock(mu_);
    if (closed_) return false;
    return SendNowLocked(value);
  }

  // Blocks for the next value. Empty only once the queue is closed and every
  // value sent before the close has been received.
  std::optional<T> Receive() { return ReceiveUntil(nullptr).value; }

  // The next value if one is there now (unbuffered: a sender is waiting).
  std::optional<T> TryReceive() {
    auto lock = waits::Lock(mu_);
    return ReceiveNowLocked();
  }

  // As Receive, but gives up after timeout of real time.
  Received<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    auto deadline = detail::SteadyDeadline(timeout);
    return ReceiveUntil(&deadline);
  }

  // Closes the queue: no value is accepted from now on; blocked senders
  // return false; receivers take the values still buffered and then get
  // empty. Any thread; later calls do nothing.
  void Close() {
    auto lock = waits::Lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (RecvWaiter* r : receivers_) r->Finish();
    receivers_.clear();
    for (SendWaiter* s : senders_) s->Finish(false);
    senders_.clear();
    watchers_.PokeAll();
    PokeRoomLocked();
  }

  // Values buffered now (always 0 for an unbuffered queue).
  std::size_t Size() const {
    auto lock = waits::Lock(mu_);
    return buffer_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  bool Closed() const {
    auto lock = waits::Lock(mu_);
    return closed_;
  }

  // Ready while at least n places are free (n is at most the capacity), or
  // once the queue is closed. A producer whose offers must not wait (TrySend,
  // dropped when full) can still wait, bounded, for the consumer to catch up
  // before it offers: Select on this and its stop, with a deadline. Woken
  // only once that much room is there, not on every value taken. Must not
  // outlive the queue.
  class Room final : public Selectable {
   public:
    Room(const Queue& q, std::size_t n) : q_(q), n_(std::min(n, q.capacity_)) {}
    bool Ready() const override {
      auto lock = waits::Lock(q_.mu_);
      return q_.closed_ || q_.capacity_ - q_.buffer_.size() >= n_;
    }
    void AddWatcher(Notifier* n) const override {
      auto lock = waits::Lock(q_.mu_);
      q_.roomWatchers_.push_back({n, n_});
    }
    void RemoveWatcher(Notifier* n) const override {
      auto lock = waits::Lock(q_.mu_);
      auto& list = q_.roomWatchers_;
      list.erase(std::remove_if(list.begin(), list.end(), [n](const RoomWatcher& w) { return w.notifier == n; }),
                 list.end());
    }

   private:
    const Queue& q_;
    const std::size_t n_;
  };
  Room RoomFor(std::size_t n) const { return Room(*this, n); }

  // Selectable: ready when a receive would not block.
  bool Ready() const override {
    auto lock = waits::Lock(mu_);
    return !buffer_.empty() || !senders_.empty() || closed_;
  }
  void AddWatcher(Notifier* n) const override {
    auto lock = waits::Lock(mu_);
    watchers_.Add(n);
  }
  void RemoveWatcher(Notifier* n) const override {
    auto lock = waits::Lock(mu_);
    watchers_.Remove(n);
  }

 private:
  // A blocked sender or receiver lives on its own stack and waits on its own
  // condition variable. The other side hands the value over and notifies it
  // while holding mu_, so the waiter cannot return (and destroy the waiter
  // record) before the notification is done.
  struct SendWaiter {
    explicit SendWaiter(T* v) : value(v) {}
    T* value;
    bool done = false;
    bool sent = false;
    std::condition_variable cv;
    void Finish(bool ok) {
      done = true;
      sent = ok;
      cv.notify_one();
    }
  };
  struct RecvWaiter {
    std::optional<T> slot;
    bool done = false;
    std::condition_variable cv;
    void Finish() {
      done = true;
      cv.notify_one();
    }
  };

  // Invariants (under mu_): receivers_ non-empty only while the buffer and
  // senders_ are empty; senders_ non-empty only while the buffer is full.

  bool SendNowLocked(T& value) {
    if (!receivers_.empty()) {
      RecvWaiter* r = receivers_.front();
      receivers_.pop_front();
      r->slot.emplace(std::move(value));
      r->Finish();
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      watchers_.PokeAll();
      return true;
    }
    return false;
  }

  std::optional<T> ReceiveNowLocked() {
    std::optional<T> out;
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!senders_.empty()) {  // the freed place goes to the longest-waiting sender
        SendWaiter* s = senders_.front();
        senders_.pop_front();
        buffer_.push_back(std::move(*s->value));
        s->Finish(true);
      } else if (!roomWatchers_.empty()) {
        PokeRoomLocked();
      }
    } else if (!senders_.empty()) {  // unbuffered: take straight from a sender
      SendWaiter* s = senders_.front();
      senders_.pop_front();
      out.emplace(std::move(*s->value));
      s->Finish(true);
    }
    return out;
  }

  void PokeRoomLocked() const {
    const std::size_t free = capacity_ - buffer_.size();
    for (const RoomWatcher& w : roomWatchers_) {
      if (closed_ || free >= w.need) w.notifier->Poke();
    }
  }

  template <class W>
  static void Forget(std::deque<W*>& list, W* w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
  }

  // Not inlined, so the waits show under the queue's name in profiles.
  [[gnu::noinline]] SendStatus SendUntil(T& value, const std::chrono::steady_clock::time_point* deadline) {
    auto lock = waits::Lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (SendNowLocked(value)) return SendStatus::kSent;
    SendWaiter w(&value);
    senders_.push_back(&w);
    watchers_.PokeAll();  // an unbuffered queue just became ready to receive
    waits::BlockTimer timer;
    if (deadline == nullptr) {
      w.cv.wait(lock, [&w] { return w.done; });
    } else if (!w.cv.wait_until(lock, *deadline, [&w] { return w.done; })) {
      Forget(senders_, &w);
      return SendStatus::kTimedOut;
    }
    return w.sent ? SendStatus::kSent : SendStatus::kClosed;
  }

  [[gnu::noinline]] Received<T> ReceiveUntil(const std::chrono::steady_clock::time_point* deadline) {
    auto lock = waits::Lock(mu_);
    if (auto v = ReceiveNowLocked()) return {ReceiveStatus::kValue, std::move(v)};
    if (closed_) return {ReceiveStatus::kClosed, std::nullopt};
    RecvWaiter r;
    receivers_.push_back(&r);
    waits::BlockTimer timer;
    if (deadline == nullptr) {
      r.cv.wait(lock, [&r] { return r.done; });
    } else if (!r.cv.wait_until(lock, *deadline, [&r] { return r.done; })) {
      Forget(receivers_, &r);
      return {ReceiveStatus::kTimedOut, std::nullopt};
    }
    if (r.slot) return {ReceiveStatus::kValue, std::move(r.slot)};
    return {ReceiveStatus::kClosed, std::nullopt};
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;                  // guarded by mu_
  std::deque<SendWaiter*> senders_;       // guarded by mu_; blocked senders, oldest first
  std::deque<RecvWaiter*> receivers_;     // guarded by mu_; blocked receivers, oldest first
  bool closed_ = false;                   // guarded by mu_
  mutable detail::WatcherList watchers_;  // guarded by mu_
  // Waiting for room (Room): each notifier with the free places it needs.
  struct RoomWatcher {
    Notifier* notifier;
    std::size_t need;
  };
  mutable std::vector<RoomWatcher> roomWatchers_;  // guarded by mu_
};

}  // namespace bw::chan
