// CloudWatch monitoring against the fake AWS endpoint (every signature
// verified, every request checked against its service model), on a fake
// clock driving the one-second ticker.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "awsapi/reply.h"
#include "checkin/checkin.h"
#include "features/features_internal.h"
#include "log/logtest/logtest.h"
#include "metricagent/cloudwatch.h"
#include "metricagent/cloudwatch_internal.h"
#include "testing/fakeaws/server.h"

namespace bw::metricagent {
namespace {

using namespace std::chrono_literals;
using testing::fakeaws::CloudWatchMetric;
using testing::fakeaws::Reply;

constexpr std::uint64_t kHost = 0x1234abcd5678ULL;
constexpr char kRDSHost[] = "db1.abcdefgh.eu-west-1.rds.amazonaws.com";

std::uint32_t seconds(clock::TimePoint t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

class CloudWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::fakeaws::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    fake = std::move(*s);
    fake->AddKey("AKIDFAKE", "fake-secret");
    ticker = core::polytick::New(1s, 1s, clk);
    feature = features::Register("CloudWatch Metrics", "CloudWatch metrics");
    feature->SetState(features::ServiceState::kInitializing);

    env.creds = {{"host", kRDSHost}};
    env.ticker = ticker;
    env.metricData = &metricData;
    env.vars = &vars;
    env.feature = feature;
    env.hostID = kHost;
    env.tasks = &tasks;
    env.shared = &shared;
    env.clock = &clk;
    env.aws.env = awsapi::FixedEnv({{"AWS_ENDPOINT_URL", fake->URL()},
                                    {"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                    {"AWS_SECRET_ACCESS_KEY", "fake-secret"},
                                    {"AWS_EC2_METADATA_DISABLED", "true"}});
    env.aws.clock = &clk;
  }
  void TearDown() override {
    ticker->Stop();
    tasks.StopAll();
  }
  void expectConforming() {
    for (const auto& r : fake->Requests()) {
      EXPECT_TRUE(r.signature_ok) << r.operation;
      EXPECT_EQ(r.model_error, "") << r.operation;
      EXPECT_EQ(r.region, "eu-west-1") << r.operation;
    }
  }
  std::vector<testing::fakeaws::Request> requestsOf(std::string_view op) {
    std::vector<testing::fakeaws::Request> out;
    for (auto& r : fake->Requests()) {
      if (r.operation == op) out.push_back(r);
    }
    return out;
  }
  void scriptInstance(std::string monitoring) {
    Reply r;
    r.body = "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
             "<DBInstanceIdentifier>db1</DBInstanceIdentifier><DBInstanceClass>db.r5.large</DBInstanceClass>"
             "<Engine>mysql</Engine><EngineVersion>8.0.35</EngineVersion>" +
             monitoring + "</DBInstance></DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>";
    fake->Script("rds", "DescribeDBInstances", r);
  }

  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  std::unique_ptr<testing::fakeaws::Server> fake;
  clock::FakeClock clk;
  std::shared_ptr<core::polytick::Ticker> ticker;
  sys::SampleQueue metricData{400};
  common::sendstuff::VarsQueue vars{10};
  std::shared_ptr<features::Feature> feature;
  CloudWatchShared shared{clk};
  Tasks tasks{clk};
  CloudWatchEnv env;
};

TEST_F(CloudWatch, ListsPagesSendsAttributesAndReadsStatisticsOnceAMinute) {
  fake->SetCloudWatchPageSize(2);
  const std::int64_t start = seconds(clk.Now());
  for (const char* name : {"ReadIOPS", "CPUUtilization", "DBLoad"}) {
    CloudWatchMetric m{"AWS/RDS", name, {{"DBInstanceIdentifier", "db1"}}, {}};
    // Two datapoints in every window: the newer one is used.
    for (std::int64_t t = start - 600; t < start + 600; t += 60) m.datapoints.push_back({t, 60, double(t - start), 1, 9});
    fake->AddCloudWatchMetric(m);
  }
  fake->AddCloudWatchMetric({"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db2"}}, {}});
  scriptInstance("<MonitoringInterval>0</MonitoringInterval>");

  MonitorCloudWatch(env);
  auto attrs = vars.ReceiveFor(30s);
  ASSERT_TRUE(attrs) << sink->Text();
  attrs.value = *attrs.value;
  EXPECT_EQ(*attrs.value, (common::sendstuff::Variables{{"awsRdsInstanceType", "db.r5.large"},
                                                  {"awsRdsEnhancedMonitoring", "OFF"}}));
  EXPECT_EQ(requestsOf("ListMetrics").size(), 2u) << "three metrics in pages of two";

  // The first pass comes with the first tick the task receives.
  const std::size_t perPass = 3;
  const std::size_t before = fake->Requests().size();
  while (!fake->WaitForRequests(before + 1, 300ms)) {
    clk.WaitForSleepers(1);
    clk.Advance(1s);
    ASSERT_LT(seconds(clk.Now()) - start, 60u) << "no statistics asked for";
  }
  ASSERT_TRUE(fake->WaitForRequests(before + perPass, 10s));
  const std::uint32_t firstPass =
      seconds(*awsapi::ParseISO8601(requestsOf("GetMetricStatistics").front().FormParam("EndTime").value_or("")));

  // Every later second: a sample of the tick's second; a pass once a minute
  // at the second chosen for this host and minute. The dispatcher is
  // offered each tick without waiting: one it has not taken yet when the
  // next comes is dropped, so on a busy machine a pass may come a tick or
  // two late (and the next is then chosen from there).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> passes = {{firstPass, firstPass}};  // {chosen, actual}
  std::optional<std::uint32_t> due = nextCloudWatchPass(firstPass, kHost);
  core::telemetry::Sample last;
  bool full = false;
  // For the same reason a tick that came while the dispatcher was still in
  // a pass's requests has no sample: a few such seconds are allowed, not
  // more.
  int missed = 0;
  for (int i = 0;; i++) {
    // The ticker is back asleep before time moves: none of its ticks is
    // skipped as late.
    clk.WaitForSleepers(1);
    clk.Advance(1s);
    const std::uint32_t now = seconds(clk.Now());
    auto s = metricData.ReceiveFor(10s);
    while (s && s.value->Timestamp.Seconds() < now) {  // a sample of an earlier tick
      s = metricData.ReceiveFor(10s);
    }
    if (!s) {
      ++missed;
      ASSERT_LE(missed, 5) << "no sample for " << now << sink->Text();
      continue;
    }
    last = *s.value;
    EXPECT_EQ(last.Timestamp.Seconds(), now);
    EXPECT_EQ(last.Host, kHost);
    // Four gauges per metric once the first pass has been answered, and
    // from then on in every sample.
    if (full) {
      EXPECT_EQ(last.GetNumMetrics(), 12u);
    }
    full = full || last.GetNumMetrics() == 12;
    if (now >= *due) {
      ASSERT_LE(now, *due + 3) << "no pass after " << *due;
      // The pass's requests before time moves on, so their window ends now.
      if (fake->WaitForRequests(before + perPass * (passes.size() + 1), 2s)) {
        passes.emplace_back(*due, now);
        due = nextCloudWatchPass(now, kHost);
      }
    }
    // Past 200 s, go on until the last pass has reached the samples: the
    // datapoint it used is the newest before the pass, whose sum is its
    // offset from the start (0 only at the very start).
    const std::int64_t lastPass = passes.back().second;
    std::int64_t newest = start - 600;
    while (newest + 60 < lastPass) newest += 60;
    if (i >= 200 && last.Get("aws.aws_rds.read_iops.sum").Value == double(newest - start)) break;
    ASSERT_LT(i, 330);  // 200, then up to a minute and a late tick or two for the last pass
  }
  EXPECT_TRUE(full);
  EXPECT_EQ(last.Get("aws.aws_rds.cpu_utilization.count").Value, 60);
  EXPECT_EQ(last.Get("aws.aws_rds.db_load.max").Value, 9);
  EXPECT_EQ(last.Get("aws.aws_rds.read_iops.min").Value, 1);
  EXPECT_EQ(features::internal::Registry()["CloudWatch Metrics"].state, features::ServiceState::kOk);

  // Each pass: its requests' windows end at the pass's tick; one pass a
  // minute, 20 to 59 s past it.
  std::map<std::uint32_t, int> requestsAt;
  for (const auto& r : requestsOf("GetMetricStatistics")) {
    auto end = awsapi::ParseISO8601(r.FormParam("EndTime").value_or(""));
    auto begin = awsapi::ParseISO8601(r.FormParam("StartTime").value_or(""));
    ASSERT_TRUE(end && begin);
    requestsAt[seconds(*end)]++;
    EXPECT_EQ(r.FormParam("Period"), "60");
    EXPECT_EQ(seconds(*end) - seconds(*begin), 600u);
  }
  ASSERT_GE(passes.size(), 4u);
  std::map<std::uint32_t, int> want;
  std::set<std::uint32_t> minutes;
  for (const auto& [chosen, actual] : passes) {
    want[actual] = static_cast<int>(perPass);
    if (actual == firstPass) continue;
    EXPECT_GE(chosen % 60, 20u);
    EXPECT_LE(chosen % 60, 59u);
    EXPECT_TRUE(minutes.insert(chosen / 60).second) << "two passes in one minute";
  }
  EXPECT_EQ(requestsAt, want);
  expectConforming();
}

// A start-up that could not list the metrics (the second page refused) sent
// no RDS attributes and found no enhanced-monitoring stream: the statistics
// task sends them with its first list, once, and reads enhanced monitoring
// from then on; a restarted task does not send them again.
TEST_F(CloudWatch, ATransientStartUpSendsTheAttributesWithTheFirstList) {
  fake->SetCloudWatchPageSize(1);
  for (const char* name : {"CPUUtilization", "ReadIOPS"}) {
    fake->AddCloudWatchMetric({"AWS/RDS", name, {{"DBInstanceIdentifier", "db1"}}, {}});
  }
  fake->Script(
      "monitoring", "ListMetrics",
      [](const testing::fakeaws::Request& r) { return r.FormParam("NextToken").has_value(); },
      testing::fakeaws::ErrorReply("monitoring", 403, "AccessDenied", "not authorized"), 2);
  scriptInstance("<MonitoringInterval>1</MonitoringInterval><EnhancedMonitoringResourceArn>"
                 "arn:aws:logs:eu-west-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEFGHIJ"
                 "</EnhancedMonitoringResourceArn>");
  Reply noEvents;
  noEvents.body = R"({"events":[]})";
  fake->Script("logs", "GetLogEvents", noEvents);

  MonitorCloudWatch(env);
  // The start-up's list and the task's first one, each refused on page 2.
  ASSERT_TRUE(fake->WaitForRequests(4, 30s)) << sink->Text();
  EXPECT_TRUE(sink->Contains("CloudWatch non-fatal error, will keep retrying: transient error trying to list "
                             "metrics: unable to read cloudwatch metrics, page 2: AccessDenied: not authorized"))
      << sink->Text();
  EXPECT_EQ(features::internal::Registry()["CloudWatch Metrics"].state, features::ServiceState::kTemporaryFailure);

  // The task lists again after 60 ticks.
  for (int i = 0; requestsOf("DescribeDBInstances").empty(); i++) {
    ASSERT_LT(i, 120) << "no attributes looked up" << sink->Text();
    clk.WaitForSleepers(1);
    clk.Advance(1s);
    fake->WaitForRequests(fake->Requests().size() + 1, 50ms);
  }
  auto attrs = vars.ReceiveFor(30s);
  ASSERT_TRUE(attrs) << sink->Text();
  EXPECT_EQ(*attrs.value, (common::sendstuff::Variables{{"awsRdsInstanceType", "db.r5.large"},
                                                        {"awsRdsEnhancedMonitoring", "ON [1 secs]"}}));
  for (int i = 0; requestsOf("GetLogEvents").empty(); i++) {
    ASSERT_LT(i, 20) << "enhanced monitoring not read" << sink->Text();
    clk.WaitForSleepers(1);
    clk.Advance(1s);
    fake->WaitForRequests(fake->Requests().size() + 1, 50ms);
  }
  EXPECT_NE(requestsOf("GetLogEvents").front().body.find("db-ABCDEFGHIJ"), std::string::npos);

  // The task once more, as the restart wrapper runs it: the list from the
  // cache, no second lookup of the attributes.
  auto host = aws::host::GetRDSHostInfo(env.creds);
  ASSERT_TRUE(host);
  core::polytick::TickQueue ticks(1);
  ticks.Close();
  chan::Signal stop;
  GetCloudWatchMetrics(env, *host, ticks, stop);
  EXPECT_EQ(requestsOf("DescribeDBInstances").size(), 1u);
  EXPECT_FALSE(vars.TryReceive());
  expectConforming();
}

// A lookup of the RDS attributes that fails at start-up (throttled, or a
// reply without an instance class) leaves them unsent, however CloudWatch
// went; the statistics task looks them up again at its list-retry cadence,
// sends them once, and starts enhanced monitoring when they arrive. An
// Aurora cluster's lookup the same.
struct FailedLookup {
  std::string name;
  std::string host;
  std::string dimension;  // the CloudWatch dimension that names the target
  std::string operation;
  std::string warning;      // the start-up's warning
  std::size_t failedCalls;  // requests the failure takes
  common::sendstuff::Variables want;
};

void PrintTo(const FailedLookup& c, std::ostream* os) { *os << c.name; }

class CloudWatchAttributes : public CloudWatch, public ::testing::WithParamInterface<FailedLookup> {};

TEST_P(CloudWatchAttributes, AFailedLookupAtStartUpIsTriedAgainUntilTheAttributesAreSent) {
  const FailedLookup& c = GetParam();
  env.creds = {{"host", c.host}};
  const std::string id = c.host.substr(0, c.host.find('.'));
  fake->AddCloudWatchMetric({"AWS/RDS", "CPUUtilization", {{c.dimension, id}}, {}});
  const bool cluster = c.operation == "DescribeDBClusters";
  if (cluster) {
    Reply r;
    r.body = "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
             "<DBClusterIdentifier>prod</DBClusterIdentifier><Engine>aurora-mysql</Engine>"
             "<EngineVersion>8.0</EngineVersion></DBCluster></DBClusters></DescribeDBClustersResult>"
             "</DescribeDBClustersResponse>";
    fake->Script("rds", c.operation, r);
  } else {
    scriptInstance("<MonitoringInterval>1</MonitoringInterval><EnhancedMonitoringResourceArn>"
                   "arn:aws:logs:eu-west-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEFGHIJ"
                   "</EnhancedMonitoringResourceArn>");
  }
  if (c.warning.find("blank DBInstanceClass") != std::string::npos) {
    Reply blank;
    blank.body = "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
                 "<DBInstanceIdentifier>db1</DBInstanceIdentifier><DBInstanceClass> </DBInstanceClass>"
                 "</DBInstance></DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>";
    fake->Script("rds", c.operation, blank, 1);
  } else {
    fake->ScriptError("rds", c.operation, 400, "Throttling", "Rate exceeded", 3);
  }
  // The newest operating-system report is always a second old.
  fake->Handle("logs", "GetLogEvents", [this](const testing::fakeaws::Request&) {
    Reply r;
    const std::int64_t now = seconds(clk.Now());
    r.body = R"({"events":[{"timestamp":)" + std::to_string((now - 1) * 1000) +
             R"(,"message":"{\"memory\":{\"free\":1024}}","ingestionTime":)" + std::to_string(now * 1000) + "}]}";
    return r;
  });
  env.aws.retry.jitter = [] { return 0.0; };  // a call's attempts follow one another at once

  MonitorCloudWatch(env);
  for (int i = 0; !sink->Contains(c.warning); i++) {
    ASSERT_LT(i, 600) << sink->Text();
    fake->WaitForRequests(fake->Requests().size() + 1, 50ms);
  }
  for (int i = 0; !sink->Contains("CloudWatch connected;"); i++) {
    ASSERT_LT(i, 600) << sink->Text();
    fake->WaitForRequests(fake->Requests().size() + 1, 50ms);
  }
  EXPECT_EQ(requestsOf(c.operation).size(), c.failedCalls);
  EXPECT_FALSE(vars.TryReceive()) << "attributes sent without a lookup that succeeded";

  // Ticks until the attributes are queued (the lookup again 60 ticks after
  // the statistics task started), then until an operating-system gauge is
  // sent.
  std::optional<common::sendstuff::Variables> sent;
  bool osGauge = false;
  for (int i = 0; !sent || (!cluster && !osGauge); i++) {
    ASSERT_LT(i, 200) << "attributes " << sent.has_value() << ", OS gauge " << osGauge << "\n" << sink->Text();
    clk.WaitForSleepers(1);
    clk.Advance(1s);
    if (auto v = vars.ReceiveFor(20ms)) sent = *v.value;
    while (auto s = metricData.TryReceive()) osGauge = osGauge || s->Has("aws.aws_rds_os.memory.free");
  }
  EXPECT_EQ(*sent, c.want);
  EXPECT_EQ(requestsOf(c.operation).size(), c.failedCalls + 1);
  // Sent once: no lookup again, nothing more queued.
  for (int i = 0; i < 130; i++) {
    clk.WaitForSleepers(1);
    clk.Advance(1s);
    while (metricData.TryReceive()) {
    }
  }
  EXPECT_EQ(requestsOf(c.operation).size(), c.failedCalls + 1);
  EXPECT_FALSE(vars.TryReceive());
  EXPECT_EQ(sink->LinesWith(c.warning).size(), 1u) << sink->Text();
  expectConforming();
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, CloudWatchAttributes,
    ::testing::Values(
        FailedLookup{"InstanceThrottled", kRDSHost, "DBInstanceIdentifier", "DescribeDBInstances",
                     "DescribeDBInstances[db1] failed [res len 0]: Throttling: Rate exceeded", 3,
                     {{"awsRdsInstanceType", "db.r5.large"}, {"awsRdsEnhancedMonitoring", "ON [1 secs]"}}},
        FailedLookup{"InstanceWithoutClass", kRDSHost, "DBInstanceIdentifier", "DescribeDBInstances",
                     "DescribeDBInstances[db1] returned a nil or blank DBInstanceClass", 1,
                     {{"awsRdsInstanceType", "db.r5.large"}, {"awsRdsEnhancedMonitoring", "ON [1 secs]"}}},
        FailedLookup{"ClusterThrottled", "prod.cluster-abcdefgh.eu-west-1.rds.amazonaws.com", "DBClusterIdentifier",
                     "DescribeDBClusters", "DescribeDBClusters[prod] failed [res len 0]: Throttling: Rate exceeded", 3,
                     {{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}}}),
    [](const ::testing::TestParamInfo<FailedLookup>& p) { return p.param.name; });

}  // namespace
}  // namespace bw::metricagent
