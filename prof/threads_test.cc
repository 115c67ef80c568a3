#include "prof/threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "chan/queue.h"
#include "chan/signal.h"
#include "chan/task.h"
#include "prof/decode_for_test.h"

namespace bw::prof {
namespace {

using namespace std::chrono_literals;

// ThreadSanitizer runs a signal handler only once the thread leaves a
// blocking system call, so a thread blocked in read answers no snapshot there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsReachBlockedCalls = false;
#else
constexpr bool kSignalsReachBlockedCalls = true;
#endif

std::multiset<std::string> labelled(const testing::Decoded& d, const std::string& key) {
  std::multiset<std::string> out;
  for (const auto& s : d.samples)
    if (auto it = s.labels.find(key); it != s.labels.end()) out.insert(it->second);
  return out;
}

// Tasks blocked in a queue, a sleep that ends on stop and a read of a pipe
// are listed with the stacks they wait in, snapshot after snapshot, and none
// of their waits ends early or fails for it.
TEST(ThreadsTest, TasksAreListedWithTheirStacksAndTheirWaitsGoOn) {
  chan::Queue<int> q(1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::atomic<int> received{0}, read{-1}, sleptWhole{0};
  chan::Signal release;
  chan::Queue<int> running(3);  // each task is listed before it says so
  std::vector<chan::Task> tasks;
  tasks.push_back(chan::Go("prof-queue", [&] {
    running.Send(1);
    while (auto v = q.Receive()) received = *v;
  }));
  tasks.push_back(chan::Go("prof-sleep", [&](const chan::Signal& stop) {
    running.Send(1);
    // Woken early only by stop, which fires at the end.
    if (chan::SleepFor(1h, stop)) sleptWhole = 1;
  }));
  tasks.push_back(chan::Go("prof-read", [&] {
    running.Send(1);
    char c = 0;
    read = static_cast<int>(::read(fds[0], &c, 1) == 1 ? c : -2);
  }));
  for (int i = 0; i < 3; ++i) running.Receive();

  for (int i = 0; i < (kSignalsReachBlockedCalls ? 20 : 2); ++i) {
    const testing::Decoded d = testing::Decode(TasksProfile());
    ASSERT_TRUE(d.ok);
    const auto names = labelled(d, "task");
    for (const char* name : {"prof-queue", "prof-sleep", "prof-read"}) EXPECT_EQ(names.count(name), 1u) << name;
    for (const auto& s : d.samples) {
      if (s.labels.at("task") == "prof-read" && !kSignalsReachBlockedCalls) continue;
      if (s.labels.at("task").rfind("prof-", 0) == 0) {
        EXPECT_GT(s.locations.size(), 2u) << s.labels.at("task");
      }
    }
  }
  EXPECT_EQ(read.load(), -1);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  q.Send(7);
  q.Close();
  for (chan::Task& t : tasks) t.RequestStop();
  for (chan::Task& t : tasks) t.Join();
  EXPECT_EQ(read.load(), 'x');
  EXPECT_EQ(received.load(), 7);
  EXPECT_EQ(sleptWhole.load(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Every live thread is there: tasks with the stack that started them, the
// test's main thread by name.
TEST(ThreadsTest, ThreadCreateListsEveryLiveThread) {
  chan::Signal stop;
  chan::Queue<int> running(2);
  chan::Task a = chan::Go("prof-a", [&] {
    running.Send(1);
    stop.Wait();
  });
  chan::Task b = chan::Go("prof-b", [&] {
    running.Send(1);
    stop.Wait();
  });
  running.Receive();
  running.Receive();
  const testing::Decoded d = testing::Decode(ThreadCreateProfile());
  stop.Fire();
  a.Join();
  b.Join();
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(labelled(d, "task"), (std::multiset<std::string>{"prof-a", "prof-b"}));
  EXPECT_GE(labelled(d, "thread").count("prof_test"), 1u);  // the main thread, and any the library started
  for (const auto& s : d.samples) {
    if (s.labels.count("task") != 0) {
      EXPECT_GT(s.locations.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace bw::prof
