#include "chan/select.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "chan/queue.h"
#include "chan/signal.h"

namespace bw::chan {
namespace {

using namespace std::chrono_literals;

TEST(Select, PicksFirstReadySource) {
  Queue<int> a(1), b(1);
  Signal s;
  b.Send(2);
  EXPECT_EQ(Select({&a, &b, &s}), 1u);
  a.Send(1);
  EXPECT_EQ(Select({&a, &b, &s}), 0u) << "several ready: the first wins";
  s.Fire();
  EXPECT_EQ(Select({&s, &a, &b}), 0u);
  EXPECT_EQ(Select({nullptr, &b}), 1u) << "null entries are skipped";
  // Select does not consume.
  EXPECT_EQ(a.Size(), 1u);
  EXPECT_EQ(b.Size(), 1u);
}

TEST(Select, SeesCloseOnlyAfterDrain) {
  Queue<int> q(2), other(1);
  q.Send(1);
  q.Close();
  ASSERT_EQ(Select({&other, &q}), 1u);
  EXPECT_EQ(q.TryReceive(), 1);
  ASSERT_EQ(Select({&other, &q}), 1u) << "closed and drained stays ready";
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(Select, TimesOut) {
  Queue<int> q(1);
  Signal s;
  EXPECT_EQ(SelectFor({&q, &s}, 2ms), std::nullopt);
  EXPECT_EQ(SelectFor({&q, &s}, -1s), std::nullopt);
  q.Send(1);
  EXPECT_EQ(SelectFor({&s, &q}, 0ms), 1u) << "a ready source wins over a spent limit";
  EXPECT_EQ(SelectFor({}, 1ms), std::nullopt);
}

// One consumer waits on two queues and a stop signal while producers feed
// them from other threads: it sees every value, then the closes, then stops.
TEST(Select, WakesOnValuesClosesAndStop) {
  constexpr int kEach = 300;
  Queue<int> ticks(1), work(0);
  Signal stop, drained;
  std::vector<int> got_ticks, got_work;
  std::thread consumer([&] {
    bool ticks_open = true, work_open = true;
    for (;;) {
      if (!ticks_open && !work_open) drained.Fire();
      auto i = Select({&stop, ticks_open ? &ticks : nullptr, work_open ? &work : nullptr});
      if (i == 0) return;
      Queue<int>& q = i == 1 ? ticks : work;
      auto v = q.TryReceive();  // the only consumer: empty means closed and drained
      if (!v) {
        (i == 1 ? ticks_open : work_open) = false;
        continue;
      }
      (i == 1 ? got_ticks : got_work).push_back(*v);
    }
  });
  std::thread p1([&] {
    for (int k = 0; k < kEach; ++k) ticks.Send(k);
    ticks.Close();
  });
  std::thread p2([&] {
    for (int k = 0; k < kEach; ++k) work.Send(k);
    work.Close();
  });
  p1.join();
  p2.join();
  drained.Wait();
  stop.Fire();
  consumer.join();
  std::vector<int> want(kEach);
  for (int k = 0; k < kEach; ++k) want[k] = k;
  EXPECT_EQ(got_ticks, want);
  EXPECT_EQ(got_work, want) << "an unbuffered send completes only when taken";
}

TEST(Select, LeavesNoRegistrationBehind) {
  // A finished Select must not be poked later (ASan would see its freed
  // notifier); many rounds on long-lived sources.
  Queue<int> q(1);
  Signal s;
  for (int i = 0; i < 100; ++i) {
    std::thread t([&] { q.Send(i); });
    EXPECT_EQ(Select({&s, &q}), 1u);
    EXPECT_EQ(q.TryReceive(), i);
    t.join();
  }
  s.Fire();
  q.Close();
}

}  // namespace
}  // namespace bw::chan
