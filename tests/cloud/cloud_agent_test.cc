// The agent's binary off-host (performance_schema capture asked for) with
// a real MariaDB named as the RDS instance db1 through the credentials'
// "awsRDSInstanceId", and the fake AWS endpoint (every signature checked,
// every parameter against its service model) serving that instance:
//  - CloudWatch: the metric list, statistics whose gauges reach the UDP
//    listener, the instance's attributes on the variables upload, enhanced
//    monitoring's figures; the RDS tags merged into the API's host record;
//  - without AWS credentials: the warnings of both tasks, and a shutdown
//    that no AWS call holds up.

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/aggregator/decode.h"
#include "testing/fakeaws/server.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mdb = ::bw::testing::mariadb;
namespace agg = ::bw::testing::aggregator;
namespace fakeaws = ::bw::testing::fakeaws;

constexpr char kUser[] = "bw_cloud_agent";
constexpr char kPassword[] = "cloud-agent-pw";
constexpr char kKey[] = "AKIDCLOUDAGENT";
constexpr char kSecret[] = "cloud-agent-secret-key";

mdb::Server* server() {
  static const auto s = mdb::StartPrepared({}, {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}}});
  return StartedOrFail(s);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class CloudAgentTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    auto a = fakeaws::Server::Start();
    ASSERT_TRUE(a) << a.error().Text();
    aws_ = std::move(*a);
    aws_->AddKey(kKey, kSecret);
  }
  std::vector<std::string> argsFor(uint64_t host, std::vector<std::string> more) {
    const mdb::Server& db = *server();
    json creds = DBCreds(kUser, kPassword, db.Host(), db.Port());
    creds.update({{"awsRDSInstanceId", "db1"}, {"awsRegion", "eu-west-1"}});
    more.insert(more.begin(), "-enable-perf-schema");
    return ArgsWithCreds(host, creds, more);
  }
  std::vector<std::string> awsEnv(bool withKeys) const {
    std::vector<std::string> env = {"AWS_ENDPOINT_URL=" + aws_->URL(), "AWS_EC2_METADATA_DISABLED=true",
                                    "AWS_SHARED_CREDENTIALS_FILE=/nonexistent", "AWS_CONFIG_FILE=/nonexistent",
                                    "HOME=/nonexistent"};
    if (withKeys) {
      env.push_back(std::string("AWS_ACCESS_KEY_ID=") + kKey);
      env.push_back(std::string("AWS_SECRET_ACCESS_KEY=") + kSecret);
    }
    return env;
  }
  // Every gauge value seen at the aggregator so far, by name.
  std::map<std::string, double> gauges() {
    for (const auto& d : aggregator_.TakeAll()) {
      std::string err;
      auto m = agg::DecodeBinbuf(d.bytes, &err);
      if (!m) continue;
      for (auto& p : m->points) {
        if (p.name.starts_with("aws.")) seen_[p.name] = p.value;
      }
    }
    return seen_;
  }
  std::map<std::string, std::string> uploadedVariables() {
    std::map<std::string, std::string> out;
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.method != "PUT" || !r.api_path.ends_with("/variables")) continue;
      json body = BodyOf(r);
      if (!body.is_object()) continue;
      for (auto& [k, v] : body.items()) {
        if (v.is_string()) out[k] = v.get<std::string>();
      }
    }
    return out;
  }
  // Waits until done() holds, looking again whenever a request reaches
  // either fake or a datagram arrives.
  template <typename F>
  void waitFor(F done, std::string_view what, uint64_t host, SteadyClock::duration bound = kStartWait) {
    const auto until = SteadyClock::now() + bound;
    while (!done()) {
      ASSERT_LT(SteadyClock::now(), until) << "waiting for " << what << "\n" << LogText(host);
      aggregator_.WaitFor(1, 100ms);
    }
  }
  void interruptAndCheckExit(Child& agent, uint64_t host) {
    const auto interrupted = SteadyClock::now();
    agent.Signal(SIGTERM);
    const Exit e = agent.Wait(interrupted);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_LT(e.took, kShutdownLimit);
    const std::string log = LogText(host);
    EXPECT_EQ(stagesIn(log), kConnectedStages)
        << log;
    EXPECT_THAT(log, Not(HasSubstr(kSecret)));
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  }

  // Instance db1 on the fake AWS: two CloudWatch metrics, its attributes
  // with enhanced monitoring every second (whose newest report is always a
  // second old), the caller's account and the instance's tags.
  void scriptInstance() {
    const std::int64_t now = nowSeconds();
    for (const char* name : {"CPUUtilization", "FreeableMemory"}) {
      fakeaws::CloudWatchMetric m{"AWS/RDS", name, {{"DBInstanceIdentifier", "db1"}}, {}};
      m.datapoints = {{now - 240, 5, 50, 2, 20}, {now - 120, 4, 40, 1, 30}};
      aws_->AddCloudWatchMetric(m);
    }
    fakeaws::Reply inst;
    inst.body =
        "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
        "<DBInstanceIdentifier>db1</DBInstanceIdentifier><DBInstanceClass>db.r5.large</DBInstanceClass>"
        "<Engine>mysql</Engine><EngineVersion>8.0.35</EngineVersion><MonitoringInterval>1</MonitoringInterval>"
        "<EnhancedMonitoringResourceArn>arn:aws:logs:eu-west-1:123456789012:log-group:RDSOSMetrics:log-stream:"
        "db-ABCDEFGH</EnhancedMonitoringResourceArn></DBInstance></DBInstances></DescribeDBInstancesResult>"
        "</DescribeDBInstancesResponse>";
    aws_->Script("rds", "DescribeDBInstances", inst);
    // The newest enhanced-monitoring report is always a second old.
    aws_->Handle("logs", "GetLogEvents", [](const fakeaws::Request&) {
      fakeaws::Reply r;
      json report = {{"memory", {{"free", 1024}, {"hugePagesFree", 3}}},
                     {"diskIO", json::array({{{"readIOsPS", 1.5}}, {{"readIOsPS", 2.5}}})}};
      json out = {{"events", json::array({{{"timestamp", (nowSeconds() - 1) * 1000},
                                           {"message", report.dump()},
                                           {"ingestionTime", nowSeconds() * 1000}}})}};
      r.body = out.dump();
      return r;
    });
    fakeaws::Reply id;
    id.body = "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>";
    aws_->Script("sts", "GetCallerIdentity", id);
    fakeaws::Reply tags;
    tags.body = "<ListTagsForResourceResponse><ListTagsForResourceResult><TagList>"
                "<Tag><Key>env</Key><Value>prod</Value></Tag></TagList></ListTagsForResourceResult>"
                "</ListTagsForResourceResponse>";
    aws_->Script("rds", "ListTagsForResource", tags);
  }
  bool tagsSent(uint64_t host) {
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.method == "PUT" && r.api_path == "/hosts/" + std::to_string(host) + "/tags") return true;
    }
    return false;
  }

  std::unique_ptr<fakeaws::Server> aws_;
  std::map<std::string, double> seen_;
};

TEST_F(CloudAgentTest, CloudWatchEnhancedMonitoringAttributesAndTagsReachTheAggregatorAndTheAPI) {
  constexpr uint64_t kHost = 2901;
  ASSERT_NE(server(), nullptr);
  scriptInstance();

  Child agent(kAgentBinary, argsFor(kHost, {"-enable-cloud-tags", "-cloud-tags-interval", "0s"}), awsEnv(true),
              {"__BW_SUPERVISOR=", "AWS_"});
  waitFor([&] { return gauges().contains("aws.aws_rds.cpu_utilization.max") &&
                       gauges().contains("aws.aws_rds_os.memory.free"); },
          "the CloudWatch and enhanced-monitoring gauges", kHost);
  waitFor([&] { return uploadedVariables().contains("awsRdsInstanceType"); }, "the RDS attributes", kHost);
  waitFor([&] { return tagsSent(kHost); }, "the tags", kHost);

  const auto g = gauges();
  EXPECT_EQ(g.at("aws.aws_rds.cpu_utilization.max"), 30);
  EXPECT_EQ(g.at("aws.aws_rds.freeable_memory.count"), 4);
  EXPECT_EQ(g.at("aws.aws_rds_os.memory.huge_pages_free"), 3);
  EXPECT_EQ(g.at("aws.aws_rds_os.diskio.read_iosps"), 4);
  const auto vars = uploadedVariables();
  EXPECT_EQ(vars.at("awsRdsInstanceType"), "db.r5.large");
  EXPECT_EQ(vars.at("awsRdsEnhancedMonitoring"), "ON [1 secs]");
  for (const fakeapi::Request& r : server_->Requests()) {
    if (r.api_path == "/hosts/2901/tags") {
      EXPECT_EQ(BodyOf(r), json::parse(R"({"additions":[{"key":"env","value":"prod"}],"removals":null})"));
    }
  }
  interruptAndCheckExit(agent, kHost);
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, HasSubstr("CloudWatch connected;"));
  EXPECT_THAT(log, HasSubstr("AWS RDS mysql 8.0.35; instance type db.r5.large; enhanced monitoring ON [1 secs]"));
  EXPECT_THAT(log, HasSubstr("updated tags with value:"));
  for (const auto& r : aws_->Requests()) {
    EXPECT_TRUE(r.signature_ok) << r.operation;
    EXPECT_TRUE(r.model_checked) << r.operation;
    EXPECT_EQ(r.model_error, "") << r.operation;
    EXPECT_EQ(r.region, "eu-west-1") << r.operation;
  }
}

// AWS throttles the start-up's lookups: the instance's attributes
// (DescribeDBInstances) and the caller's account for the tags
// (GetCallerIdentity), three attempts each. Both are tried again later: the
// attributes reach the API once and enhanced monitoring's figures follow
// (the lookup again a minute later), and so do the tags.
TEST_F(CloudAgentTest, ThrottledStartUpLookupsAreTriedAgainLater) {
  constexpr uint64_t kHost = 2903;
  ASSERT_NE(server(), nullptr);
  scriptInstance();
  aws_->ScriptError("rds", "DescribeDBInstances", 400, "Throttling", "Rate exceeded", 3);
  aws_->ScriptError("sts", "GetCallerIdentity", 400, "Throttling", "Rate exceeded", 3);

  Child agent(kAgentBinary, argsFor(kHost, {"-enable-cloud-tags", "-cloud-tags-interval", "0s"}), awsEnv(true),
              {"__BW_SUPERVISOR=", "AWS_"});
  WaitForLog(kHost, "DescribeDBInstances[db1] failed [res len 0]: Throttling: Rate exceeded");
  WaitForLog(kHost, "Cloud tags failed to initialize, will retry: Throttling: Rate exceeded");
  waitFor([&] { return tagsSent(kHost); }, "the tags", kHost);
  // A generous bound, not a measure: the lookup comes again a minute after
  // the statistics task started.
  waitFor([&] { return gauges().contains("aws.aws_rds_os.memory.free"); }, "the enhanced-monitoring gauges", kHost,
          std::chrono::minutes(3));
  waitFor([&] { return uploadedVariables().contains("awsRdsInstanceType"); }, "the RDS attributes", kHost);
  EXPECT_EQ(gauges().at("aws.aws_rds_os.memory.huge_pages_free"), 3);
  const auto vars = uploadedVariables();
  EXPECT_EQ(vars.at("awsRdsInstanceType"), "db.r5.large");
  EXPECT_EQ(vars.at("awsRdsEnhancedMonitoring"), "ON [1 secs]");
  int lookups = 0;
  for (const auto& r : aws_->Requests()) lookups += r.operation == "DescribeDBInstances";
  EXPECT_EQ(lookups, 4) << "three throttled attempts, then one that succeeded";
  interruptAndCheckExit(agent, kHost);
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, HasSubstr("AWS RDS mysql 8.0.35; instance type db.r5.large; enhanced monitoring ON [1 secs]"));
  EXPECT_THAT(log, Not(HasSubstr("Cloud tags enabled but failed to initialize")));
}

TEST_F(CloudAgentTest, WithoutCredentialsBothTasksSaySoAndTheShutdownIsNotHeld) {
  constexpr uint64_t kHost = 2902;
  ASSERT_NE(server(), nullptr);
  Child agent(kAgentBinary,
              argsFor(kHost, {"-enable-cloudwatch", "true", "-enable-cloud-tags", "-cloud-tags-interval", "0s"}),
              awsEnv(false), {"__BW_SUPERVISOR=", "AWS_"});
  WaitForLog(kHost, "Cloud tags enabled but failed to initialize: NoCredentialProviders");
  WaitForLog(kHost, "CloudWatch non-fatal error, will keep retrying: transient error trying to open EC2 session: "
                    "NoCredentialProviders");
  WaitForLog(kHost, "starting cloudwatch routines");
  interruptAndCheckExit(agent, kHost);
  const std::string log = LogText(kHost);
  EXPECT_THAT(log, HasSubstr("Env diagnostics: AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; "
                             "AWS_SHARED_CREDENTIALS_FILE /nonexistent does not exist"));
  EXPECT_THAT(log, HasSubstr("cloudwatch routines have finished"));
  EXPECT_TRUE(aws_->Requests().empty());
}

}  // namespace
