// The pure steps of the CloudWatch code and the enhanced-monitoring task over
// a scripted log reader on a fake clock.

#include <gtest/gtest.h>

#include <deque>

#include "chan/task.h"
#include "log/logtest/logtest.h"
#include "metricagent/cloudwatch_internal.h"

namespace bw::metricagent {
namespace {

using namespace std::chrono_literals;
namespace cw = awsapi::cloudwatch;

TEST(EnhancedReport, SectionsBecomeGauges) {
  struct Case {
    const char* what;
    const char* json;
    std::map<std::string, double> want;
  } cases[] = {
      {"object section, negative and text values skipped",
       R"({"memory":{"hugePagesFree":3,"free":-1,"total":"7"},"engine":"MYSQL","uptime":5})",
       {{"aws.aws_rds_os.memory.huge_pages_free", 3}}},
      {"array section summed, percent members dropped",
       R"({"diskIO":[{"readIOsPS":1.5,"util":"x"},{"readIOsPS":2,"writeKbPS":4}],
           "fileSys":[{"usedPercent":50,"used":10},{"used":5},7]})",
       {{"aws.aws_rds_os.diskio.read_iosps", 3.5}, {"aws.aws_rds_os.diskio.write_kb_ps", 4},
        {"aws.aws_rds_os.filesys.used", 15}}},
      {"a section of another kind is ignored", R"({"tasks":5,"swap":{"in":0}})", {{"aws.aws_rds_os.swap.in", 0}}},
  };
  for (const auto& c : cases) {
    auto got = parseEnhancedReport(c.json);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  EXPECT_EQ(parseEnhancedReport("{}").error().Text(), "empty payload");
  EXPECT_FALSE(parseEnhancedReport("[1]"));
  EXPECT_FALSE(parseEnhancedReport("{\"memory\":"));
}

TEST(CloudWatchErrors, CodesAndListErrorText) {
  Error aws = Error::WithServiceCode("Throttling: Rate exceeded", "Throttling");
  Error plain("dial tcp: connection refused");
  EXPECT_EQ(getCwPseudoErrCode(&aws), "Throttling");
  EXPECT_EQ(getCwPseudoErrCode(&plain), "dial tcp");
  EXPECT_EQ(getCwPseudoErrCode(nullptr), "");
  EXPECT_EQ(getCodedError(nullptr), std::nullopt);

  errCWListMetrics first{aws, 1}, third{plain, 3};
  EXPECT_EQ(first.Text(), "unable to read cloudwatch metrics: Throttling: Rate exceeded");
  EXPECT_EQ(third.Text(), "unable to read cloudwatch metrics, page 3: dial tcp: connection refused");
  Error e = third.AsError();
  EXPECT_EQ(getCodedError(&e)->TextCode(), "dial tcp");
}

TEST(CloudWatchPass, OncePerMinuteBetween20And59SecondsPast) {
  for (std::uint32_t minute = 1609459200; minute < 1609459200 + 3600; minute += 60) {
    for (std::uint32_t now : {minute - 59, minute}) {
      std::uint32_t next = nextCloudWatchPass(now, 0xabcdef12345ULL);
      EXPECT_GE(next, minute + 20);
      EXPECT_LE(next, minute + 59);
    }
  }
  // The second depends on the host.
  int differ = 0;
  for (std::uint64_t h = 1; h < 20; h++) differ += nextCloudWatchPass(1609459200, h) != nextCloudWatchPass(1609459200, 0);
  EXPECT_GT(differ, 10);
}

TEST(CloudWatchSort, NewestDatapointFirstAndMissingTimeLast) {
  std::vector<cw::Datapoint> d(3);
  d[0].timestamp = clock::TimePoint(10s);
  d[2].timestamp = clock::TimePoint(20s);
  std::sort(d.begin(), d.end(), byLatestCWPoint);
  EXPECT_EQ(d[0].timestamp, clock::TimePoint(20s));
  EXPECT_EQ(d[2].timestamp, std::nullopt);
}

// The enhanced-monitoring task against a scripted reader: each tick is
// handed over unbuffered, so the task has finished the previous one when the
// next hand-over completes.
class Enhanced : public ::testing::Test {
 protected:
  void SetUp() override {
    shared.enhancedMonitoringStream = "db-ABC";
    shared.enhancedMonitoringInterval = 3;
  }
  void start() {
    task = chan::Go("enhanced", [this](const chan::Signal&) {
      getEnhancedMetrics(
          [this](const awsapi::logs::GetLogEventsInput& in) -> Result<awsapi::logs::GetLogEventsOutput> {
            std::lock_guard lock(mu);
            requests.push_back(in);
            if (replies.empty()) return awsapi::logs::GetLogEventsOutput{};
            auto r = replies.front();
            replies.pop_front();
            return r;
          },
          *pool, shared, ticks, clk);
    });
  }
  // One tick; returns once the task has taken it (and so finished the one
  // before). The clock stays put: the task counts ticks, and judges reports
  // against the clock.
  void tick() {
    tickTime += 1s;
    ticks.Send(tickTime);
  }
  void finish() {
    ticks.Close();
    task.Join();
  }
  static Result<awsapi::logs::GetLogEventsOutput> event(std::int64_t ms, std::string message) {
    awsapi::logs::GetLogEventsOutput out;
    out.events.push_back({ms, std::move(message), ms});
    return out;
  }
  std::int64_t ms(std::chrono::seconds fromNow) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>((clk.Now() + fromNow).time_since_epoch()).count();
  }

  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  clock::FakeClock clk;
  clock::TimePoint tickTime = clk.Now();
  CloudWatchShared shared{clk};
  std::shared_ptr<metricpool::Pool> pool = metricpool::New({.HostID = 1, .MetricTimeout = 360s, .Now = &clk});
  core::polytick::TickQueue ticks{0};
  std::mutex mu;
  std::deque<Result<awsapi::logs::GetLogEventsOutput>> replies;  // guarded by mu
  std::vector<awsapi::logs::GetLogEventsInput> requests;          // guarded by mu
  chan::Task task;
};

TEST_F(Enhanced, FreshFutureStaleAndBadReportsAtTheInterval) {
  const std::int64_t startMs = ms(0s);
  // Polls fall on the 3rd tick, then every 3rd.
  replies = {event(ms(-181s), "{\"memory\":{\"free\":1}}"),  // stale
             event(ms(1s), "{\"memory\":{\"free\":2}}"),     // in the future
             event(ms(-180s), "not json"),                    // exactly 180 s old: accepted, but bad JSON
             event(ms(-1s), "{\"memory\":{\"free\":4},\"network\":[{\"rx\":1},{\"rx\":2}]}")};
  start();
  for (int i = 0; i < 16; i++) tick();
  finish();

  std::lock_guard lock(mu);
  // Ticks 3, 6, 9, 12 and 15; 15 finds nothing new after a report with
  // values, so 16 asks once more.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].start_time, startMs);
  EXPECT_EQ(requests[0].log_group_name, "RDSOSMetrics");
  EXPECT_EQ(requests[0].log_stream_name, "db-ABC");
  EXPECT_EQ(requests[0].limit, 1);
  EXPECT_EQ(requests[0].start_from_head, false);
  EXPECT_EQ(requests[2].start_time, startMs) << "stale and future reports do not move the start";
  EXPECT_EQ(requests[3].start_time, startMs - 180000 + 1) << "a report read, bad or not, moves it";
  auto s = pool->Sample();
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Get("aws.aws_rds_os.memory.free").Value, 4);
  EXPECT_EQ(s.Get("aws.aws_rds_os.network.rx").Value, 3);
  EXPECT_TRUE(sink->Contains("CW/GetLogEvents: remote timestamp in the past"));
  EXPECT_TRUE(sink->Contains("CW/GetLogEvents: remote timestamp in the future"));
  EXPECT_TRUE(sink->Contains("CW/GetLogEvents: invalid JSON report"));
}

TEST_F(Enhanced, NoNewReportIsAskedForOnceMoreOnTheNextTickOnly) {
  shared.enhancedMonitoringInterval = 2;
  replies = {event(ms(0s), "{\"swap\":{\"out\":1}}")};
  start();
  for (int i = 0; i < 8; i++) tick();
  finish();
  // Tick 2 reads the report, 4 finds nothing and 5 asks once more; then
  // every 2nd tick again: 7.
  std::lock_guard lock(mu);
  EXPECT_EQ(requests.size(), 4u);
}

}  // namespace
}  // namespace bw::metricagent
