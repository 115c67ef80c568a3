/*
 * Drives currentError with a fake clock and a capturing log sink. Each scripted step advances the
 * clock, reports an outcome, and compares Update's answer and the exact lines written. The
 * remaining tests cover coded errors that repeat by code while their texts change, an empty code,
 * filling the memory with Set, and a new logger's prefix and accessors.
 */
#include "common/err_logger.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/logtest/logtest.h"

namespace bw::common {
namespace {

using namespace std::chrono_literals;

class ErrLoggerTest : public ::testing::Test {
 protected:
  // The expected form of a line is level tag, process id, then prefix and text; the sink leaves
  // out the time.
  static std::string Warn(const std::string& text) {
    return "[WARN] pid[" + std::to_string(::getpid()) + "] " + text + "\n";
  }
  static std::string Debug(const std::string& text) {
    return "[DEBUG] pid[" + std::to_string(::getpid()) + "] " + text + "\n";
  }

  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::WithoutTime);
  // Debug level is on so that the repeats written at interval 0 are captured.
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
  clock::FakeClock clock_;
};

// One step of a script: wait, then report an outcome; what Update answers and
// which lines it writes.
struct Step {
  std::chrono::nanoseconds wait;
  std::optional<Error> err;  // none: success
  bool warned;
  // The first letter picks the level, and the text starts after the colon, at index 2.
  std::vector<std::string> lines;  // "W:text" or "D:text"
};

TEST_F(ErrLoggerTest, Scripts) {
  const Error boom("boom");
  const Error other("other");
  struct Script {
    const char* name;
    std::chrono::nanoseconds interval;
    bool sticky;
    std::vector<Step> steps;
  };
  // In the interval script, 9 plus 1 minutes reach the 10-minute interval exactly (>=), so that
  // repeat warns. The next 9 minutes count from the renewed time. other and then boom are each a
  // new code, so both warn at once.
  const std::vector<Script> scripts = {
      {"interval 0 repeats at debug level",
       0s,
       true,
       {{0s, boom, true, {"W:p: boom"}}, {1s, boom, false, {"D:p: boom"}}, {1h, boom, false, {"D:p: boom"}}}},
      {"non-sticky: a success clears, the same error is warned at once",
       10min,
       false,
       {{0s, boom, true, {"W:p: boom"}}, {1s, std::nullopt, false, {}}, {1s, boom, true, {"W:p: boom"}}}},
      {"sticky: a success changes nothing",
       10min,
       true,
       {{0s, boom, true, {"W:p: boom"}}, {1s, std::nullopt, false, {}}, {1s, boom, false, {}}}},
      {"interval: repeats warned once it has passed, then the time is renewed",
       10min,
       false,
       {{0s, boom, true, {"W:p: boom"}},
        {9min, boom, false, {}},
        {1min, boom, false, {"W:p: boom"}},
        {9min, boom, false, {}},
        {1min, other, true, {"W:p: other"}},
        {0s, boom, true, {"W:p: boom"}}}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    // Each script gets a fresh logger but shares the clock; every script starts with a new code,
    // which sets the time it measures from.
    currentError e = ErrLogger("p:", s.interval, s.sticky, clock_);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = s.steps[i];
      clock_.Advance(step.wait);
      EXPECT_EQ(e.Update(step.err), step.warned);
      std::vector<std::string> want;
      for (const std::string& l : step.lines) want.push_back(l[0] == 'W' ? Warn(l.substr(2)) : Debug(l.substr(2)));
      // Take empties the sink, so each step sees only its own lines.
      EXPECT_EQ(sink_->Take(), want);
    }
  }
}

TEST_F(ErrLoggerTest, CodedErrorsRepeatByCode) {
  currentError e = ErrLogger("getStuff:", 1h, false, clock_);
  EXPECT_TRUE(e.Update(simpleCodedError(Error("Throttling: request 1"), "Throttling")));
  // The request id differs but the code matches, so this repeat stays quiet within the hour.
  EXPECT_FALSE(e.Update(simpleCodedError(Error("Throttling: request 2"), "Throttling")));
  EXPECT_TRUE(e.Update(simpleCodedError(Error("Denied: request 3"), "Denied")));
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{Warn("getStuff: Throttling: request 1"),
                                                     Warn("getStuff: Denied: request 3")}));
  EXPECT_EQ(e.LastTextCode(), "Denied");
}

TEST_F(ErrLoggerTest, EmptyCodeNeverCountsAsNew) {
  const simpleCodedError blank(Error("no code"), "");
  currentError e = ErrLogger("", 1min, false, clock_);
  // The logger starts with an empty remembered code, so an empty code is a repeat and never new.
  EXPECT_FALSE(e.Update(blank)) << "same as no remembered code";
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{Warn("no code")}) << "lastLog is the zero time: at once";
  clock_.Advance(30s);
  EXPECT_FALSE(e.Update(blank));
  EXPECT_TRUE(sink_->Take().empty());
  // 30 s plus 30 s reaches the one-minute interval counted from the first warning, so one line
  // follows.
  clock_.Advance(30s);
  EXPECT_FALSE(e.Update(blank));
  EXPECT_EQ(sink_->Take().size(), 1u);
}

TEST_F(ErrLoggerTest, SetRemembersWithoutWriting) {
  currentError e = ErrLogger("cw:", 1h, false, clock_);
  // An error without a code of its own uses its text, boom, as the code.
  e.Set(Error("boom"));
  EXPECT_EQ(e.LastTextCode(), "boom");
  EXPECT_EQ(e.LastLog(), clock_.Now());
  // 59 minutes after Set is under the hour, so the repeat is silent; at 60 minutes it warns.
  clock_.Advance(59min);
  EXPECT_FALSE(e.Update(Error("boom")));
  EXPECT_TRUE(sink_->Take().empty());
  clock_.Advance(1min);
  EXPECT_FALSE(e.Update(Error("boom")));
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{Warn("cw: boom")});

  e.Set(std::nullopt);
  EXPECT_EQ(e.LastTextCode(), "");
  EXPECT_EQ(e.LastLog(), clock::TimePoint{});
}

TEST_F(ErrLoggerTest, Prefix) {
  EXPECT_EQ(ErrLogger("getInnodbStatus:", 0s, true).Prefix(), "getInnodbStatus: ");
  EXPECT_EQ(ErrLogger("", 0s, true).Prefix(), "");
  const currentError e = ErrLogger("x", 1h, true);
  EXPECT_EQ(e.LastTextCode(), "");
  EXPECT_EQ(e.LastLog(), clock::TimePoint{});
  EXPECT_EQ(e.Interval(), 1h);
  EXPECT_TRUE(e.Sticky());
}

}  // namespace
}  // namespace bw::common
