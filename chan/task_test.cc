/*
 * Checks Go and Task from the outside: the name a task's thread gets, the stop signal handed to a
 * task, what moving, replacing or emptying a handle does to the task it held, and where an
 * exception escaping a task ends up, through an installed handler or the default one.
 */
#include "chan/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "chan/queue.h"

namespace bw::chan {
namespace {

using namespace std::chrono_literals;

std::string CurrentThreadName() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Go, NamesTheThread) {
  struct Case {
    std::string name, want;
  };
  // want is the name the thread really gets: at most 15 bytes, with no character cut in half.
  const Case cases[] = {
      {"sendEvents", "sendEvents"},
      {"aggregatorSender", "aggregatorSende"},  // 16 bytes: cut to 15
      {"123456789012345", "123456789012345"},
      // Two-byte characters: the 8th would straddle byte 15, so it goes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      // A three-byte character ending exactly at byte 15 stays.
      {"123456789012\xE2\x82\xAC" "x", "123456789012\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    std::string seen;
    // seen is written on the task's thread and read only after Join, which waits for that write,
    // so no lock is needed.
    Task t = Go(c.name, [&seen] { seen = CurrentThreadName(); });
    EXPECT_EQ(t.Name(), c.name);
    t.Join();
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(Go, StopSignalReachesTheTask) {
  Queue<int> progress(0);
  Task t = Go("worker", [&](const Signal& stop) {
    int n = 0;
    while (!stop.Fired()) {
      if (!progress.Send(++n)) return;
      if (n == 3) stop.Wait();
    }
  });
  // The queue holds nothing, so each Receive meets exactly one Send and the task never runs ahead
  // of the test.
  EXPECT_EQ(progress.Receive(), 1);
  EXPECT_EQ(progress.Receive(), 2);
  EXPECT_EQ(progress.Receive(), 3);
  // The task is parked in stop.Wait after its third send; the request wakes it and the loop
  // condition then ends it.
  t.RequestStop();
  t.Join();
  t.Join();  // a second join does nothing
}

TEST(Go, DroppingTheHandleStopsAndJoins) {
  std::atomic<bool> finished{false};
  Task moved_over;
  {
    Task t = Go("sleeper", [&](const Signal& stop) {
      SleepFor(24h, stop);
      finished = true;
    });
    // other never ends by itself; only the stop sent by the assignment below lets its join finish.
    moved_over = Go("other", [](const Signal& stop) { stop.Wait(); });
    moved_over = std::move(t);  // stops and joins "other"
    EXPECT_EQ(moved_over.Name(), "sleeper");
  }
  EXPECT_FALSE(finished.load());
  // SleepFor returns early on the stop, so finished is set before the join inside the assignment
  // returns.
  moved_over = Task();  // stops and joins "sleeper"
  EXPECT_TRUE(finished.load());
}

class UnhandledFailureTest : public testing::Test {
 protected:
  void SetUp() override {
    // The handler turns each failure into "task: what" in a buffered queue; previous_ keeps the
    // replaced handler for TearDown.
    previous_ = SetUnhandledFailureHandler([this](const std::string& task, const std::string& what) {
      failures_.Send(task + ": " + what);
    });
  }
  void TearDown() override { SetUnhandledFailureHandler(std::move(previous_)); }

  Queue<std::string> failures_{10};
  UnhandledFailureHandler previous_;
};

TEST_F(UnhandledFailureTest, ExceptionGoesToTheHandler) {
  Go("collector", [] { throw std::runtime_error("bad row"); }).Join();
  Go("other", [](const Signal&) { throw 42; }).Join();
  Go("fine", [] {}).Join();
  EXPECT_EQ(failures_.TryReceive(), "collector: bad row");
  EXPECT_EQ(failures_.TryReceive(), "other: unknown exception");
  EXPECT_EQ(failures_.TryReceive(), std::nullopt);
}

TEST(UnhandledFailureDeathTest, DefaultHandlerWritesOneFatalLineAndExits) {
  // The threadsafe style runs the death test in a freshly started binary, which matters because
  // tasks start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Go("sendEvents", [] { throw std::runtime_error("lost\nline"); }).Join(),
              testing::ExitedWithCode(2),
              "\\[FATAL\\] .*unhandled failure in task \"sendEvents\": \"lost\\\\nline\"");
}

}  // namespace
}  // namespace bw::chan
