// The download over the RDS client's wire protocol against the fake AWS
// endpoint: signed calls, the listing and portions as the service writes
// them, a cut portion, and the end when the instance is gone.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/slowlog/slowlog.h"
#include "awsapi/env.h"
#include "awsapi/rds.h"
#include "log/logtest/logtest.h"
#include "testing/fakeaws/rds_logs.h"
#include "testing/fakeaws/server.h"

namespace bw::aws::slowlog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::fakeaws::RDSLogs;
using testing::fakeaws::Server;
namespace logtest = ::bw::log::logtest;

constexpr char kKey[] = "AKIDSLOW";
constexpr char kSecret[] = "slow-secret-key";

std::vector<std::string> drain(LineQueue& q) {
  std::vector<std::string> out;
  while (auto l = q.TryReceive()) out.push_back(*l);
  return out;
}

TEST(SlowLogFakeAWSTest, FollowsTheLogOverTheWire) {
  auto sink = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs(sink, log::LogLevel::kDebug);
  auto s = Server::Start();
  ASSERT_TRUE(s) << s.error().Text();
  Server& fake = **s;
  fake.AddKey(kKey, kSecret);
  RDSLogs files(fake, "db1");
  files.Append(kLogFile, "# Time: 231115 10:23:44\nold entry;\n");
  files.SetPortionLimit(40);

  clock::FakeClock clk(std::chrono::system_clock::now());
  awsapi::SessionOptions o;
  o.env = awsapi::FixedEnv({{"AWS_ENDPOINT_URL_RDS", fake.URL()},
                            {"AWS_ACCESS_KEY_ID", kKey},
                            {"AWS_SECRET_ACCESS_KEY", kSecret},
                            {"AWS_EC2_METADATA_DISABLED", "true"},
                            {"HOME", "/nonexistent"}});
  o.region = "eu-west-1";
  o.clock = &clk;
  awsapi::rds::Client client(std::make_shared<awsapi::Session>(o));

  LineQueue lines(100);
  ResetQueue reset(1);
  chan::Signal stop;
  std::thread task([&] {
    FetchSlowLogFromRDS(lines, reset, client, {}, "db1", "eu-west-1", kLinesPerPortion, kLogFile, kLogType, clk, stop);
  });
  // The start: the last line only, then the 5 s pause.
  clk.WaitForSleepers(1);
  EXPECT_THAT(drain(lines), ElementsAre("", "", "old entry;"));

  // Three lines longer than a portion: cut, and read on from the last whole line.
  files.Append(kLogFile, "first line of new entries\nsecond line, also long\nthird;\n");
  clk.Advance(5s);
  clk.WaitForSleepers(1);
  EXPECT_THAT(drain(lines), ElementsAre("first line of new entries", "second line, also long", "third;"));
  EXPECT_TRUE(sink->Contains("adjusted marker"));

  files.Gone();
  clk.Advance(5s);
  task.join();
  EXPECT_TRUE(sink->Contains("Slow log reading error: DownloadDBLogFilePortion failed: DBInstanceNotFound"));

  const auto requests = fake.Requests();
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

}  // namespace
}  // namespace bw::aws::slowlog
