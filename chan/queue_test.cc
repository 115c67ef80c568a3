#include "chan/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chan/signal.h"

namespace bw::chan {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BufferedIsFifoAndBounded) {
  Queue<std::string> q(3);
  EXPECT_EQ(q.Capacity(), 3u);
  EXPECT_TRUE(q.Send("a"));
  EXPECT_TRUE(q.TrySend("b"));
  EXPECT_TRUE(q.Send("c"));
  EXPECT_FALSE(q.TrySend("d")) << "full: dropped";
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Receive(), "a");
  EXPECT_TRUE(q.TrySend("e")) << "one place free again";
  EXPECT_EQ(q.TryReceive(), "b");
  EXPECT_EQ(q.Receive(), "c");
  EXPECT_EQ(q.Receive(), "e");
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(Queue, MoveOnlyValues) {
  Queue<std::unique_ptr<int>> q(1);
  EXPECT_TRUE(q.Send(std::make_unique<int>(5)));
  auto v = q.Receive();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

TEST(Queue, CloseDrainsThenEnds) {
  Queue<int> q(4);
  q.Send(1);
  q.Send(2);
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Send(3));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.SendFor(3, 1h), SendStatus::kClosed);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_EQ(q.ReceiveFor(1h).status, ReceiveStatus::kClosed);
}

// Close releases every blocked party: senders waiting for room return false
// (their values are not delivered), receivers waiting for a value get empty
// once the buffer is drained.
TEST(Queue, CloseReleasesBlockedSendersAndReceivers) {
  for (std::size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    Queue<int> full(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(full.TrySend(100));
    }
    Queue<int> empty(capacity);

    constexpr int kEach = 4;
    std::vector<std::thread> threads;
    std::vector<int> sent(kEach, -1);
    std::vector<int> received(kEach, -1);
    for (int i = 0; i < kEach; ++i) {
      threads.emplace_back([&, i] { sent[i] = full.Send(i) ? 1 : 0; });
      threads.emplace_back([&, i] { received[i] = empty.Receive().has_value() ? 1 : 0; });
    }
    // On an unbuffered queue a Select sees the blocked senders.
    if (capacity == 0) Select({&full});
    full.Close();
    empty.Close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent, std::vector<int>(kEach, 0));
    EXPECT_EQ(received, std::vector<int>(kEach, 0));
    if (capacity > 0) {
      EXPECT_EQ(full.Receive(), 100) << "buffered value still drained";
    }
    EXPECT_EQ(full.Receive(), std::nullopt) << "values of released senders were dropped";
  }
}

TEST(Queue, UnbufferedSendWaitsForReceiver) {
  Queue<int> q(0);
  EXPECT_EQ(q.Capacity(), 0u);
  EXPECT_FALSE(q.TrySend(1)) << "no receiver waiting";
  EXPECT_EQ(q.TryReceive(), std::nullopt);

  Signal sent;
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(7));
    sent.Fire();
  });
  Select({&q});  // returns once the sender is blocked offering its value
  EXPECT_FALSE(sent.Fired()) << "send completed without a receiver";
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Receive(), 7);
  sent.Wait();
  sender.join();
}

TEST(Queue, UnbufferedTrySendHandsToBlockedReceiver) {
  Queue<int> q(0);
  std::optional<int> got;
  std::thread receiver([&] { got = q.Receive(); });
  // TrySend succeeds only once the receiver is blocked; until then it drops.
  while (!q.TrySend(9)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 9);
}

TEST(Queue, TimedOperations) {
  Queue<int> q(1);
  auto r = q.ReceiveFor(2ms);
  EXPECT_EQ(r.status, ReceiveStatus::kTimedOut);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.value);

  EXPECT_EQ(q.SendFor(1, 0ms), SendStatus::kSent);
  EXPECT_EQ(q.SendFor(2, 2ms), SendStatus::kTimedOut) << "full";
  r = q.ReceiveFor(0ms);
  EXPECT_EQ(r.status, ReceiveStatus::kValue);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(q.ReceiveFor(0ms).status, ReceiveStatus::kTimedOut) << "the timed-out send left nothing";

  // A receiver waiting with a long limit gets a value sent later.
  std::thread sender([&] { q.Send(3); });
  r = q.ReceiveFor(1h);
  sender.join();
  EXPECT_EQ(r.status, ReceiveStatus::kValue);
  EXPECT_EQ(r.value, 3);

  // And one released by close sees the end.
  std::thread closer([&] { q.Close(); });
  EXPECT_EQ(q.ReceiveFor(1h).status, ReceiveStatus::kClosed);
  closer.join();
}

// Room: a producer that offers without waiting can wait for free places;
// the wait ends once the consumer has taken enough, or on the close.
TEST(Queue, RoomIsReadyOnceEnoughPlacesAreFree) {
  Queue<int> q(4);
  const auto room = q.RoomFor(2);
  const auto all = q.RoomFor(100);  // more than the capacity: the whole queue
  EXPECT_TRUE(room.Ready());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.TrySend(i));
  EXPECT_FALSE(room.Ready());
  ASSERT_EQ(q.TryReceive(), 0);
  EXPECT_FALSE(room.Ready()) << "one place free, two needed";

  Signal stop;
  std::optional<std::size_t> woken;
  std::thread producer([&] { woken = SelectFor({&stop, &room}, 1h); });
  EXPECT_EQ(q.Receive(), 1);  // two free now: the producer wakes
  producer.join();
  EXPECT_EQ(woken, 1u);
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_TRUE(q.TrySend(5));
  EXPECT_FALSE(room.Ready());

  std::thread all_free([&] { woken = SelectFor({&stop, &all}, 1h); });
  for (int want : {2, 3, 4, 5}) EXPECT_EQ(q.Receive(), want);
  all_free.join();
  EXPECT_EQ(woken, 1u);

  // The stop ends a wait the consumer never ends, and so does the close.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.TrySend(i));
  std::thread stopper([&] { stop.Fire(); });
  EXPECT_EQ(SelectFor({&stop, &room}, 1h), 0u);
  stopper.join();
  std::thread closer([&] { q.Close(); });
  EXPECT_EQ(Select({&room}), 0u);
  closer.join();
  EXPECT_TRUE(room.Ready());
}

// Many producers and consumers: every value arrives exactly once, in order
// per producer, whatever the capacity.
TEST(Queue, ManyProducersAndConsumers) {
  for (std::size_t capacity : {0u, 1u, 16u}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kEach = 500;
    Queue<int> q(capacity);
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = q.Receive()) got[c].push_back(*v);
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Send(p * kEach + i));
      });
    }
    for (auto& t : producers) t.join();
    q.Close();
    for (auto& t : consumers) t.join();

    std::vector<int> all;
    for (const auto& g : got) {
      // Each consumer sees each producer's values in increasing order.
      std::vector<int> last(kProducers, -1);
      for (int v : g) {
        EXPECT_GT(v, last[v / kEach]);
        last[v / kEach] = v;
      }
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kEach));
    for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(all[i], i);
  }
}

}  // namespace
}  // namespace bw::chan
