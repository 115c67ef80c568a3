// The CloudWatch, CloudWatch Logs, RDS and EC2 clients against the fake AWS
// endpoint: every signature is verified and every request's parameters are
// checked against its operation's model by the fake.

#include <gtest/gtest.h>

#include "awsapi/cloudwatch.h"
#include "awsapi/ec2.h"
#include "awsapi/logs.h"
#include "awsapi/rds.h"
#include "awsapi/session.h"
#include "testing/fakeaws/fixture.h"

namespace bw::awsapi {
namespace {

using testing::fakeaws::CloudWatchMetric;
using testing::fakeaws::Reply;
using namespace std::chrono_literals;

// Gives each test a session for eu-west-1 whose environment comes from the fake's Vars() and whose
// credentials are fixed.
class Clients : public testing::fakeaws::FakeAWSTest {
 protected:
  void SetUp() override {
    FakeAWSTest::SetUp();
    // Stops before building a session when the fake could not start.
    if (HasFatalFailure()) return;
    SessionOptions o;
    o.env = FixedEnv(Vars());
    o.region = "eu-west-1";
    // A static key pair, so signing never depends on the host's environment or metadata service.
    o.credentials = std::make_shared<StaticProvider>(Credentials{kKey, kSecret, "", false, {}, "test"});
    session = std::make_shared<Session>(o);
  }
  // Every request so far was signed right and conformed to its model.
  void expectConforming() {
    // Checks every request recorded so far, including those of earlier steps in the test.
    for (const auto& r : fake->Requests()) {
      EXPECT_TRUE(r.signature_ok) << r.operation;
      EXPECT_TRUE(r.model_checked) << r.operation;
      EXPECT_EQ(r.model_error, "") << r.operation;
    }
  }
  // A reply with only a body set; its other fields keep their defaults.
  static Reply xml(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }

  std::shared_ptr<Session> session;
};

TEST_F(Clients, ListMetricsPagesThroughTheMetricsOfOneDimension) {
  // Three db1 metrics at two per page make two pages: 2 then 1.
  fake->SetCloudWatchPageSize(2);
  for (const char* name : {"CPUUtilization", "ReadIOPS", "FreeableMemory"}) {
    fake->AddCloudWatchMetric({"AWS/RDS", name, {{"DBInstanceIdentifier", "db1"}}, {}});
  }
  // The db2 metric must be filtered out by the dimension value.
  fake->AddCloudWatchMetric({"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db2"}}, {}});

  cloudwatch::ListMetricsInput in;
  in.ns = "AWS/RDS";
  in.dimensions = {{"DBInstanceIdentifier", "db1"}};
  std::vector<std::string> names;
  int pages = 0;
  // Follows next_token until the fake sends none; pages counts the round trips.
  do {
    auto out = cloudwatch::ListMetrics(*session, in);
    ASSERT_TRUE(out) << out.error().Text();
    for (const auto& m : out->metrics) {
      names.push_back(m.metric_name);
      EXPECT_EQ(m.dimensions, (std::vector<cloudwatch::Dimension>{{"DBInstanceIdentifier", "db1"}}));
    }
    in.next_token = out->next_token;
    pages++;
  } while (!in.next_token.empty());
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"CPUUtilization", "ReadIOPS", "FreeableMemory"}));
  // Dimension members are numbered from 1 in the form parameters.
  EXPECT_EQ(fake->Requests().back().FormParam("Dimensions.member.1.Value"), "db1");
  expectConforming();
}

TEST_F(Clients, GetMetricStatisticsReadsTheDatapointsOfItsWindow) {
  CloudWatchMetric m{"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db1"}}, {}};
  // Positions 3 to 5 are sum, minimum and maximum, as the checks below show; the point at 2000
  // lies past end_time 1600, so only two come back.
  m.datapoints = {{1000, 60, 300.5, 1, 9}, {1060, 60, 120, std::nullopt, 4}, {2000, 1, 1, 1, 1}};
  fake->AddCloudWatchMetric(m);
  cloudwatch::GetMetricStatisticsInput in;
  in.ns = "AWS/RDS";
  in.metric_name = "CPUUtilization";
  in.dimensions = {{"DBInstanceIdentifier", "db1"}};
  in.start_time = clock::TimePoint(1000s);
  in.end_time = clock::TimePoint(1600s);
  in.statistics = {cloudwatch::kSampleCount, cloudwatch::kSum, cloudwatch::kMinimum, cloudwatch::kMaximum};
  auto out = cloudwatch::GetMetricStatistics(*session, in);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->datapoints.size(), 2u);
  EXPECT_EQ(out->datapoints[0].timestamp, clock::TimePoint(1000s));
  EXPECT_EQ(out->datapoints[0].sum, 300.5);
  // A statistic missing from the reply stays none.
  EXPECT_EQ(out->datapoints[1].minimum, std::nullopt);
  EXPECT_EQ(out->datapoints[1].maximum, 4);
  auto r = fake->Requests().back();
  // 1000 s after the epoch is 16 min 40 s, sent as ISO 8601 UTC.
  EXPECT_EQ(r.FormParam("StartTime"), "1970-01-01T00:16:40Z");
  // Statistics are numbered from 1 in the order given, so Maximum is the fourth.
  EXPECT_EQ(r.FormParam("Statistics.member.4"), "Maximum");
  expectConforming();
}

// The fake refuses requests that break the operation's model with the service's own error codes.
TEST_F(Clients, ARequestThatBreaksItsModelIsRefusedAsAWSWould) {
  cloudwatch::GetMetricStatisticsInput in;
  in.ns = "AWS/RDS";
  in.metric_name = "CPUUtilization";
  in.start_time = clock::TimePoint(1000s);
  in.end_time = clock::TimePoint(1600s);
  // "Median" is not an allowed statistic.
  in.statistics = {"Median"};
  auto out = cloudwatch::GetMetricStatistics(*session, in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().ServiceCode(), "InvalidParameterValue");
  // No statistics at all makes a required parameter missing.
  in.statistics.clear();
  out = cloudwatch::GetMetricStatistics(*session, in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().ServiceCode(), "MissingParameter");
  logs::GetLogEventsInput logsIn;  // no stream
  logsIn.log_group_name = "RDSOSMetrics";
  auto ev = logs::GetLogEvents(*session, logsIn);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().ServiceCode(), "InvalidParameterException");
}

TEST_F(Clients, RDSDescribesInstancesAndClustersAndListsTags) {
  // DBInstanceClass has surrounding spaces, and a nested Engine sits inside DBParameterGroup;
  // neither may leak into the parsed fields.
  fake->Script("rds", "DescribeDBInstances",
               xml("<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
                   "<DBInstanceIdentifier>db1</DBInstanceIdentifier><DBInstanceClass> db.r5.large </DBInstanceClass>"
                   "<Engine>mysql</Engine><EngineVersion>8.0.35</EngineVersion>"
                   "<DBParameterGroups><DBParameterGroup><Engine>nested</Engine></DBParameterGroup></DBParameterGroups>"
                   "<MonitoringInterval>60</MonitoringInterval>"
                   "<EnhancedMonitoringResourceArn>arn:aws:logs:eu-west-1:1:log-group:RDSOSMetrics:log-stream:db-ABC"
                   "</EnhancedMonitoringResourceArn></DBInstance></DBInstances></DescribeDBInstancesResult>"
                   "</DescribeDBInstancesResponse>"));
  fake->Script("rds", "DescribeDBClusters",
               xml("<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
                   "<DBClusterIdentifier>prod</DBClusterIdentifier><Engine>aurora-mysql</Engine>"
                   "<MultiAZ>true</MultiAZ></DBCluster></DBClusters></DescribeDBClustersResult>"
                   "</DescribeDBClustersResponse>"));
  fake->Script("rds", "ListTagsForResource",
               xml("<ListTagsForResourceResponse><ListTagsForResourceResult><TagList>"
                   "<Tag><Key>env</Key><Value>prod</Value></Tag><Tag><Key>team</Key><Value>db</Value></Tag>"
                   "</TagList></ListTagsForResourceResult></ListTagsForResourceResponse>"));

  rds::Client client(session);
  auto inst = client.DescribeDBInstances("db1");
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_EQ(inst->size(), 1u);
  // Whitespace inside the element is kept verbatim.
  EXPECT_EQ((*inst)[0].DBInstanceClass, " db.r5.large ");
  // The top-level Engine wins over the nested one.
  EXPECT_EQ((*inst)[0].Engine, "mysql");
  EXPECT_EQ((*inst)[0].MonitoringInterval, 60);
  // MultiAZ is absent from the instance reply, so it stays none.
  EXPECT_EQ((*inst)[0].MultiAZ, std::nullopt);
  auto cl = client.DescribeDBClusters("prod");
  ASSERT_TRUE(cl) << cl.error().Text();
  ASSERT_EQ(cl->size(), 1u);
  EXPECT_EQ((*cl)[0].MultiAZ, true);
  // The cluster reply has no EngineVersion.
  EXPECT_EQ((*cl)[0].EngineVersion, std::nullopt);
  auto tags = client.ListTagsForResource("arn:aws:rds:eu-west-1:1:db:db1");
  ASSERT_TRUE(tags) << tags.error().Text();
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[1].Key, "team");
  // The ARN travels as the ResourceName form parameter.
  EXPECT_EQ(fake->Requests().back().FormParam("ResourceName"), "arn:aws:rds:eu-west-1:1:db:db1");

  // A scripted error reply must surface its code through ServiceCode().
  fake->ScriptError("rds", "DescribeDBInstances", 404, "DBInstanceNotFound", "DBInstance db9 not found.");
  auto missing = client.DescribeDBInstances("db9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().ServiceCode(), "DBInstanceNotFound");
  expectConforming();
}

TEST_F(Clients, EC2TagsAndLogEvents) {
  // EC2 replies use lowercase element names under tagSet/item.
  fake->Script("ec2", "DescribeTags",
               xml("<DescribeTagsResponse><requestId>r</requestId><tagSet><item><resourceId>i-1</resourceId>"
                   "<resourceType>instance</resourceType><key>Name</key><value>web</value></item></tagSet>"
                   "</DescribeTagsResponse>"));
  // Logs replies are JSON; the message is a JSON string that must come back unparsed.
  Reply events;
  events.body = R"({"events":[{"timestamp":1700000000123,"message":"{\"a\":1}","ingestionTime":1700000000200}],
                    "nextForwardToken":"f/1","nextBackwardToken":"b/1"})";
  fake->Script("logs", "GetLogEvents", events);

  auto tags = ec2::DescribeTags(*session, {{"resource-id", {"i-1"}}});
  ASSERT_TRUE(tags) << tags.error().Text();
  ASSERT_EQ(tags->tags.size(), 1u);
  EXPECT_EQ(tags->tags[0].key, "Name");
  // The filter is encoded as Filter.N.Value.M, both counted from 1.
  EXPECT_EQ(fake->Requests().back().FormParam("Filter.1.Value.1"), "i-1");

  logs::GetLogEventsInput in;
  in.log_group_name = "RDSOSMetrics";
  in.log_stream_name = "db-ABC";
  in.start_time = 1700000000000;
  in.start_from_head = false;
  in.limit = 1;
  auto out = logs::GetLogEvents(*session, in);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(out->events[0].timestamp, 1700000000123);
  EXPECT_EQ(out->events[0].message, "{\"a\":1}");
  // Logs uses the JSON protocol, where the target header names the operation.
  EXPECT_EQ(fake->Requests().back().HeaderValue("X-Amz-Target"), "Logs_20140328.GetLogEvents");
  expectConforming();
}

}  // namespace
}  // namespace bw::awsapi
