#include "robustly/robustly.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/queue.h"
#include "chan/task.h"
#include "log/log.h"
#include "log/logtest/logtest.h"

namespace bw::robustly {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A body that moves the fake clock on by the next gap and fails, until the
// gaps run out (then it returns); with `forever` it keeps failing at the last
// gap.
struct FailingBody {
  clock::FakeClock* clk;
  std::vector<std::chrono::nanoseconds> gaps;
  bool forever = false;
  std::size_t calls = 0;

  void operator()() {
    const std::size_t i = calls++;
    if (i >= gaps.size() && !forever) return;
    clk->Advance(gaps[std::min(i, gaps.size() - 1)]);
    throw std::runtime_error("boom");
  }
};

std::vector<std::chrono::nanoseconds> repeat(std::size_t n, std::chrono::nanoseconds gap) {
  return std::vector<std::chrono::nanoseconds>(n, gap);
}

class RobustlyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }

  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_};
  log::logtest::ExitScope exits_;
  clock::FakeClock clk_;
};

TEST_F(RobustlyTest, RestartsUntilTheBodyReturns) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> gaps;
    int want;
  };
  const std::vector<Case> cases = {
      {"returns at once", {}, 0},
      // The average reads 0 during its warm-up, whatever the rate.
      {"ten quick failures", repeat(10, 10ms), 10},
      // Failures at one clock reading give no rate and never judge.
      {"failures at one instant", repeat(100, 0ns), 100},
  };
  for (const Case& c : cases) {
    FailingBody body{&clk_, c.gaps};
    RunOptions opts;
    opts.RateLimit = 1;
    opts.Timeout = 5s;
    opts.Clock = &clk_;
    auto got = robustly::Run(std::ref(body), opts);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(body.calls, c.gaps.size() + 1) << c.name;
  }
  EXPECT_THAT(sink_->Take(), ::testing::IsEmpty());
}

TEST_F(RobustlyTest, GivesUpWhenTheRateStaysAboveTheLimitForTheTimeout) {
  struct Case {
    const char* name;
    double rate;
    std::chrono::nanoseconds timeout;
    std::vector<std::chrono::nanoseconds> gaps;  // the last one repeats
    std::string want;
  };
  std::vector<std::chrono::nanoseconds> calm_in_between = repeat(11, 100ms);
  calm_in_between.push_back(1s);
  calm_in_between.push_back(100ms);
  const std::vector<Case> cases = {
      // Above the limit from the 11th failure (t = 1.1 s); 5 s later, at
      // the 61st, it gives up.
      {"every 100 ms", 1, 5s, {100ms}, "giving up after 61 errors at 10.00/sec since 2021-01-01 00:00:01.1 +0000 UTC"},
      // Above at 1.1 s, below again after the 1 s gap (average 4 < 5), above
      // from 2.2 s: the time-out counts from there, so it gives up at 4.2 s.
      {"calm spell restarts the time-out", 5, 2s, calm_in_between,
       "giving up after 33 errors at 10.00/sec since 2021-01-01 00:00:02.2 +0000 UTC"},
      // No options: 1 per second for 1 s, an average that is just the latest
      // rate after the warm-up. Above at the 11th failure (0.55 s); the 1 s
      // time-out has passed at the 31st (1.55 s).
      {"defaults", 0, 0s, {50ms}, "giving up after 31 errors at 20.00/sec since 2021-01-01 00:00:00.55 +0000 UTC"},
  };
  for (const Case& c : cases) {
    clk_.Set(clock::FakeClock::kDefaultStart);
    FailingBody body{&clk_, c.gaps, /*forever=*/true};
    RunOptions opts;
    opts.RateLimit = c.rate;
    opts.Timeout = c.timeout;
    opts.Clock = &clk_;
    const int status = log::logtest::ExitStatusOf([&] { (void)robustly::Run(std::ref(body), opts); });
    EXPECT_EQ(status, 2) << c.name;
    const auto lines = sink_->Take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_THAT(lines[0], HasSubstr("[FATAL] ")) << c.name;
    EXPECT_THAT(lines[0], EndsWith(c.want + "\n")) << c.name;
  }
}

// A time-out at the end of the duration range (a huge robust-timeout) means
// "never give up"; it must not wrap round and give up at once.
TEST_F(RobustlyTest, LongestTimeoutNeverGivesUp) {
  FailingBody body{&clk_, repeat(100, 100ms)};
  RunOptions opts;
  opts.Timeout = std::chrono::nanoseconds::max();
  opts.Clock = &clk_;
  auto got = robustly::Run(std::ref(body), opts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 100);
  EXPECT_THAT(sink_->Take(), ::testing::IsEmpty());
}

TEST_F(RobustlyTest, ReportsEachFailureWithItsStackWhenAsked) {
  std::vector<std::vector<std::string>> reports;
  int calls = 0;
  auto body = [&] {
    switch (calls++) {
      case 0:
        throw std::logic_error("bad state");
      case 1:
        throw 42;  // not an exception class: still a failure
      default:
        return;
    }
  };
  RunOptions opts;
  opts.Clock = &clk_;
  opts.PrintStack = true;
  opts.Logger = [&](std::span<const log::Arg> values) {
    std::vector<std::string> texts;
    for (const log::Arg& v : values) texts.push_back(log::Sprint(std::span<const log::Arg>(&v, 1)));
    reports.push_back(texts);
  };
  auto got = robustly::Run(body, opts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[0].size(), 1u) << "one text per report";
  ASSERT_EQ(reports[1].size(), 1u);
  EXPECT_THAT(reports[0][0], StartsWith("[robustly] bad state\n  "));
  EXPECT_THAT(reports[1][0], StartsWith("[robustly] unknown exception\n  "));
  EXPECT_THAT(reports[0][0], EndsWith("\n"));

  // Without PrintStack nothing is reported.
  reports.clear();
  calls = 0;
  opts.PrintStack = false;
  ASSERT_TRUE(robustly::Run(body, opts).has_value());
  EXPECT_TRUE(reports.empty());
}

TEST_F(RobustlyTest, DefaultLoggerWritesToStandardError) {
  bool failed = false;
  RunOptions opts;
  opts.Clock = &clk_;
  opts.PrintStack = true;
  ::testing::internal::CaptureStderr();
  auto got = robustly::Run(
      [&] {
        if (!std::exchange(failed, true)) throw std::runtime_error("once");
      },
      opts);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1);
  EXPECT_THAT(err, StartsWith("[robustly] once\n"));
}

TEST_F(RobustlyTest, RefusesOptionsThatMakeNoSense) {
  struct Case {
    const char* name;
    RunOptions opts;
  };
  std::vector<Case> cases(4);
  cases[0] = {"negative rate", {}};
  cases[0].opts.RateLimit = -1;
  cases[1] = {"rate not a number", {}};
  cases[1].opts.RateLimit = std::nan("");
  cases[2] = {"negative time-out", {}};
  cases[2].opts.Timeout = -1s;
  cases[3] = {"negative retry delay", {}};
  cases[3].opts.RetryDelay = -1ms;
  for (const Case& c : cases) {
    int calls = 0;
    auto got = robustly::Run([&] { ++calls; }, c.opts);
    EXPECT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
  }
}

// The pause before a restart is measured on the given clock, and a stop
// during it ends Run without another attempt.
TEST_F(RobustlyTest, PausesBeforeEachRestartUntilStopped) {
  chan::Signal stop;
  chan::Queue<int> attempts(10);
  chan::Queue<Result<int>> result(1);
  RunOptions opts;
  opts.Clock = &clk_;
  opts.RetryDelay = 3s;
  opts.Stop = &stop;
  chan::Task task = chan::Go("robust", [&] {
    int n = 0;
    result.Send(robustly::Run(
        [&] {
          attempts.Send(++n);
          throw std::runtime_error("again");
        },
        opts));
  });

  EXPECT_EQ(attempts.Receive(), 1);
  clk_.WaitForSleepers(1);
  clk_.Advance(2999ms);
  EXPECT_EQ(clk_.Sleepers(), 1u);
  EXPECT_FALSE(attempts.TryReceive().has_value()) << "restarted before the pause ended";
  clk_.Advance(1ms);
  EXPECT_EQ(attempts.Receive(), 2);
  clk_.WaitForSleepers(1);
  stop.Fire();
  auto got = result.Receive();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, 2);
  task.Join();
  EXPECT_FALSE(attempts.TryReceive().has_value());
}

}  // namespace
}  // namespace bw::robustly
