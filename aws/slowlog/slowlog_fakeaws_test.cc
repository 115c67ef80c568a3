// The download over the RDS client's wire protocol against the fake AWS
// endpoint: signed calls, the listing and portions as the service writes
// them, a cut portion, the end when the instance is gone, a throttled first
// download, and refusals told apart by their code or by their text.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/slowlog/slowlog.h"
#include "awsapi/env.h"
#include "awsapi/rds.h"
#include "log/logtest/logtest.h"
#include "testing/fakeaws/fixture.h"
#include "testing/fakeaws/rds_logs.h"

namespace bw::aws::slowlog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::fakeaws::ErrorReply;
using testing::fakeaws::RDSLogs;
using testing::fakeaws::Request;
namespace logtest = ::bw::log::logtest;

// The instance db1 on the fake endpoint, its slow log holding one entry, and
// the download task on a fake clock (started by start()).
class SlowLogFakeAWSTest : public testing::fakeaws::FakeAWSTest {
 protected:
  void SetUp() override {
    FakeAWSTest::SetUp();
    if (HasFatalFailure()) return;
    files = std::make_unique<RDSLogs>(*fake, "db1");
    files->Append(kLogFile, "# Time: 231115 10:23:44\nold entry;\n");
  }
  void TearDown() override {
    stop.Fire();
    if (task.joinable()) task.join();
  }
  void start() {
    awsapi::SessionOptions o;
    o.env = awsapi::FixedEnv(
        Vars({{"AWS_ACCESS_KEY_ID", kKey}, {"AWS_SECRET_ACCESS_KEY", kSecret}}, "AWS_ENDPOINT_URL_RDS"));
    o.region = "eu-west-1";
    o.clock = &clk;
    o.retry.jitter = [] { return 0.0; };  // three attempts a call, without pauses
    client = std::make_unique<awsapi::rds::Client>(std::make_shared<awsapi::Session>(o));
    task = std::thread([this] {
      FetchSlowLogFromRDS(lines, reset, *client, "db1", kLinesPerPortion, kLogFile, kLogType, clk, stop);
    });
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto b = lines.TryReceive()) b->ForEach([&out](std::string_view l) { out.emplace_back(l); });
    return out;
  }

  std::shared_ptr<logtest::CaptureSink> sink = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs{sink, log::LogLevel::kDebug};
  std::unique_ptr<RDSLogs> files;
  clock::FakeClock clk{std::chrono::system_clock::now()};
  std::unique_ptr<awsapi::rds::Client> client;
  LineQueue lines{100};
  ResetQueue reset{1};
  chan::Signal stop;
  std::thread task;
};

TEST_F(SlowLogFakeAWSTest, FollowsTheLogOverTheWire) {
  files->SetPortionLimit(40);
  start();
  // The start: the last line only, then the 5 s pause.
  clk.WaitForSleepers(1);
  EXPECT_THAT(drain(), ElementsAre("", "", "old entry;"));

  // Three lines longer than a portion: cut, and read on from the last whole line.
  files->Append(kLogFile, "first line of new entries\nsecond line, also long\nthird;\n");
  clk.Advance(5s);
  clk.WaitForSleepers(1);
  EXPECT_THAT(drain(), ElementsAre("first line of new entries", "second line, also long", "third;"));
  EXPECT_TRUE(sink->Contains("adjusted marker"));

  files->Gone();
  clk.Advance(5s);
  task.join();
  EXPECT_TRUE(sink->Contains("Slow log reading error: DownloadDBLogFilePortion failed: DBInstanceNotFound"));

  const auto requests = fake->Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_TRUE(r.signature_ok) << r.operation;
    EXPECT_EQ(r.service, "rds");
    EXPECT_EQ(r.region, "eu-west-1");
    EXPECT_EQ(r.FormParam("DBInstanceIdentifier"), "db1");
  }
  EXPECT_EQ(requests[0].operation, "DescribeDBLogFiles");
  EXPECT_EQ(requests[0].FormParam("FilenameContains"), "slow");
  EXPECT_EQ(requests[0].FormParam("MaxRecords"), "10");
  EXPECT_EQ(requests[2].operation, "DownloadDBLogFilePortion");
  EXPECT_EQ(requests[2].FormParam("Marker"), std::nullopt);
  EXPECT_EQ(requests[2].FormParam("NumberOfLines"), "1");
}

// A failed first download leaves no position to read on from: the next
// listing takes the end of the file again instead of waiting for a rotation.
TEST_F(SlowLogFakeAWSTest, AThrottledFirstDownloadStartsAgainAtTheEnd) {
  // Three attempts of the first download, which is one call that fails.
  fake->ScriptError("rds", "DownloadDBLogFilePortion", 400, "Throttling", "Rate exceeded", 3);
  start();
  clk.WaitForSleepers(1);
  EXPECT_TRUE(sink->Contains("Slow log reading error: DownloadDBLogFilePortion failed: Throttling: Rate exceeded"));
  EXPECT_THAT(drain(), ElementsAre("", ""));
  files->Append(kLogFile, "# Time: 231115 10:23:45\nwritten while throttled;\n");
  // The 27 s and 3 s pauses, one at a time (the second is measured from
  // where the first ended), then a listing and the file's last line.
  clk.Advance(27s);
  clk.WaitForSleepers(1);
  clk.Advance(3s);
  clk.WaitForSleepers(1);
  EXPECT_THAT(drain(), ElementsAre("", "written while throttled;"));

  files->Append(kLogFile, "# Time: 231115 10:23:46\n# User@Host: app[app] @ web1 [10.0.0.5]  Id: 7\nselect 1;\n");
  clk.Advance(5s);
  clk.WaitForSleepers(1);
  EXPECT_THAT(drain(),
              ElementsAre("# Time: 231115 10:23:46", "# User@Host: app[app] @ web1 [10.0.0.5]  Id: 7", "select 1;"));
}

// A refusal that says the caller is throttled backs off 30 s in all,
// whether the service used one of its throttling codes or another code
// whose text says so; any other refusal is tried again after 3 s.
struct ThrottleCase {
  const char* name;
  const char* operation;
  const char* code;
  const char* message;
  int attempts;  // the session tries a throttling code three times
  bool throttled;
  friend void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }
};

class SlowLogThrottleTest : public SlowLogFakeAWSTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(SlowLogThrottleTest, ThrottlingIsToldByItsCodeOrItsText) {
  const ThrottleCase& c = GetParam();
  // The start's first listing failing ends the process: a listing's
  // refusal answers the second.
  auto calls = std::make_shared<int>(0);
  const int before = std::string_view(c.operation) == "DescribeDBLogFiles" ? 1 : 0;
  fake->Script("rds", c.operation, [calls, before](const Request&) { return ++*calls > before; },
               ErrorReply("rds", 400, c.code, c.message), c.attempts);
  start();
  clk.WaitForSleepers(1);
  ASSERT_TRUE(sink->Contains(c.message));

  const size_t refused = fake->Requests().size();
  clk.Advance(3s);
  clk.WaitForSleepers(1);
  if (!c.throttled) {
    EXPECT_GT(fake->Requests().size(), refused) << "not tried again after 3 s";
    return;
  }
  EXPECT_EQ(fake->Requests().size(), refused) << "tried again after 3 s";
  // A download's pause is 27 s and then 3 s, a listing's 30 s at once: the
  // time stops where the first ends, so the second is measured from there.
  clk.Advance(24s);
  clk.WaitForSleepers(1);
  EXPECT_EQ(fake->Requests().size(), refused) << "tried again within 30 s";
  clk.Advance(3s);
  clk.WaitForSleepers(1);
  EXPECT_GT(fake->Requests().size(), refused) << "not tried again after 30 s";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SlowLogThrottleTest,
    ::testing::Values(
        ThrottleCase{"ThrottlingCode", "DownloadDBLogFilePortion", "Throttling", "Rate exceeded", 3, true},
        ThrottleCase{"OtherCodeThrottlingText", "DownloadDBLogFilePortion", "LogDownloadRateExceeded",
                     "Throttling: rate of log file downloads exceeded", 1, true},
        ThrottleCase{"OtherCodeThrottledTextListing", "DescribeDBLogFiles", "DescribeRateExceeded",
                     "Request was Throttled", 1, true},
        ThrottleCase{"OtherRefusal", "DownloadDBLogFilePortion", "InvalidParameterCombination",
                     "Marker is out of range", 1, false}),
    [](const ::testing::TestParamInfo<ThrottleCase>& i) { return std::string(i.param.name); });

// A portion refused as binary data is asked for again at once with half
// the lines, whatever code the refusal came with; a refusal of that code
// with another message is an ordinary failure.
struct BinaryCase {
  const char* name;
  const char* code;
  const char* message;
  bool halved;
  friend void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }
};

class SlowLogBinaryTest : public SlowLogFakeAWSTest, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(SlowLogBinaryTest, ABinaryDataRefusalIsToldByItsText) {
  const BinaryCase& c = GetParam();
  start();
  clk.WaitForSleepers(1);  // after the start's last line
  fake->Script("rds", "DownloadDBLogFilePortion", [](const Request& r) { return r.FormParam("Marker").has_value(); },
               ErrorReply("rds", 400, c.code, c.message), 1);
  clk.Advance(5s);
  clk.WaitForSleepers(1);
  std::vector<std::string> asked;  // lines asked for, by the downloads from a marker
  for (const auto& r : fake->Requests()) {
    if (r.operation == "DownloadDBLogFilePortion" && r.FormParam("Marker")) {
      asked.push_back(r.FormParam("NumberOfLines").value_or(""));
    }
  }
  if (c.halved) {
    EXPECT_THAT(asked, ElementsAre("10000", "5000"));
  } else {
    EXPECT_THAT(asked, ElementsAre("10000"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SlowLogBinaryTest,
    ::testing::Values(BinaryCase{"UsualCode", "InvalidParameterValue", testing::fakeaws::kBinaryDataMessage, true},
                      BinaryCase{"OtherCode", "LogFileNotViewable", testing::fakeaws::kBinaryDataMessage, true},
                      BinaryCase{"NotBinaryData", "InvalidParameterValue", "Marker is out of range", false}),
    [](const ::testing::TestParamInfo<BinaryCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bw::aws::slowlog
