// The tag tasks against the fake AWS endpoint (signatures verified,
// parameters checked against the service models) and the fake API, on a
// fake clock driving the ticker.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>

#include "api-client/client.h"
#include "aws/tags/tag.h"
#include "chan/task.h"
#include "checkin/checkin.h"
#include "checkin/checkin_internal.h"
#include "features/features_internal.h"
#include "log/logtest/logtest.h"
#include "testing/fakeapi/server.h"
#include "testing/fakeaws/server.h"

namespace bw::aws::tags {
namespace {

using namespace std::chrono_literals;
using testing::fakeaws::Reply;

// tagCalls matches PUTs on the paths "/hosts/42/tags" and "/hosts/42", so this id and those paths
// must change together.
constexpr std::uint64_t kHost = 42;

// Builds a ListTagsForResource reply body with the tags in the given order. Keys and values are
// pasted in unescaped, so callers pass only text without XML markup characters.
std::string rdsTags(const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string body = "<ListTagsForResourceResponse><ListTagsForResourceResult><TagList>";
  for (const auto& [k, v] : tags) body += "<Tag><Key>" + k + "</Key><Value>" + v + "</Value></Tag>";
  return body + "</TagList></ListTagsForResourceResult></ListTagsForResourceResponse>";
}

// Each test gets its own fake AWS endpoint, a fake API with a client pointed at it, and a ticker
// on a fake clock. env routes every AWS and API call of the tasks to these.
class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testing::fakeaws::Server::Start();
    ASSERT_TRUE(a) << a.error().Text();
    aws = std::move(*a);
    // The fake checks request signatures against this key pair. The same pair is given to the
    // clients through env.aws.env below, so their requests come out with signature_ok.
    aws->AddKey("AKIDFAKE", "fake-secret");
    Reply id;
    id.body = "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
              "<Arn>arn:aws:iam::123456789012:user/agent</Arn><UserId>U</UserId></GetCallerIdentityResult>"
              "</GetCallerIdentityResponse>";
    // The account in this reply becomes the account part of the RDS ARN the tests check, e.g.
    // arn:aws:rds:eu-west-1:123456789012:db:db1.
    aws->Script("sts", "GetCallerIdentity", id);
    auto f = testing::fakeapi::Server::Start();
    ASSERT_TRUE(f) << f.error().Text();
    api = std::move(*f);
    api_client::ClientOptions o;
    o.base_url = api->BaseURL();
    client = api_client::NewClient("token", o);

    // The ticker runs on clk, so ticks come only as the tests advance it. With env.interval at
    // 60s, a read is due once a tick reaches 60 seconds past the last one.
    ticker = core::polytick::New(1s, 1s, clk);
    env.hostID = kHost;
    // MonitorRDSTags and MonitorEC2Tags stop on either this or the task's own stop, so stopping
    // the ticker in TearDown also ends any AWS call still in flight.
    env.tickerStop = &ticker->StopCh();
    env.hosts = &client->Hosts;
    env.interval = 60s;
    // us-east-1 is only the agent's default region. The default RDS host name carries eu-west-1,
    // and the tests expect every RDS call to go there. Metadata is off, so no lookup reaches the
    // metadata path.
    env.aws.env = awsapi::FixedEnv({{"AWS_ENDPOINT_URL", aws->URL()},
                                    {"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                    {"AWS_SECRET_ACCESS_KEY", "fake-secret"},
                                    {"AWS_REGION", "us-east-1"},
                                    {"AWS_EC2_METADATA_DISABLED", "true"}});
    env.aws.clock = &clk;
    env.aws.retry.jitter = [] { return 0.0; };  // a call's attempts follow one another at once
    env.clock = &clk;
  }
  void TearDown() override {
    // The ticker is stopped before the join: its ticks end, so the task's Receive loop returns and
    // Join cannot hang. On a failure, the captured log and every AWS request with its model error
    // are printed.
    ticker->Stop();
    task.Join();
    if (HasFailure()) {
      std::cerr << sink->Text();
      for (const auto& r : aws->Requests()) std::cerr << r.service << " " << r.operation << " " << r.model_error << "\n";
    }
  }
  // The subscription is made before the thread starts, so no early tick is lost. The task
  // unsubscribes once MonitorRDSTags returns. The default host name yields instance db1 in
  // eu-west-1, as the merge test's log check shows.
  void startRDS(std::string mode, host::Credentials creds = {{"host", "db1.abcdefgh.eu-west-1.rds.amazonaws.com"}},
                features::Feature* feature = nullptr) {
    env.mode = std::move(mode);
    env.sub = ticker->Subscribe(kMonitorRDSTags);
    task = chan::Go(kMonitorRDSTags, [this, creds, feature](const chan::Signal& stop) {
      MonitorRDSTags(env, creds, feature, stop);
      env.sub->Unsubscribe();
    });
  }
  // Waits (a bounded while) until the log holds text.
  void waitForLog(const std::string& text) {
    // Instead of sleeping, each round waits up to 50 ms for one more AWS request. The 600 rounds
    // bound the wait to about 30 seconds before the test fails with the whole log.
    for (int i = 0; !sink->Contains(text); i++) {
      ASSERT_LT(i, 600) << "no \"" << text << "\" in the log:\n" << sink->Text();
      aws->WaitForRequests(aws->Requests().size() + 1, 50ms);
    }
  }
  // Moves time on until the tags are read once more (the read before has
  // had its API call, if any, by then). The task reads the clock for its
  // first interval on its own thread, so the seconds are given one by one.
  void pass() {
    // The count is taken before the clock moves. Sixty single seconds reach the next read at a 60s
    // interval. Any set-up retry still pending is covered by the slower loop after it.
    const std::size_t want = readCount() + 1;
    for (int i = 0; i < 60; i++) clk.Advance(1s);
    for (int i = 0; readCount() < want; i++) {
      // A new request means the read may be on its way, so the clock is left alone. Only a quiet
      // 50 ms moves it one more second, up to 300 times.
      if (aws->WaitForRequests(aws->Requests().size() + 1, 50ms)) continue;
      ASSERT_LT(i, 300) << "no read";
      clk.Advance(1s);
    }
  }
  std::size_t readCount() {
    std::size_t n = 0;
    // Only ListTagsForResource counts as a read. The set-up's sts and metadata requests do not.
    for (const auto& r : aws->Requests()) n += r.operation == "ListTagsForResource";
    return n;
  }
  void setTags(const std::vector<std::pair<std::string, std::string>>& tags) {
    Reply r;
    r.body = rdsTags(tags);
    aws->Script("rds", "ListTagsForResource", r);
  }
  std::vector<testing::fakeapi::Request> tagCalls() {
    std::vector<testing::fakeapi::Request> out;
    for (auto& r : api->Requests()) {
      // Merge mode sends ModifyTags to /hosts/42/tags and mirror mode sends ModifyProperties to
      // /hosts/42, so both paths count as tag updates.
      if (r.method == "PUT" && (r.api_path == "/hosts/42/tags" || r.api_path == "/hosts/42")) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  std::unique_ptr<testing::fakeaws::Server> aws;
  std::unique_ptr<testing::fakeapi::Server> api;
  std::shared_ptr<api_client::Client> client;
  // clk is declared before ticker, so the ticker is destroyed first and never outlives the clock
  // it reads.
  clock::FakeClock clk;
  std::shared_ptr<core::polytick::Ticker> ticker;
  TagsEnv env;
  chan::Task task;
};

TEST_F(Tags, MergeSendsOnlyChangesAndEndsAfterThreeErrorsInARow) {
  // The first read sends only env and team: "bad=a b" fails the tag pattern at its space, so it is
  // skipped with a warning.
  setTags({{"env", "prod"}, {"bad", "a b"}, {"team", "db"}});
  startRDS("merge");
  pass();
  pass();  // unchanged: no call
  setTags({{"team", "db"}, {"env", "prod"}});
  // Merge payloads compare their additions in order, so [team, env] differs from [env, prod; team,
  // db] and makes the second call.
  pass();  // another order counts as a change
  // From here every read is refused. These two refusals bring the count to 2.
  aws->ScriptError("rds", "ListTagsForResource", 404, "DBInstanceNotFound", "DBInstance db1 not found.");
  pass();
  pass();
  // This read succeeds and sets the count back to 0. It also differs from the last payload sent,
  // which makes the third call with one addition. Without the reset, the first AccessDenied below
  // would already end the task.
  setTags({{"env", "prod"}});  // a success resets the count
  pass();
  aws->ScriptError("rds", "ListTagsForResource", 400, "AccessDenied", "not allowed");
  pass();
  pass();
  pass();
  // The third AccessDenied in a row reaches kMaxConsecutiveErrors. runTags logs kMaxErrors with 3
  // and returns, so the join returns without a stop.
  task.Join();  // ended by itself

  auto calls = tagCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(calls[0].body),
            nlohmann::json::parse(R"({"additions":[{"key":"env","value":"prod"},{"key":"team","value":"db"}],
                                      "removals":null})"));
  EXPECT_EQ(nlohmann::json::parse(calls[1].body)["additions"][0]["key"], "team");
  EXPECT_EQ(nlohmann::json::parse(calls[2].body)["additions"].size(), 1u);
  for (const auto& r : aws->Requests()) {
    EXPECT_TRUE(r.signature_ok) << r.operation;
    EXPECT_EQ(r.model_error, "") << r.operation;
    if (r.operation == "ListTagsForResource") {
      EXPECT_EQ(r.FormParam("ResourceName"), "arn:aws:rds:eu-west-1:123456789012:db:db1");
      EXPECT_EQ(r.region, "eu-west-1");
    }
  }
  // readFailed logs the matched service code and then the error text, which starts with that code
  // again.
  EXPECT_TRUE(sink->Contains("DBInstanceNotFound DBInstanceNotFound: DBInstance db1 not found."));
  EXPECT_TRUE(sink->Contains("Maximum error reattempts reached[3]. Exiting."));
  EXPECT_TRUE(sink->Contains("tag bad=a b skipped"));
  EXPECT_TRUE(sink->Contains("RDS instance db1 at region eu-west-1"));
}

TEST_F(Tags, MirrorReplacesTheListAndNeverSendsAnEmptyOne) {
  // With an interval of 0, runTags returns after its first successful read. The empty tag list
  // makes an empty payload, so update sends nothing.
  env.interval = 0s;  // one pass, then the task ends
  setTags({});
  startRDS("mirror");
  pass();
  task.Join();
  EXPECT_TRUE(tagCalls().empty());

  // The first task was joined above, so the fixture's task can take the second one.
  env.interval = 60s;
  setTags({{"env", "prod"}, {"team", "db"}});
  startRDS("mirror");
  pass();
  pass();
  auto calls = tagCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].api_path, "/hosts/42");
  // Mirror mode sends the whole list of "key=value" texts in reply order. The second pass read the
  // same list, so there was only one call.
  EXPECT_EQ(nlohmann::json::parse(calls[0].body), nlohmann::json::parse(R"({"Tags":["env=prod","team=db"]})"));
}

TEST_F(Tags, NoRDSInstanceOrNoCredentialsEndTheTaskWithItsCheckinInError) {
  env.sub = ticker->Subscribe(kMonitorRDSTags);
  // Run on the test thread: the set-up fails before any tick and the failure is not temporary, so
  // MonitorRDSTags returns with nothing to join. This host name is not an RDS endpoint and no
  // instance id is given.
  MonitorRDSTags(env, {{"host", "db.example.com"}}, nullptr, ticker->StopCh());
  EXPECT_TRUE(sink->Contains(R"(Cloud tags enabled but failed to initialize: host "db.example.com")"))
      << sink->Text();

  // No keys in the environment and no home directory for a credentials file, so the credential
  // lookup fails for good.
  env.aws.env = awsapi::FixedEnv({{"AWS_ENDPOINT_URL", aws->URL()}, {"AWS_EC2_METADATA_DISABLED", "true"},
                                  {"HOME", "/nonexistent"}});
  // The log is emptied so the next check sees only the second call's lines.
  sink->Take();
  MonitorRDSTags(env, {{"host", "db1.abcdefgh.eu-west-1.rds.amazonaws.com"}}, nullptr, ticker->StopCh());
  EXPECT_TRUE(sink->Contains("Cloud tags enabled but failed to initialize: NoCredentialProviders")) << sink->Text();
  EXPECT_TRUE(tagCalls().empty());
}

TEST_F(Tags, TheEC2InstanceFromTheMetadataServiceHasItsTagsMirrored) {
  aws->SetMetadata("/latest/meta-data/instance-id", "i-0abc");
  // The identity document gives the instance id for the DescribeTags filter and the region for the
  // EC2 session, which is why every signed request below is in eu-west-1.
  aws->SetMetadata("/latest/dynamic/instance-identity/document", R"({"instanceId":"i-0abc","region":"eu-west-1"})");
  Reply tags;
  tags.body = "<DescribeTagsResponse><tagSet><item><resourceId>i-0abc</resourceId><resourceType>instance"
              "</resourceType><key>Name</key><value>db-host</value></item></tagSet></DescribeTagsResponse>";
  aws->Script("ec2", "DescribeTags", tags);
  env.aws.env = awsapi::FixedEnv({{"AWS_ENDPOINT_URL", aws->URL()},
                                  {"AWS_EC2_METADATA_SERVICE_ENDPOINT", aws->URL()},
                                  {"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                  {"AWS_SECRET_ACCESS_KEY", "fake-secret"}});
  env.mode = "mirror";
  env.interval = 0s;
  env.sub = ticker->Subscribe(kMonitorEC2Tags);
  task = chan::Go(kMonitorEC2Tags, [this](const chan::Signal& stop) {
    MonitorEC2Tags(env, stop);
    env.sub->Unsubscribe();
  });
  // The clock moves one second at a time until the PUT reaches the API.
  for (int i = 0; tagCalls().empty(); i++) {
    ASSERT_LT(i, 300) << "no tags at the API";
    clk.Advance(1s);
    api->WaitForRequests(api->RequestCount() + 1, 50ms);
  }
  task.Join();  // an interval of 0: one pass
  auto calls = tagCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls[0].body), nlohmann::json::parse(R"({"Tags":["Name=db-host"]})"));
  for (const auto& r : aws->Requests()) {
    // Metadata requests are not signed API calls. Only DescribeTags should remain.
    if (r.metadata) continue;
    EXPECT_EQ(r.operation, "DescribeTags");
    EXPECT_TRUE(r.signature_ok);
    EXPECT_EQ(r.model_error, "");
    EXPECT_EQ(r.region, "eu-west-1");
    EXPECT_EQ(r.FormParam("Filter.1.Name"), "resource-id");
    EXPECT_EQ(r.FormParam("Filter.1.Value.1"), "i-0abc");
  }
}

// A set-up failure that may pass (throttling, a 5xx reply, the metadata
// service's zone lookup failing) is said and tried again at the next read's
// time; the tags then reach the API. An answer that stays the same (access
// denied) ends the task with that error in its report.
TEST_F(Tags, StartUpFailuresThatMayPassAreTriedAgainAndAnAnswerEndsTheTask) {
  // Host lookups fail without touching the network, so the instance id comes from awsRDSInstanceId
  // alone. The previous lookup is put back at the end.
  const host::CNAMELookup previous =
      host::SetCNAMELookup([](const std::string&) -> tl::expected<std::string, host::LookupError> {
        return tl::unexpected(host::LookupError{"no such host", true, false});
      });
  constexpr char kZone[] = "/latest/meta-data/placement/availability-zone";
  const host::Credentials endpoint = {{"host", "db1.abcdefgh.eu-west-1.rds.amazonaws.com"}};
  const host::Credentials noRegion = {{"host", "db.internal.example"}, {"awsRDSInstanceId", "db1"}};
  struct Case {
    std::string name;
    host::Credentials creds;
    std::function<void()> arrange;
    std::string report;  // after "Cloud tags failed to initialize, will retry: " or, when final,
                         // "Cloud tags enabled but failed to initialize: "
    bool final;          // the task ends
  };
  const std::vector<Case> cases = {
      {"GetCallerIdentity throttled", endpoint,
       [&] { aws->ScriptError("sts", "GetCallerIdentity", 400, "Throttling", "Rate exceeded", 3); },
       "Throttling: Rate exceeded", false},
      {"GetCallerIdentity failing on AWS's side", endpoint,
       [&] { aws->ScriptError("sts", "GetCallerIdentity", 500, "InternalFailure", "try later", 3); },
       "InternalFailure: try later", false},
      // Twice: the start-up's lookup and the first retry's.
      {"the metadata zone lookup failing", noRegion, [&] { aws->FailMetadata(kZone, 500, 2); },
       "no AWS region for RDS instance db1: MissingRegion: could not find region configuration: "
       "EC2MetadataError: failed to make EC2Metadata request (status code: 500)",
       false},
      {"GetCallerIdentity refused", endpoint,
       [&] { aws->ScriptError("sts", "GetCallerIdentity", 403, "AccessDenied", "not authorized to GetCallerIdentity", 1); },
       "AccessDenied: not authorized to GetCallerIdentity", true},
  };
  // Once the scripted zone failures are used up, the no-region case resolves its region from this
  // zone, and the ARN checked below comes out in eu-west-1.
  aws->SetMetadata(kZone, "eu-west-1a");
  auto feature = features::Register("Cloud Tags Retry Test", "cloud tags");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no AWS_REGION here, so the region comes only from the host name or from the
    // metadata zone.
    env.aws.env = awsapi::FixedEnv({{"AWS_ENDPOINT_URL", aws->URL()},
                                    {"AWS_EC2_METADATA_SERVICE_ENDPOINT", aws->URL()},
                                    {"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                    {"AWS_SECRET_ACCESS_KEY", "fake-secret"},
                                    {"HOME", "/nonexistent"}});
    aws->ClearRequests();
    api->ClearRequests();
    sink->Take();
    setTags({{"env", "prod"}});
    c.arrange();
    startRDS("merge", c.creds, feature.get());
    // A failure that is not temporary ends the task at start-up: initFailed puts the checkin in
    // error, the feature's extra holds the message, and no read is made.
    if (c.final) {
      task.Join();  // ended by itself
      const std::string m = "Cloud tags enabled but failed to initialize: " + c.report;
      EXPECT_TRUE(sink->Contains(m)) << sink->Text();
      EXPECT_EQ(checkin::internal::Table()[kMonitorRDSTags].Status, checkin::kError);
      EXPECT_EQ(features::internal::Registry()["Cloud Tags Retry Test"].extra, m);
      EXPECT_EQ(readCount(), 0u);
      continue;
    }
    const std::string m = "Cloud tags failed to initialize, will retry: " + c.report;
    waitForLog(m);
    EXPECT_EQ(checkin::internal::Table()[kMonitorRDSTags].Status, checkin::kWarn);
    EXPECT_EQ(features::internal::Registry()["Cloud Tags Retry Test"].state, features::ServiceState::kTemporaryFailure);
    EXPECT_EQ(readCount(), 0u);
    // pass keeps the clock moving until a read happens, so it also carries the set-up retries each
    // case needs. The second pass reads the same tags and must not send again. The recovered
    // set-up sets the checkin back to OK.
    pass();
    pass();
    ASSERT_EQ(tagCalls().size(), 1u) << sink->Text();
    EXPECT_EQ(nlohmann::json::parse(tagCalls()[0].body)["additions"][0]["value"], "prod");
    EXPECT_EQ(checkin::internal::Table()[kMonitorRDSTags].Status, checkin::kOK);
    EXPECT_FALSE(sink->Contains("Cloud tags enabled but failed to initialize")) << sink->Text();
    for (const auto& r : aws->Requests()) {
      if (r.operation == "ListTagsForResource") {
        EXPECT_EQ(r.FormParam("ResourceName"), "arn:aws:rds:eu-west-1:123456789012:db:db1");
      }
    }
    // Once the tick stream ends, Receive in runTags returns empty and the task ends.
    env.sub->Unsubscribe();  // ends the task
    task.Join();
  }
  host::SetCNAMELookup(previous);
}

// Reads refused by a failure that may pass never end the task, whatever
// their number; an update the API did not take is made again at the next
// read, not only once the tags change.
TEST_F(Tags, ReadsThatMayPassAndFailedUpdatesAreTriedAgain) {
  setTags({{"env", "prod"}});
  // The first update gets a 503. last keeps its empty payload, so the same tags count as a change
  // again at the next good read.
  api->FailWith("PUT", "/hosts/42/tags", 503, 1);
  startRDS("merge");
  pass();
  waitForLog("can't update cloud tags:");
  ASSERT_EQ(tagCalls().size(), 1u);
  // Four reads in a row throttled, three attempts each.
  aws->ScriptError("rds", "ListTagsForResource", 400, "Throttling", "Rate exceeded", 12);
  // Each failed read waits a full interval for the next one, so the clock is moved second by
  // second until the resent update is logged.
  for (int i = 0; !sink->Contains("updated tags with value: [{env prod}]"); i++) {
    ASSERT_LT(i, 900) << sink->Text();
    clk.Advance(1s);
    aws->WaitForRequests(aws->Requests().size() + 1, 20ms);
  }
  EXPECT_EQ(sink->LinesWith("Throttling: Rate exceeded").size(), 4u) << sink->Text();
  EXPECT_FALSE(sink->Contains("Maximum error reattempts reached")) << sink->Text();
  auto calls = tagCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The resent update carries exactly the payload the API refused.
  EXPECT_EQ(calls[1].body, calls[0].body);
}

// An instance named in the credentials without a region: the ARN and the
// calls take the region the RDS client finds for itself; with none, the
// set-up fails with its three reports.
TEST_F(Tags, AnInstanceWithoutARegionTakesTheRDSClientsOwn) {
  const host::CNAMELookup previous =
      host::SetCNAMELookup([](const std::string&) -> tl::expected<std::string, host::LookupError> {
        return tl::unexpected(host::LookupError{"no such host"});
      });
  const std::filesystem::path config = std::filesystem::path(::testing::TempDir()) / "bw-tags-aws-config";
  // The config file gives the profile case its region through AWS_CONFIG_FILE.
  std::ofstream(config) << "[default]\nregion = ap-southeast-2\n";
  // Only the metadata case leaves metadata on. Its region is taken from this zone, and sa-east-1
  // is expected.
  aws->SetMetadata("/latest/meta-data/placement/availability-zone", "sa-east-1b");
  auto feature = features::Register("Cloud Tags Test", "cloud tags");

  struct Case {
    std::string source;
    std::map<std::string, std::string> env;
    std::string region;  // "": none found
  };
  const std::vector<Case> cases = {
      {"environment", {{"AWS_REGION", "us-west-2"}, {"AWS_EC2_METADATA_DISABLED", "true"}}, "us-west-2"},
      {"profile", {{"AWS_CONFIG_FILE", config.string()}, {"AWS_EC2_METADATA_DISABLED", "true"}}, "ap-southeast-2"},
      {"instance metadata", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", aws->URL()}}, "sa-east-1"},
      {"none", {{"AWS_EC2_METADATA_DISABLED", "true"}}, ""},
  };
  setTags({{"env", "prod"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::map<std::string, std::string> vars = {{"AWS_ENDPOINT_URL", aws->URL()},
                                               {"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                               {"AWS_SECRET_ACCESS_KEY", "fake-secret"},
                                               {"HOME", "/nonexistent"}};
    // insert keeps existing keys, and no case repeats one of the base variables, so every case
    // adds only its own source.
    vars.insert(c.env.begin(), c.env.end());
    env.aws.env = awsapi::FixedEnv(vars);
    env.interval = 0s;  // one read, then the task ends
    env.sub = ticker->Subscribe(kMonitorRDSTags);
    aws->ClearRequests();
    sink->Take();
    task = chan::Go(kMonitorRDSTags, [this, &feature](const chan::Signal& stop) {
      MonitorRDSTags(env, {{"host", "db.internal.example"}, {"awsRDSInstanceId", "db1"}}, feature.get(), stop);
      env.sub->Unsubscribe();
    });
    // With no region anywhere, the set-up fails for good before any tick, so the join needs no
    // clock movement. Every request made is a metadata request, and no signed call is made.
    if (c.region.empty()) {
      task.Join();
      const std::string m =
          "Cloud tags enabled but failed to initialize: no AWS region for RDS instance db1: MissingRegion: could not "
          "find region configuration";
      EXPECT_TRUE(sink->Contains(m)) << sink->Text();
      EXPECT_EQ(checkin::internal::Table()[kMonitorRDSTags].Status, checkin::kError);
      const auto view = features::internal::Registry()["Cloud Tags Test"];
      EXPECT_EQ(view.state, features::ServiceState::kFailed);
      EXPECT_EQ(view.extra, m);
      for (const auto& r : aws->Requests()) EXPECT_TRUE(r.metadata) << r.operation;
      continue;
    }
    // The clock moves until the one read. The interval of 0 then ends the task by itself.
    for (int i = 0; readCount() == 0; i++) {
      ASSERT_LT(i, 300) << "no read";
      clk.Advance(1s);
      aws->WaitForRequests(aws->Requests().size() + 1, 50ms);
    }
    task.Join();
    for (const auto& r : aws->Requests()) {
      if (r.metadata) continue;
      EXPECT_TRUE(r.signature_ok) << r.operation;
      // GetCallerIdentity's session is also built with the found region, so every signed call, sts
      // included, must carry it.
      EXPECT_EQ(r.region, c.region) << r.operation;
      if (r.operation == "ListTagsForResource") {
        EXPECT_EQ(r.FormParam("ResourceName"), "arn:aws:rds:" + c.region + ":123456789012:db:db1");
      }
    }
  }
  host::SetCNAMELookup(previous);
  std::filesystem::remove(config);
}

}  // namespace
}  // namespace bw::aws::tags
