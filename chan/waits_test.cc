#include "chan/waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chan/queue.h"
#include "chan/signal.h"
#include "chan/task.h"

namespace bw::chan::waits {
namespace {

using namespace std::chrono_literals;

int64_t totalCount(const std::vector<Record>& rs) {
  int64_t n = 0;
  for (const Record& r : rs) n += r.count;
  return n;
}

// Off, nothing is recorded; on, every wait of the rate or longer is, with
// its time; off again forgets.
TEST(WaitsTest, BlockingWaitsAreRecordedOnlyWhileOn) {
  Queue<int> q(0);
  auto handOver = [&] {
    Task t = Go("waits-recv", [&] { q.Receive(); });
    // The receiver may or may not be waiting already; a sender that finds
    // none waits itself, so at least one side waits.
    q.Send(1);
    t.Join();
  };
  handOver();
  EXPECT_TRUE(BlockRecords().empty());

  SetBlockRate(10);
  Signal s;
  Task firer = Go("waits-fire", [&] {
    std::this_thread::sleep_for(1ms);
    s.Fire();
  });
  s.Wait();  // waits for the firing (or finds it fired: the hand-over below waits anyway)
  firer.Join();
  handOver();
  const std::vector<Record> on = BlockRecords();
  EXPECT_GE(totalCount(on), 1);
  for (const Record& r : on) {
    EXPECT_GT(r.nanos, 0);
    EXPECT_FALSE(r.stack.empty());
  }

  SetBlockRate(0);
  EXPECT_TRUE(BlockRecords().empty());
  handOver();
  EXPECT_TRUE(BlockRecords().empty());
}

// With a fraction of 1 every contended lock of a queue is recorded, with the
// time it waited; off, none.
TEST(WaitsTest, ContendedLocksAreRecordedOnlyWhileOn) {
  auto contend = [] {
    Queue<int> q(1 << 20);
    std::vector<Task> senders;
    for (int i = 0; i < 4; ++i)
      senders.push_back(Go("waits-send", [&] {
        for (int j = 0; j < 20000; ++j) q.TrySend(j);
      }));
    for (Task& t : senders) t.Join();
  };
  contend();
  EXPECT_TRUE(MutexRecords().empty());
  SetMutexFraction(1);
  // Four threads hammering one lock contend sooner or later; try until they do.
  for (int i = 0; i < 100 && MutexRecords().empty(); ++i) contend();
  const std::vector<Record> on = MutexRecords();
  EXPECT_GE(totalCount(on), 1);
  for (const Record& r : on) EXPECT_FALSE(r.stack.empty());
  SetMutexFraction(0);
  EXPECT_TRUE(MutexRecords().empty());
}

}  // namespace
}  // namespace bw::chan::waits
