/*
 * Tests the gateway client against a fake gateway running in the same process. The fixture starts
 * a fresh fake for each test and points a client at its URL with a 10 s limit. The tests then
 * check three things: the single request the client sends, the answer it decodes, and how HTTP
 * failures, redirects and unreadable bodies come back as errors. The last test changes the default
 * URL for the whole process and puts it back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "security-gateway/client/client.h"
#include "testing/fakegateway/fakegateway.h"

namespace bw::security_gateway::client {
namespace {

using namespace std::chrono_literals;

class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns a result; if the fake cannot start, SetUp stops here, and the message says
    // why.
    auto gw = testing::fakegateway::Gateway::Start();
    ASSERT_TRUE(gw) << gw.error().Text();
    gw_ = std::move(*gw);
    ClientOptions o;
    o.base_url = gw_->URL();
    o.time_limit = 10s;
    // The empty first argument gives the empty bearer token checked below.
    client_ = NewClient("", o);
  }

  std::unique_ptr<testing::fakegateway::Gateway> gw_;
  std::shared_ptr<Client> client_;
};

TEST_F(GatewayClientTest, SavesSamplesAndReadsTheirIdentifiers) {
  auto plan = RawJsonString::Parse(R"({"query_block":{}})");
  ASSERT_TRUE(plan);
  // One sample with text and a plan, and one with only a plan error; the second has an empty plan,
  // which is written as null.
  auto r = client_->Queries.SaveSamples({{"SELECT 1", *plan, "", ""}, {"", {}, "no such table", ""}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  // The fake answers with one identifier per sample, in the order sent.
  EXPECT_EQ(r->value.SampleIds, (std::vector<SampleID>{"sg-1", "sg-2"}));
  EXPECT_EQ(r->value.Queued, 2);

  const auto samples = gw_->Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Text, "SELECT 1");
  EXPECT_EQ(samples[0].Plan.Text(), R"({"query_block":{}})");
  EXPECT_EQ(samples[1].PlanErrMsg, "no such table");

  // Both samples travel in one POST, so exactly one request is recorded.
  const auto reqs = gw_->Server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/queries/samples");
  // "Bearer " with the empty token; a server drops the blank at the end.
  EXPECT_EQ(reqs[0].HeaderValue("Authorization"), "Bearer");
  // The client's own header keeps the trailing blank that the server side trimmed.
  EXPECT_EQ(client_->Headers().at("Authorization"), "Bearer ");
  EXPECT_EQ(reqs[0].HeaderValue("User-Agent"), "brindlewick-agent-sg-client/v0.1");
  EXPECT_EQ(reqs[0].HeaderValue("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].HeaderValue("Accept"), "application/json");
}

TEST_F(GatewayClientTest, FailuresCarryTheGatewaysTexts) {
  // The error text is built from the status code and its reason phrase.
  gw_->Server().FailWith("POST", "/queries/samples", 503, 1);
  auto r = client_->Queries.SaveSamples({{"t", {}, "", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "HTTP Status Code: 503 Service Unavailable");

  // The redirect must come back as a kRedirectNotFollowed error rather than be followed.
  gw_->Server().Redirect("POST", "/queries/samples", "http://127.0.0.1:1/elsewhere", 302, 1);
  r = client_->Queries.SaveSamples({{"t", {}, "", ""}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRedirectNotFollowed));
  EXPECT_TRUE(r.error().Text().ends_with("sg-client does not follow HTTP redirects")) << r.error().Text();

  testing::fakeapi::Reply garbage;
  garbage.body = "not json";
  // A 200-style reply whose body is not JSON must still make SaveSamples fail, because decoding
  // the answer fails.
  gw_->Server().SetReply("POST", "/queries/samples", garbage, 1);
  r = client_->Queries.SaveSamples({{"t", {}, "", ""}});
  ASSERT_FALSE(r);
}

TEST(GatewayClient, DefaultURLIsTheLocalGateway) {
  EXPECT_EQ(NewClient("")->BaseURL(), "https://127.0.0.1:1237");
  // The URI set here becomes the default for clients created afterwards.
  SetSecurityGatewayURI("https://gw.example:9");
  EXPECT_EQ(NewClient("")->BaseURL(), "https://gw.example:9");
  // The default is restored so that later tests in the process see the local gateway again.
  SetSecurityGatewayURI(std::string(kDefaultSecurityGatewayURI));
}

}  // namespace
}  // namespace bw::security_gateway::client
