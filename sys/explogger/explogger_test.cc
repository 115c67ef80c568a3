#include "sys/explogger/explogger.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bw::sys::explogger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const TimePoint kStart = TimePoint(std::chrono::seconds(1609459200));

// Collects the seconds (since kStart) at which something was logged, and the
// line a line logger would have written.
struct Recorder {
  std::vector<long> at;
  std::vector<std::string> lines;
  TimePoint base = kStart;
  TimePoint now = kStart;

  LogFunction Logger() {
    return [this](std::span<const log::Arg> values) {
      at.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - base).count()));
      lines.push_back(log::Sprintln(values));
    };
  }
};

const Error kBoom("boom");

TEST(ExpLogger, DoublesTheSilenceUpToTheCap) {
  Recorder rec;
  expLoggerState s = New(10, rec.Logger(), "CW/GetLogEvents:");
  for (long t = 0; t <= 3081; ++t) {
    rec.now = kStart + std::chrono::seconds(t);
    s.Error(rec.now, kBoom);
  }
  EXPECT_THAT(rec.at, ElementsAreArray<long>({0, 3, 8, 17, 34, 67, 132, 261, 518, 1031, 2056, 3081}));
  EXPECT_EQ(rec.lines.front(), "CW/GetLogEvents: boom\n");
  EXPECT_EQ(s.TotalFailCount(), 3082u);
  EXPECT_EQ(s.FailCount(), 10);
}

TEST(ExpLogger, SuccessStartsOver) {
  Recorder rec;
  expLoggerState s = New(10, rec.Logger(), "p");
  const Status ok = Ok();
  const Status bad = Fail(kBoom);
  // Errors at 0..9 s log at 0, 3 and 8; a success at 10 s; an error at 11 s
  // logs at once, the next no earlier than 2 s after it.
  for (long t = 0; t <= 14; ++t) {
    rec.now = kStart + std::chrono::seconds(t);
    const bool clean = s.VerifyNoError(rec.now, t == 10 ? ok : bad);
    EXPECT_EQ(clean, t == 10) << t;
  }
  EXPECT_THAT(rec.at, ElementsAre(0, 3, 8, 11, 14));
  EXPECT_EQ(s.TotalFailCount(), 14u);

  // A value result works the same way.
  rec.now = kStart + 15s;
  EXPECT_TRUE(s.VerifyNoError(rec.now, Result<int>(7)));
  EXPECT_EQ(s.FailCount(), 0);
  EXPECT_FALSE(s.VerifyNoError(rec.now, Result<int>(Fail(kBoom))));
  EXPECT_EQ(rec.at.back(), 15);
}

// Near the end of representable time the next instant is held at the last
// one instead of wrapping round into the past (which would log every error);
// a success still starts over.
TEST(ExpLogger, NextInstantSaturatesAtTheEndOfTime) {
  Recorder rec;
  rec.base = TimePoint::max() - 10s;
  expLoggerState s = New(10, rec.Logger(), "p");
  for (long t : {0, 3, 8, 9}) {
    rec.now = rec.base + std::chrono::seconds(t);
    s.Error(rec.now, kBoom);
  }
  EXPECT_THAT(rec.at, ElementsAre(0, 3, 8));
  s.Reset();
  s.Error(rec.now, kBoom);
  EXPECT_THAT(rec.at, ElementsAre(0, 3, 8, 9));
}

}  // namespace
}  // namespace bw::sys::explogger
