#include "aws/slowlog/slowlog.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logtest/logtest.h"

namespace bw::aws::slowlog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace rds = awsapi::rds;
namespace logtest = ::bw::log::logtest;

// A clock on which every sleep passes at once, remembered.
class SkippingClock final : public clock::Clock {
 public:
  clock::TimePoint Now() const override { return now_; }
  bool WaitUntil(chan::Notifier&, clock::TimePoint deadline) const override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - now_));
    if (deadline > now_) now_ = deadline;
    return true;
  }
  mutable std::vector<std::chrono::seconds> sleeps;

 private:
  mutable clock::TimePoint now_ = clock::FakeClock::kDefaultStart;
};

// What one call of the download task asked.
struct Call {
  std::string op;  // "list" or "get"
  std::string file, marker;
  int64_t lines = 0;
};

// Answers calls in order from a script; once the script is used up, the
// task is stopped.
class ScriptedLogs final : public rds::LogFiles {
 public:
  using ListReply = Result<rds::DescribeDBLogFilesOutput>;
  using GetReply = Result<rds::DownloadDBLogFilePortionOutput>;

  explicit ScriptedLogs(chan::Signal& stop) : stop_(stop) {}

  void List(ListReply r) { script_.push_back(Step{true, std::move(r), {}}); }
  void Get(GetReply r) { script_.push_back(Step{false, {}, std::move(r)}); }

  ListReply DescribeDBLogFiles(const rds::DescribeDBLogFilesInput& in) override {
    calls.push_back({"list", in.FilenameContains, "", in.MaxRecords.value_or(0)});
    auto s = next(true);
    if (!s) return Fail("script used up");
    return s->list;
  }
  GetReply DownloadDBLogFilePortion(const rds::DownloadDBLogFilePortionInput& in) override {
    calls.push_back({"get", in.LogFileName, in.Marker.value_or("<none>"), in.NumberOfLines.value_or(0)});
    auto s = next(false);
    if (!s) return Fail("script used up");
    return s->get;
  }

  std::vector<Call> calls;

 private:
  struct Step {
    bool isList;
    ListReply list;
    GetReply get;
  };
  std::optional<Step> next(bool isList) {
    if (script_.empty()) {
      stop_.Fire();
      return std::nullopt;
    }
    Step s = std::move(script_.front());
    script_.pop_front();
    EXPECT_EQ(s.isList, isList) << "call " << calls.size();
    return s;
  }

  chan::Signal& stop_;
  std::deque<Step> script_;
};

rds::DescribeDBLogFilesOutput files(std::vector<std::pair<std::string, int64_t>> namesWritten) {
  rds::DescribeDBLogFilesOutput out;
  for (auto& [name, written] : namesWritten) out.DescribeDBLogFiles.push_back({name, written, 100});
  return out;
}

rds::DownloadDBLogFilePortionOutput portion(std::string data, std::string marker, bool pending = false) {
  return {std::move(data), pending, std::move(marker)};
}

tl::unexpected<Error> binaryData() {
  return Fail(Error::WithServiceCode("InvalidParameterValue: This file contains binary data and should be downloaded.",
                                "InvalidParameterValue"));
}

class FetchTest : public ::testing::Test {
 protected:
  void run(int64_t lineCount = kLinesPerPortion) {
    FetchSlowLogFromRDS(lines_, reset_, logs_, "db1", lineCount, kLogFile, kLogType, clock_, stop_);
  }
  std::vector<std::string> takeLines() {
    std::vector<std::string> out;
    while (auto b = lines_.TryReceive()) b->ForEach([&out](std::string_view l) { out.emplace_back(l); });
    return out;
  }

  std::shared_ptr<logtest::CaptureSink> sink_ = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs_scope_{sink_, log::LogLevel::kDebug};
  chan::Signal stop_;
  ScriptedLogs logs_{stop_};
  SkippingClock clock_;
  LineQueue lines_{10000};
  ResetQueue reset_{1};
  const std::string log_ = kLogFile;
};

// The start: one listing (its identity not kept), an empty line, a second
// listing that finds a new identity with the file being read the newest, so
// another empty line; the first download asks for the last line without a
// marker, and later downloads go on from the marker it returned.
TEST_F(FetchTest, FirstCycleStartsAtTheEndOfTheFile) {
  logs_.List(files({{log_, 2000}, {log_ + ".2021-01-01.00", 1000}}));
  logs_.List(files({{log_, 2000}, {log_ + ".2021-01-01.00", 1000}}));
  logs_.Get(portion("old last line\n", "3:5000"));
  logs_.Get(portion("# Time: a\nselect 1;\n\n", "3:5021"));
  run();
  ASSERT_EQ(logs_.calls.size(), 5u);
  EXPECT_EQ(logs_.calls[0].op, "list");
  EXPECT_EQ(logs_.calls[0].file, "slow");  // FilenameContains
  EXPECT_EQ(logs_.calls[0].lines, 10);     // MaxRecords
  EXPECT_EQ(logs_.calls[2].marker, "<none>");
  EXPECT_EQ(logs_.calls[2].lines, 1);
  EXPECT_EQ(logs_.calls[3].marker, "3:5000");
  EXPECT_EQ(logs_.calls[3].lines, 10000);
  EXPECT_THAT(takeLines(), ElementsAre("", "", "old last line", "# Time: a", "select 1;"));
  EXPECT_THAT(clock_.sleeps, ElementsAre(5s, 5s));  // nothing pending after either download
}

// The shutdown cancelling the first listing is no failure of the service:
// the task ends without the listing's fatal message (which would end the
// agent with status 1 instead of its orderly shutdown).
TEST_F(FetchTest, AShutdownDuringTheFirstListingEndsTheTaskQuietly) {
  run();  // the empty script fires the stop at the first call and fails it
  ASSERT_EQ(logs_.calls.size(), 1u);
  EXPECT_TRUE(takeLines().empty());
  EXPECT_FALSE(sink_->Contains(kErrGettingFilename));
}

// A portion cut by the service keeps its whole lines only, and the next one
// starts right after them.
TEST_F(FetchTest, ACutPortionIsTrimmedAndTheMarkerCorrected) {
  logs_.List(files({{log_, 2000}}));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("x\n", "3:100"));
  logs_.Get(portion(std::string("line one\nline two\nline th") + std::string(kTruncationNotice), "3:900", true));
  logs_.Get(portion("ree\n", "3:900"));
  run();
  ASSERT_EQ(logs_.calls.size(), 6u);
  // 100 + "line one\nline two" (17) + 1
  EXPECT_EQ(logs_.calls[4].marker, "3:118");
  EXPECT_THAT(takeLines(), ElementsAre("", "", "x", "line one", "line two", "ree"));
  EXPECT_TRUE(sink_->Contains("adjusted marker 3:900 -> 118"));
}

// Binary data: the lines per download are halved to 625 without sleeping,
// then 1024, 2048, 4096 bytes are skipped, each with an empty line and a
// 3 s pause; the next success names the total and restores 10000 lines.
TEST_F(FetchTest, BinaryDataHalvesThenSkips) {
  logs_.List(files({{log_, 2000}}));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("x\n", "3:100"));
  for (int i = 0; i < 5; ++i) logs_.Get(binaryData());
  // Every skip is followed by a refresh.
  for (int i = 0; i < 2; ++i) {
    logs_.List(files({{log_, 2000}}));
    logs_.Get(binaryData());
  }
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("", "3:100"));
  run();
  std::vector<int64_t> asked;
  std::vector<std::string> markers;
  for (const Call& c : logs_.calls) {
    if (c.op == "get") {
      asked.push_back(c.lines);
      markers.push_back(c.marker);
    }
  }
  EXPECT_THAT(asked, ElementsAre(1, 10000, 5000, 2500, 1250, 625, 625, 625, 625));
  EXPECT_THAT(markers, ElementsAre("<none>", "3:100", "3:100", "3:100", "3:100", "3:100", "3:1124", "3:3172",
                                   "3:7268"));
  EXPECT_THAT(sink_->LinesWith("will skip"),
              ElementsAre(HasSubstr("[markerAws=3:1124] will skip 1024 bytes"),
                          HasSubstr("[markerAws=3:3172] will skip 2048 bytes"),
                          HasSubstr("[markerAws=3:7268] will skip 4096 bytes")));
  EXPECT_TRUE(sink_->Contains("successfully skipped binary data; skipped 7168 bytes with 7 API calls"));
  // The last download made no progress.
  EXPECT_THAT(clock_.sleeps, ElementsAre(5s, 3s, 3s, 3s, 5s));
}

TEST_F(FetchTest, TwentyReducedSuccessesRestoreTheLines) {
  logs_.List(files({{log_, 2000}}));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("x\n", "3:100"));
  logs_.Get(binaryData());
  for (int i = 0; i < 21; ++i) logs_.Get(portion("y\n", "3:" + std::to_string(200 + i), true));
  run();
  std::vector<int64_t> asked;
  for (const Call& c : logs_.calls) {
    if (c.op == "get") asked.push_back(c.lines);
  }
  ASSERT_EQ(asked.size(), 24u);  // the last one finds the script used up
  EXPECT_EQ(asked[21], 5000);  // the twentieth reduced success ...
  EXPECT_EQ(asked[22], 10000);
  EXPECT_EQ(sink_->LinesWith("binary data disappeared; resetting read parameters").size(), 1u);
}

// Binary data where the marker cannot be moved on (the "0" of a rotated
// file) gives up the file: the marker is emptied, so the next download
// starts at the end.
TEST_F(FetchTest, ASkipThatCannotMoveTheMarkerGivesUpTheFile) {
  logs_.List(files({{log_, 2000}}));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("x\n", "3:100"));
  logs_.Get(portion("", "3:100"));
  logs_.List(files({{log_, 3000}, {log_ + ".2021-01-01.00", 2000}}));
  logs_.Get(binaryData());
  logs_.List(files({{log_, 3000}, {log_ + ".2021-01-01.00", 2000}}));
  run(kMinLinesPerPortion);
  ASSERT_EQ(logs_.calls.size(), 8u);
  EXPECT_EQ(logs_.calls[5].marker, "0");
  EXPECT_TRUE(sink_->Contains("Slow log reading error, skipping file: DownloadDBLogFilePortion failed: "
                              "InvalidParameterValue: This file contains binary data"));
  EXPECT_THAT(takeLines(), ElementsAre("", "", "x", "", ""));
  EXPECT_THAT(clock_.sleeps, ElementsAre(5s, 5s, 3s, 3s));
}

TEST_F(FetchTest, ListingsTheTaskRefuses) {
  std::vector<std::pair<std::string, int64_t>> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({log_ + "." + std::to_string(i), i});
  logs_.List(files(ten));
  auto set = getSlowlogFilenameHash(logs_, "db1", "slow", clock_);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "DescribeDBLogFiles returned too many files");
  logs_.List(files({}));
  set = getSlowlogFilenameHash(logs_, "db1", "slow", clock_);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "DescribeDBLogFiles returned no files");
  // Newest first; equal times keep the service's order.
  logs_.List(files({{"b", 5}, {"a", 9}, {"c", 9}}));
  set = getSlowlogFilenameHash(logs_, "db1", "slow", clock_);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->identity, "ac");
  EXPECT_EQ(set->newest, "a");
}

// A rotation (a new identity with the file being read the newest) reads the
// file again from its start, after an empty line.
TEST_F(FetchTest, ARotationReadsTheNewFileFromItsStart) {
  logs_.List(files({{log_, 2000}}));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("x\n", "3:100"));
  logs_.Get(portion("", "3:100"));  // no progress: refresh
  logs_.List(files({{log_, 3000}, {log_ + ".2021-01-01.00", 2000}}));
  logs_.Get(portion("fresh\n", "4:6"));
  run();
  ASSERT_EQ(logs_.calls.size(), 7u);
  EXPECT_EQ(logs_.calls[5].marker, "0");
  EXPECT_THAT(takeLines(), ElementsAre("", "", "x", "", "fresh"));
}

// A reset request is taken after a download that made progress: the next
// cycle lists again and starts at the end.
TEST_F(FetchTest, AResetMovesToTheEndAfterProgress) {
  logs_.List(files({{log_, 2000}}));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("x\n", "3:100"));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("y\n", "3:200"));
  logs_.Get(portion("z\n", "3:900"));
  reset_.TrySend(true);
  run();
  ASSERT_EQ(logs_.calls.size(), 7u);
  // The request was waiting already: the first download takes it.
  EXPECT_EQ(logs_.calls[3].op, "list");
  EXPECT_EQ(logs_.calls[4].marker, "<none>");
  EXPECT_EQ(logs_.calls[5].marker, "3:200");
  EXPECT_TRUE(sink_->Contains("resetting read pointer"));
}

TEST_F(FetchTest, ThrottlingWaitsLongerAndAGoneInstanceEndsTheTask) {
  logs_.List(files({{log_, 2000}}));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(portion("x\n", "3:100"));
  logs_.Get(Fail(Error::WithServiceCode("Throttling: Rate exceeded", "Throttling")));
  logs_.List(files({{log_, 2000}}));
  logs_.Get(Fail(Error::WithServiceCode("DBInstanceNotFound: DBInstance db1 not found.", "DBInstanceNotFound")));
  logs_.List(files({{log_, 2000}}));  // never asked for
  run();
  EXPECT_EQ(logs_.calls.size(), 6u);
  EXPECT_FALSE(stop_.Fired());
  EXPECT_THAT(clock_.sleeps, ElementsAre(5s, 27s, 3s));
  EXPECT_TRUE(sink_->Contains("Slow log reading error: DownloadDBLogFilePortion failed: Throttling: Rate exceeded"));
}

TEST(SlowLogMarkerTest, IncrementMarker) {
  struct Case {
    std::string marker;
    int64_t n;
    bool ok;
    std::string after;
  };
  const Case cases[] = {
      {"3:100", 1024, true, "3:1124"},
      {"0:0", 1, true, "0:1"},
      {"", 1024, false, ""},
      {"100", 1024, false, "100"},
      {"3:1:2", 5, false, "3:1:2"},
      {"3:x", 5, false, "3:x"},
      {"x:5", 5, false, "x:5"},
      {"3:9223372036854775807", 1, false, "3:9223372036854775807"},
  };
  for (const Case& c : cases) {
    std::string m = c.marker;
    EXPECT_EQ(incrementMarker(m, c.n), c.ok) << c.marker;
    EXPECT_EQ(m, c.after) << c.marker;
  }
}

TEST(SlowLogMarkerTest, PortionErrors) {
  chan::Signal stop;
  ScriptedLogs logs(stop);
  fileIndex cur, prev;
  std::string marker = "3:5";
  const std::pair<rds::DownloadDBLogFilePortionOutput, std::string> cases[] = {
      {{std::nullopt, false, "3:5"}, "DownloadDBLogFilePortion failed: LogFileData is nil"},
      {{"", std::nullopt, "3:5"}, "DownloadDBLogFilePortion failed: AdditionalDataPending is nil"},
      {{"", false, std::nullopt}, "DownloadDBLogFilePortion failed: Marker is nil"},
      {{"", false, "35"}, "DownloadDBLogFilePortion failed: Marker format not recognized"},
      {{"", false, "a:5"}, "DownloadDBLogFilePortion failed: Atoi parsing \"a\": invalid syntax"},
      {{"", false, "3:b"}, "DownloadDBLogFilePortion failed: ParseInt parsing \"b\": invalid syntax"},
  };
  for (const auto& [reply, want] : cases) {
    logs.Get(reply);
    auto p = getSlowLogFromRDS(logs, kLogFile, "db1", 10, cur, prev, marker);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), want);
    EXPECT_EQ(marker, "3:5");
  }
}

}  // namespace
}  // namespace bw::aws::slowlog
