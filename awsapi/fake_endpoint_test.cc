// The AWS layer against the fake AWS endpoint on loopback: every call's
// signature is recomputed and checked by the fake.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "awsapi/protocol.h"
#include "awsapi/reply.h"
#include "awsapi/session.h"
#include "awsapi/ssm.h"
#include "awsapi/sts.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "httpc/httpc.h"
#include "log/logtest/logtest.h"
#include "testing/env/env.h"
#include "testing/fakeaws/fixture.h"
#include "xnet/net_setup.h"

namespace bw::awsapi {
namespace {

using testing::fakeaws::Reply;
using testing::fakeaws::TokenMode;
using namespace std::chrono_literals;

// A temporary key with a session token. SetUp registers it with the fake, so calls signed with it
// must carry that token.
constexpr char kTempKey[] = "ASIAFAKE";
constexpr char kTempSecret[] = "temp-secret-key-abcdef";
constexpr char kToken[] = "temp-session-token-xyz";

class FakeEndpoint : public testing::fakeaws::FakeAWSTest {
 protected:
  // If the base fixture fails fatally, nothing more is set up.
  void SetUp() override {
    FakeAWSTest::SetUp();
    if (HasFatalFailure()) return;
    fake->AddKey(kTempKey, kTempSecret, kToken);
  }

  // A session whose every endpoint is the fake.
  std::shared_ptr<Session> session(Credentials creds, std::map<std::string, std::string> vars = {}) {
    SessionOptions o;
    o.env = FixedEnv(Vars(std::move(vars)));
    o.region = "eu-west-1";
    o.credentials = std::make_shared<StaticProvider>(std::move(creds));
    o.retry.base = 1ms;  // the retries' pauses stay short
    return std::make_shared<Session>(o);
  }
  // Long-lived keys with no token and no expiry.
  static Credentials keys() { return Credentials{kKey, kSecret, "", false, {}, "test"}; }
};

// Makes one call for each protocol: query (STS), EC2 and JSON 1.1 (SSM). The fake records every
// request and checks its signature.
TEST_F(FakeEndpoint, EveryProtocolRoundTripsWithAVerifiedSignature) {
  Reply sts;
  sts.body =
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
      "<Arn>arn:aws:iam::123456789012:user/agent</Arn><UserId>AIDA</UserId><Account>123456789012</Account>"
      "</GetCallerIdentityResult></GetCallerIdentityResponse>";
  fake->Script("sts", "GetCallerIdentity", sts);
  Reply ec2;
  ec2.body =
      "<DescribeTagsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><tagSet><item>"
      "<resourceId>i-1</resourceId><key>team</key><value>db &amp; ops</value></item></tagSet></DescribeTagsResponse>";
  fake->Script("ec2", "DescribeTags", ec2);
  fake->PutParameter({"/bw/log-level", "debug", false});

  auto s = session(keys());
  auto id = sts::GetCallerIdentity(*s);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->account, "123456789012");
  EXPECT_EQ(id->arn, "arn:aws:iam::123456789012:user/agent");

  // The EC2 call goes through CallQuery directly, and the escaped "&amp;" in the reply must come
  // back decoded.
  auto tags = CallQuery(*s, kEC2, "DescribeTags", {{"Filter.1.Name", "resource-id"}, {"Filter.1.Value.1", "i-1"}});
  ASSERT_TRUE(tags) << tags.error().Text();
  EXPECT_EQ(XMLText(**tags, "value"), "db & ops");

  ssm::Client ssm(s);
  auto page = ssm.GetParametersByPath({"/bw/", true, false, std::nullopt});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->parameters.size(), 1u);
  EXPECT_EQ(page->parameters[0].name, "/bw/log-level");

  // Requests are recorded in call order, so reqs[i] matches want[i].
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::pair<std::string, std::string> want[] = {
      {"sts", "GetCallerIdentity"}, {"ec2", "DescribeTags"}, {"ssm", "GetParametersByPath"}};
  for (std::size_t i = 0; i < reqs.size(); i++) {
    EXPECT_TRUE(reqs[i].signature_ok) << reqs[i].operation;
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].service, want[i].first);
    EXPECT_EQ(reqs[i].operation, want[i].second);
    EXPECT_EQ(reqs[i].region, "eu-west-1");
    EXPECT_FALSE(reqs[i].proxied);
  }
  // Query calls carry the API version as a form field, and JSON calls carry the target and content
  // type as headers.
  EXPECT_EQ(reqs[0].FormParam("Version"), "2011-06-15");
  EXPECT_EQ(reqs[1].FormParam("Filter.1.Name"), "resource-id");
  EXPECT_EQ(reqs[2].HeaderValue("X-Amz-Target"), "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(reqs[2].HeaderValue("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["WithDecryption"], true);
}

// Error replies in both XML and JSON become an error with the service code and the text "Code:
// message".
TEST_F(FakeEndpoint, ServiceErrorsKeepTheirCode) {
  fake->ScriptError("monitoring", "ListMetrics", 400, "Throttling", "Rate exceeded");
  fake->ScriptError("ec2", "DescribeTags", 400, "UnauthorizedOperation", "You are not authorized");
  fake->ScriptError("ssm", "GetParametersByPath", 400, "ThrottlingException", "Rate exceeded");
  auto s = session(keys());

  auto cw = CallQuery(*s, kCloudWatch, "ListMetrics", {});
  ASSERT_FALSE(cw);
  EXPECT_EQ(cw.error().ServiceCode(), "Throttling");
  EXPECT_EQ(cw.error().Text(), "Throttling: Rate exceeded");

  auto ec2 = CallQuery(*s, kEC2, "DescribeTags", {});
  ASSERT_FALSE(ec2);
  EXPECT_EQ(ec2.error().ServiceCode(), "UnauthorizedOperation");
  EXPECT_EQ(ec2.error().Text(), "UnauthorizedOperation: You are not authorized");

  auto ps = ssm::Client(s).GetParametersByPath({"/bw/", true, false, std::nullopt});
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().ServiceCode(), "ThrottlingException");
  EXPECT_NE(ps.error().Text().find("Throttl"), std::string::npos);
}

// Every call goes through the session, so each protocol's client retries the
// same way: passing failures up to three attempts, the rest never.
TEST_F(FakeEndpoint, PassingFailuresAreTriedAgainAndTheRestAreNot) {
  struct Failure {
    int status;
    const char* code;
  };
  struct Case {
    const Service* service;
    const char* operation;
    std::vector<Failure> failures;  // the first attempts' replies, in order
    std::size_t attempts;
    const char* error_code;  // "" when the call succeeds
    bool temporary;          // the call's error may pass: a caller may try again later
  };
  // Some examples: SSM fails twice with errors that may pass and succeeds on the third attempt.
  // EC2 fails once with a 503 and succeeds on the second. RDS fails three times, which uses up all
  // attempts, so the last error comes back marked temporary. STS is refused with AccessDenied
  // after one attempt, and the InternalFailure scripted after it is never reached.
  const Case cases[] = {
      {&kSSM, "GetParametersByPath", {{400, "ThrottlingException"}, {500, "InternalServerError"}}, 3, "", false},
      {&kCloudWatch, "ListMetrics", {{400, "Throttling"}, {503, "ServiceUnavailable"}}, 3, "", false},
      {&kEC2, "DescribeTags", {{503, "RequestLimitExceeded"}}, 2, "", false},
      {&kRDS, "DescribeDBInstances", {{500, "InternalFailure"}, {502, "BadGateway"}, {500, "InternalFailure"}},
       3, "InternalFailure", true},
      {&kSTS, "GetCallerIdentity", {{400, "Throttling"}, {400, "Throttling"}, {400, "Throttling"}}, 3, "Throttling",
       true},
      {&kSSM, "GetParametersByPath", {{400, "AccessDeniedException"}}, 1, "AccessDeniedException", false},
      {&kEC2, "DescribeTags", {{403, "UnauthorizedOperation"}}, 1, "UnauthorizedOperation", false},
      {&kSTS, "GetCallerIdentity", {{403, "AccessDenied"}, {500, "InternalFailure"}}, 1, "AccessDenied", false},
      {&kRDS, "DescribeDBInstances", {{400, "InvalidParameterValue"}, {500, "InternalFailure"}}, 1,
       "InvalidParameterValue", false},
      {&kRDS, "DescribeDBInstances", {{404, "DBInstanceNotFound"}}, 1, "DBInstanceNotFound", false},
  };
  // Each case uses up its scripted failures, or is the last of its operation.
  Reply ok;
  ok.body = "<R/>";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service->signing_name) + " " + c.operation);
    fake->ClearRequests();
    std::string svc(c.service->signing_name);
    // Only non-JSON services get a scripted success reply. The SSM cases still expect to succeed
    // after their failures.
    if (c.service->protocol != Protocol::kJSON11) fake->Script(svc, c.operation, ok);
    // The newest script applies first: the first failure is scripted last.
    for (auto f = c.failures.rbegin(); f != c.failures.rend(); ++f) {
      fake->ScriptError(svc, c.operation, f->status, f->code, "try later", 1);
    }
    auto s = session(keys());
    Status st;
    if (c.service->protocol == Protocol::kJSON11) {
      auto r = CallJSON(*s, *c.service, c.operation, {{"Path", "/"}});
      if (!r) st = Fail(r.error());
    } else {
      auto r = CallQuery(*s, *c.service, c.operation, {});
      if (!r) st = Fail(r.error());
    }
    // An empty error_code means the call is expected to succeed.
    if (*c.error_code == '\0') {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().ServiceCode(), c.error_code);
      EXPECT_EQ(st.error().Text(), std::string(c.error_code) + ": try later");
      EXPECT_EQ(st.error().Temporary(), c.temporary);
    }
    auto reqs = fake->Requests();
    // The request count shows both the three-attempt limit and that errors which cannot pass end
    // the call at once.
    ASSERT_EQ(reqs.size(), c.attempts);
    for (const auto& r : reqs) EXPECT_TRUE(r.signature_ok);
  }

  // A signature refused is refused again: one attempt.
  fake->ClearRequests();
  // A wrong secret gets SignatureDoesNotMatch, which is not tried again.
  auto wrong = session(Credentials{kKey, "not-the-secret", "", false, {}, "test"});
  auto r = ssm::Client(wrong).GetParametersByPath({"/", true, false, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ServiceCode(), "SignatureDoesNotMatch");
  EXPECT_FALSE(r.error().Temporary());
  EXPECT_EQ(fake->Requests().size(), 1u);
}

// Nothing listening: each attempt fails to connect, and the call ends after
// the third with the connection's error.
TEST_F(FakeEndpoint, ConnectionFailuresAreTriedAgain) {
  // Logs are captured at debug level so the retry messages can be counted.
  auto sink = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs(sink, log::LogLevel::kDebug);
  const std::string closed = "http://127.0.0.1:" + std::to_string(fake->Port());
  // Resetting the fake closes its listener, so the saved URL points at a port where nothing
  // accepts.
  fake.reset();  // the port is free now, and nothing accepts on it
  SessionOptions o;
  o.env = FixedEnv({{"AWS_ENDPOINT_URL", closed}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  o.region = "eu-west-1";
  o.credentials = std::make_shared<StaticProvider>(keys());
  o.retry.base = 1ms;
  Session s(o);
  auto r = CallQuery(s, kSTS, "GetCallerIdentity", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ServiceCode(), "RequestError");
  EXPECT_TRUE(r.error().Temporary());
  // Only attempts 1 and 2 log "trying again"; the third ends the call.
  EXPECT_EQ(sink->LinesWith("attempt 1 failed (RequestError), trying again").size(), 1u);
  EXPECT_EQ(sink->LinesWith("attempt 2 failed (RequestError), trying again").size(), 1u);
  EXPECT_EQ(sink->LinesWith("trying again").size(), 2u);
}

// The pauses are slept on the session's clock, stay within the call's time
// limit, and end when the stop fires.
TEST_F(FakeEndpoint, PausesKeepToTheCallsLimitAndEndOnTheStop) {
  // Every attempt at the SSM call gets a 500, as the three failed requests below show.
  fake->ScriptError("ssm", "GetParametersByPath", 500, "InternalServerError", "try later");
  clock::FakeClock clk;
  chan::Signal stop;
  SessionOptions o;
  o.env = FixedEnv({{"AWS_ENDPOINT_URL", fake->URL()}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  o.region = "eu-west-1";
  o.credentials = std::make_shared<StaticProvider>(keys());
  o.clock = &clk;
  o.stop = &stop;
  o.time_limit = 10s;
  o.retry.jitter = [] { return 0.5; };  // pauses of 1 s, then 2 s
  Result<nlohmann::json> reply;
  // The call runs on its own thread so the test can move the fake clock while the call sleeps.
  // reply is written on that thread and read only after join.
  auto call = [&](Session& session) {
    return std::thread([&] { reply = CallJSON(session, kSSM, "GetParametersByPath", {{"Path", "/"}}); });
  };
  {
    Session s(o);
    std::thread t = call(s);
    // WaitForSleepers returns once the call is sleeping on the clock, which means the attempt
    // before the pause has been sent.
    clk.WaitForSleepers(1);
    EXPECT_EQ(fake->Requests().size(), 1u);
    clk.Advance(1s);
    clk.WaitForSleepers(1);
    EXPECT_EQ(fake->Requests().size(), 2u);
    // The third attempt fails and no further pause follows, so join returns.
    clk.Advance(2s);
    t.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().ServiceCode(), "InternalServerError");
    EXPECT_EQ(fake->Requests().size(), 3u);
  }

  // A call limited to 2.5 s: the first pause (1.998 s) fits, the second
  // (3.996 s) would leave no time for a third attempt.
  fake->ClearRequests();
  o.time_limit = 2500ms;
  o.retry.jitter = [] { return 0.999; };
  {
    Session s(o);
    std::thread t = call(s);
    clk.WaitForSleepers(1);
    // After 1.998 s the second attempt fails. The next pause of 3.996 s would run past 2.5 s, so
    // the call ends without sleeping and with two requests.
    clk.Advance(1998ms);
    t.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(fake->Requests().size(), 2u);
  }

  // The stop ends a pause at once.
  fake->ClearRequests();
  o.time_limit = 10s;
  Session stopped(o);
  std::thread t = call(stopped);
  clk.WaitForSleepers(1);
  // Firing the stop during the first pause ends the call with the cancel sentinel, before a second
  // request.
  stop.Fire();
  t.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(httpc::kCanceled)) << reply.error().Text();
  EXPECT_EQ(fake->Requests().size(), 1u);
}

TEST_F(FakeEndpoint, AWrongSecretGivesSignatureDoesNotMatch) {
  auto s = session(Credentials{kKey, "not-the-secret", "", false, {}, "test"});
  for (const Service* svc : {&kSTS, &kEC2}) {
    // Both services use the same operation name; only the signature is under test.
    auto r = CallQuery(*s, *svc, "GetCallerIdentity", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ServiceCode(), "SignatureDoesNotMatch");
    EXPECT_EQ(r.error().Text().rfind("SignatureDoesNotMatch: The request signature we calculated", 0), 0u);
    EXPECT_EQ(r.error().Text().find("not-the-secret"), std::string::npos);
  }
  auto j = ssm::Client(s).GetParametersByPath({"/", true, false, std::nullopt});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().ServiceCode(), "SignatureDoesNotMatch");
  // Every recorded request failed its signature check.
  for (const auto& r : fake->Requests()) EXPECT_FALSE(r.signature_ok);
}

TEST_F(FakeEndpoint, SessionTokenIsSentAndSigned) {
  fake->PutParameter({"/p/a", "1", false});
  // The fake knows the temporary key only together with its token, so the same key sent without
  // the token is refused.
  auto with = ssm::Client(session(Credentials{kTempKey, kTempSecret, kToken, false, {}, "test"}))
                  .GetParametersByPath({"/p/", true, false, std::nullopt});
  ASSERT_TRUE(with) << with.error().Text();
  auto without = ssm::Client(session(Credentials{kTempKey, kTempSecret, "", false, {}, "test"}))
                     .GetParametersByPath({"/p/", true, false, std::nullopt});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().ServiceCode(), "UnrecognizedClientException");

  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].HeaderValue("X-Amz-Security-Token"), kToken);
  // The token header is listed among the signed headers in Authorization.
  EXPECT_NE(reqs[0].HeaderValue("Authorization")->find("x-amz-security-token"), std::string::npos);
  EXPECT_TRUE(reqs[0].signature_ok);
  EXPECT_FALSE(reqs[1].HeaderValue("X-Amz-Security-Token"));
}

TEST_F(FakeEndpoint, OversizeAndMalformedRepliesAreShortErrors) {
  Reply big;
  // The body is 100007 bytes ("<R>" is 3, plus 100000, plus "</R>" is 4), well above the
  // 10000-byte limit set below. The error text must stay under 300 characters.
  big.body = "<R>" + std::string(100000, 'x') + "</R>";
  fake->Script("rds", "DescribeDBInstances", big);
  Reply broken;
  broken.body = "<DescribeDBClustersResponse><unclosed>";
  fake->Script("rds", "DescribeDBClusters", broken);
  Reply notjson;
  notjson.body = "{\"Parameters\": [";
  fake->Script("ssm", "GetParametersByPath", notjson);

  SessionOptions o;
  o.env = FixedEnv({{"AWS_ENDPOINT_URL", fake->URL()}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  o.region = "eu-west-1";
  o.credentials = std::make_shared<StaticProvider>(keys());
  o.max_reply_bytes = 10000;
  auto s = std::make_shared<Session>(o);

  auto r1 = CallQuery(*s, kRDS, "DescribeDBInstances", {});
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().Text().find("response too large"), std::string::npos) << r1.error().Text();
  EXPECT_LT(r1.error().Text().size(), 300u);
  auto r2 = CallQuery(*s, kRDS, "DescribeDBClusters", {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().ServiceCode(), "SerializationError");
  EXPECT_EQ(r2.error().Text().rfind("SerializationError: malformed XML reply", 0), 0u);
  auto r3 = ssm::Client(s).GetParametersByPath({"/", true, false, std::nullopt});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Text(), "SerializationError: malformed JSON reply");
}

TEST_F(FakeEndpoint, SecretsNeverReachTheLog) {
  auto sink = std::make_shared<log::logtest::CaptureSink>();
  // Even at debug level, the log must name the operation and never hold a secret, a token, a
  // decrypted value, or the signature or Authorization header.
  log::logtest::SinkScope logs(sink, log::LogLevel::kDebug);
  fake->PutParameter({"/s/password", "decrypted-secret-value", true});
  auto s = session(Credentials{kTempKey, kTempSecret, kToken, false, {}, "test"});
  auto page = ssm::Client(s).GetParametersByPath({"/s/", true, false, std::nullopt});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->parameters.at(0).value, "decrypted-secret-value");
  (void)CallQuery(*s, kSTS, "GetCallerIdentity", {});
  EXPECT_TRUE(sink->Contains("GetParametersByPath"));
  for (const char* secret : {kTempSecret, kToken, "decrypted-secret-value", "Signature=", "Authorization"}) {
    EXPECT_FALSE(sink->Contains(secret)) << secret;
  }
}

// The process transport's proxy carries AWS calls; the metadata client
// never uses it.
class WithTransport : public FakeEndpoint {
 protected:
  void SetUp() override {
    FakeEndpoint::SetUp();
    // NetSetup replaces the process-wide transport, so the current one is saved here and
    // reinstalled in TearDown.
    saved_ = httpc::CurrentTransport();
  }
  void TearDown() override { httpc::InstallTransport(*saved_); }
  std::shared_ptr<const httpc::Transport> saved_;
};

TEST_F(WithTransport, TheEnvironmentsProxyCarriesAWSCalls) {
  static constexpr const char* kVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                                          "no_proxy",   "SOCKS_SERVER", "ALL_PROXY", "all_proxy"};
  // Every proxy variable is saved and cleared first, so HTTP_PROXY is the only one set during the
  // test.
  testing::env::SavedVariables saved(kVars, testing::env::SavedVariables::Start::kUnset);
  ::setenv("HTTP_PROXY", fake->URL().c_str(), 1);
  ASSERT_TRUE(xnet::NetSetup("auto", false, false));
  Reply sts;
  sts.body = "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
             "</GetCallerIdentityResponse>";
  fake->Script("sts", "GetCallerIdentity", sts);
  // A name that resolves nowhere: only the proxy can deliver the call.
  auto s = session(keys(), {{"AWS_ENDPOINT_URL_STS", "http://sts.aws.example.invalid/"}});
  auto id = sts::GetCallerIdentity(*s);
  ASSERT_TRUE(id) << id.error().Text();
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].proxied);
  EXPECT_TRUE(reqs[0].signature_ok);
  // The proxied request keeps the override's host in the Host header, and that is the host its
  // signature covers.
  EXPECT_EQ(reqs[0].HeaderValue("Host"), "sts.aws.example.invalid");
}

TEST_F(WithTransport, TheMetadataClientBypassesTheProxy) {
  ASSERT_TRUE(xnet::NetSetup(fake->URL(), false, false));  // every request through the fake as proxy
  fake->SetMetadata("/latest/meta-data/instance-id", "i-0abc");
  Reply sts;
  sts.body = "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account></GetCallerIdentityResult>"
             "</GetCallerIdentityResponse>";
  fake->Script("sts", "GetCallerIdentity", sts);

  // The metadata endpoint is the fake as well, yet its requests must arrive directly and not
  // through the proxy.
  MetadataClient imds(FixedEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->URL()}}));
  EXPECT_EQ(imds.GetMetadata("instance-id").value_or("?"), "i-0abc");
  ASSERT_TRUE(sts::GetCallerIdentity(*session(keys())));

  auto reqs = fake->Requests();
  // Three requests: the token PUT, the instance-id GET, then the STS call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].metadata);
  EXPECT_FALSE(reqs[0].proxied);  // token
  EXPECT_FALSE(reqs[1].proxied);  // instance-id
  EXPECT_FALSE(reqs[2].metadata);
  EXPECT_TRUE(reqs[2].proxied);
}

// ---- instance metadata ----

class Metadata : public FakeEndpoint {
 protected:
  std::shared_ptr<MetadataClient> client(MetadataOptions o = {}) {
    // The metadata client's endpoint is the fake's URL with a trailing slash.
    return std::make_shared<MetadataClient>(FixedEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->URL() + "/"}}), o);
  }
  void instance() {
    // Sets the instance id, the availability zone and the identity document that the metadata
    // calls below read.
    fake->SetMetadata("/latest/meta-data/instance-id", "i-0abc");
    fake->SetMetadata("/latest/meta-data/placement/availability-zone", "eu-west-1b");
    fake->SetMetadata("/latest/dynamic/instance-identity/document",
                      R"({"region":"eu-west-1","instanceId":"i-0abc","accountId":"123456789012"})");
  }
};

TEST_F(Metadata, TokenFirstThenWithoutWhenRefused) {
  instance();
  struct Case {
    TokenMode mode;
    int refusal;
    bool token_sent;
  };
  // With kRequired a token is obtained and sent with each GET. When the PUT is refused with 403,
  // 404 or 405, the client goes on without a token.
  const Case cases[] = {
      {TokenMode::kRequired, 0, true},
      {TokenMode::kRefused, 403, false},
      {TokenMode::kRefused, 404, false},
      {TokenMode::kRefused, 405, false},
  };
  for (const auto& c : cases) {
    fake->SetTokenMode(c.mode, c.refusal);
    fake->ClearRequests();
    auto m = client();
    EXPECT_TRUE(m->Available());
    auto doc = m->GetInstanceIdentityDocument();
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->instance_id, "i-0abc");
    EXPECT_EQ(m->Region().value_or("?"), "eu-west-1");
    auto reqs = fake->Requests();
    int puts = 0;
    for (const auto& r : reqs) {
      if (r.method == "PUT") {
        ++puts;
        continue;
      }
      EXPECT_EQ(r.HeaderValue("X-aws-ec2-metadata-token").has_value(), c.token_sent) << r.path;
    }
    // Available, the document call and Region together make a single PUT.
    EXPECT_EQ(puts, 1) << c.refusal;  // one token kept, or one refusal remembered
  }
}

TEST_F(Metadata, NothingAnsweringEndsWithinTheTimeLimit) {
  // The fake never answers the token PUT, and the 300 ms limit bounds each wait.
  fake->SetTokenMode(TokenMode::kSilent);
  MetadataOptions o;
  o.time_limit = 300ms;
  auto m = client(o);
  EXPECT_FALSE(m->Available());
  // The token request timed out, and the call went on without a token.
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[1].path, "/latest/meta-data/instance-id");
}

// A metadata failure may pass when the service did not answer or failed on
// its side; the region a session then cannot find says why, and so does
// the credential chain that could not reach the instance role.
TEST_F(Metadata, FailuresThatMayPassAreToldApartAndKeptByTheRegionAndCredentials) {
  instance();
  constexpr char kZone[] = "/latest/meta-data/placement/availability-zone";
  struct Case {
    const char* name;
    std::function<void(const char* path)> arrange;
    bool temporary;
    const char* text;  // the region error's text after "could not find region configuration: "
  };
  // A 5xx reply, throttling, a refused token and no answer may all pass; a 404 does not.
  const Case cases[] = {
      {"a 5xx reply", [&](const char* path) { fake->FailMetadata(path, 503, 1); }, true,
       "EC2MetadataError: failed to make EC2Metadata request (status code: 503)"},
      {"no such path", [&](const char* path) { fake->FailMetadata(path, 404, 1); }, false,
       "EC2MetadataError: failed to make EC2Metadata request (status code: 404)"},
      {"throttled", [&](const char* path) { fake->FailMetadata(path, 429, 1); }, true,
       "EC2MetadataError: failed to make EC2Metadata request (status code: 429)"},
      {"its token refused", [&](const char* path) { fake->FailMetadata(path, 401, 1); }, true,
       "EC2MetadataError: failed to make EC2Metadata request (status code: 401)"},
      {"no answer", [&](const char*) { fake->SetTokenMode(TokenMode::kSilent); }, true,
       "EC2MetadataRequestError: failed to get /latest/meta-data/placement/availability-zone: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->SetTokenMode(TokenMode::kRequired);
    // The zone path fails once, so the region from metadata is not found. No environment region is
    // set and HOME points nowhere.
    c.arrange(kZone);
    MetadataOptions mo;
    mo.time_limit = 300ms;
    auto md = client(mo);
    SessionOptions o;
    // The session gets this metadata client and finds no region in the environment or in files.
    o.env = FixedEnv({{"HOME", "/nonexistent"}});
    o.metadata = md;
    Session s(o);
    auto r = s.Region();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ServiceCode(), "MissingRegion");
    EXPECT_EQ(r.error().Text().rfind(std::string("MissingRegion: could not find region configuration: ") + c.text, 0), 0u)
        << r.error().Text();
    EXPECT_EQ(r.error().Temporary(), c.temporary);
    // The instance role behind the credential chain: the same verdict.
    c.arrange("/latest/meta-data/iam/security-credentials/");
    auto creds = DefaultCredentialsChain(FixedEnv({{"HOME", "/nonexistent"}}), md, clock::Real())->Retrieve();
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().ServiceCode(), "NoCredentialProviders");
    EXPECT_EQ(creds.error().Temporary(), c.temporary) << creds.error().Text();
  }
  fake->SetTokenMode(TokenMode::kRequired);
  // Once the service answers, the same session finds the region.
  fake->FailMetadata(kZone, 500, 1);
  SessionOptions o;
  o.env = FixedEnv({{"HOME", "/nonexistent"}});
  o.metadata = client();
  Session s(o);
  EXPECT_FALSE(s.Region());
  EXPECT_EQ(s.Region().value_or("?"), "eu-west-1");
}

// Shutdown does not wait out the time limits: a call in flight ends when
// the stop fires, and a session's own metadata client shares its stop.
TEST_F(Metadata, TheStopEndsCallsInFlight) {
  // The token PUT never answers, and no credentials are given, so the default chain waits on the
  // instance role.
  fake->SetTokenMode(TokenMode::kSilent);
  chan::Signal stop;
  SessionOptions o;
  o.env = FixedEnv({{"AWS_ENDPOINT_URL", fake->URL()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->URL()},
                    {"HOME", "/nonexistent"}});
  o.region = "eu-west-1";
  o.time_limit = 1h;
  o.stop = &stop;
  Session session(o);
  Result<nlohmann::json> reply;
  // Credentials come from the instance role, whose metadata never answers.
  std::thread call([&] { reply = CallJSON(session, kSSM, "GetParametersByPath", {{"Path", "/bw/"}}); });
  // Waits until the first metadata request has arrived, so the stop fires while a call is in
  // flight.
  ASSERT_TRUE(fake->WaitForRequests(1, 30s));
  stop.Fire();
  call.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(httpc::kCanceled)) << reply.error().Text();
  // Only metadata requests were made; the SSM call never got as far as sending.
  for (const auto& r : fake->Requests()) EXPECT_TRUE(r.metadata) << r.path;

  // With keys at hand the signed call itself is ended; the stop has fired
  // already, so nothing is sent.
  fake->ClearRequests();
  o.credentials = std::make_shared<StaticProvider>(keys());
  Session keyed(o);
  // The stop has already fired, so this call is canceled with the RequestCanceled code before
  // anything is sent.
  auto r = CallJSON(keyed, kSSM, "GetParametersByPath", {{"Path", "/bw/"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().Text();
  EXPECT_EQ(r.error().Text().rfind("RequestCanceled: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(Metadata, DisabledByTheEnvironment) {
  // The upper-case value "TRUE" disables metadata just as "true" does.
  MetadataClient m(FixedEnv({{"AWS_EC2_METADATA_DISABLED", "TRUE"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->URL()}}));
  auto r = m.GetMetadata("instance-id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kDisabledText);
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(Metadata, InstanceRoleCredentialsSignCallsAndAreRefreshedBeforeExpiry) {
  clock::FakeClock clock;  // 2021-01-01T00:00:00Z
  fake->SetMetadata("/latest/meta-data/iam/security-credentials/", "agent-role\n");
  // Sets the credentials the fake serves for "agent-role", the role named in the listing.
  auto role = [&](const std::string& token, const std::string& expires) {
    fake->SetMetadata("/latest/meta-data/iam/security-credentials/agent-role",
                      nlohmann::json{{"Code", "Success"},
                                     {"AccessKeyId", kTempKey},
                                     {"SecretAccessKey", kTempSecret},
                                     {"Token", token},
                                     {"Expiration", expires}}
                          .dump());
  };
  // These credentials expire one hour after the fake clock's start time.
  role(kToken, "2021-01-01T01:00:00Z");
  fake->PutParameter({"/r/x", "1", false});

  auto imds = client();
  SessionOptions o;
  o.env = FixedEnv({{"AWS_ENDPOINT_URL", fake->URL()}, {"HOME", "/nonexistent"}});
  o.metadata = imds;
  o.clock = &clock;
  // The default chain runs on the fake clock, so the five-minute refresh window is measured on
  // that clock.
  o.credentials = DefaultCredentialsChain(o.env, imds, clock);
  o.region = "eu-west-1";
  auto s = std::make_shared<Session>(o);
  ssm::Client c(s);
  auto first = c.GetParametersByPath({"/r/", true, false, std::nullopt});
  ASSERT_TRUE(first) << first.error().Text();

  // At 50 min there are 10 min left, so the cached credentials are used again.
  clock.Advance(50min);
  ASSERT_TRUE(c.GetParametersByPath({"/r/", true, false, std::nullopt}));
  // Within five minutes of expiry the role is read again; the fake now
  // wants the new token.
  fake->AddKey(kTempKey, kTempSecret, "second-token");
  role("second-token", "2021-01-01T02:00:00Z");
  // At 56 min there are 4 min left, inside the window, so the chain reads the role again and gets
  // the second token.
  clock.Advance(6min);
  auto again = c.GetParametersByPath({"/r/", true, false, std::nullopt});
  ASSERT_TRUE(again) << again.error().Text();

  std::vector<std::string> tokens;
  for (const auto& r : fake->Requests()) {
    // Only signed AWS calls are collected. Their tokens show that the first two calls shared one
    // set of credentials.
    if (!r.metadata) tokens.push_back(r.HeaderValue("X-Amz-Security-Token").value_or(""));
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{kToken, kToken, "second-token"}));
}

TEST_F(Metadata, RegionFromEnvironmentProfileOrInstance) {
  instance();
  auto home = ::testing::TempDir() + "/awsapi-region-home";
  std::filesystem::create_directories(home + "/.aws");
  // The config file holds a default region and a "profile prod" section, the form the config file
  // uses to name profiles.
  std::ofstream(home + "/.aws/config") << "[default]\nregion = us-west-2\n[profile prod]\nregion = ap-south-1\n";
  const std::string md = fake->URL();
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // The order is AWS_REGION, then AWS_DEFAULT_REGION, then the profile in the config file, then
  // the zone from instance metadata. The last case reaches metadata because HOME points nowhere.
  const Case cases[] = {
      {{{"AWS_REGION", "r-env"}, {"AWS_DEFAULT_REGION", "r-default"}, {"HOME", home}}, "r-env"},
      {{{"AWS_DEFAULT_REGION", "r-default"}, {"HOME", home}}, "r-default"},
      {{{"HOME", home}}, "us-west-2"},
      {{{"HOME", home}, {"AWS_PROFILE", "prod"}}, "ap-south-1"},
      {{{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", md}}, "eu-west-1"},
  };
  for (const auto& c : cases) {
    SessionOptions o;
    o.env = FixedEnv(c.vars);
    Session s(o);
    EXPECT_EQ(s.Region().value_or("?"), c.want);
  }
  SessionOptions none;
  none.env = FixedEnv({{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto r = Session(none).Region();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ServiceCode(), "MissingRegion");
  // With every source missing and none failing, the text has no cause after the prefix, unlike the
  // metadata failures above.
  EXPECT_EQ(r.error().Text(), "MissingRegion: could not find region configuration");

  // A region that appears later (the metadata service answers again) is
  // found by the same session: a miss is not remembered.
  auto vars = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  SessionOptions later;
  // A Getenv over a shared map that the test can change after the session exists.
  later.env = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars->find(name);
    return it == vars->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  Session s(later);
  EXPECT_FALSE(s.Region());
  (*vars)["AWS_REGION"] = "r-later";
  EXPECT_EQ(s.Region().value_or("?"), "r-later");
  vars->erase("AWS_REGION");
  EXPECT_EQ(s.Region().value_or("?"), "r-later");  // a region found is kept
}

}  // namespace
}  // namespace bw::awsapi
