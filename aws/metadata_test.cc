// GetInstanceIdentity against the fake metadata service on loopback.

#include <gtest/gtest.h>

#include "aws/amazon.h"
#include "log/logtest/logtest.h"
#include "testing/fakeaws/server.h"

namespace bw::aws {
namespace {

using testing::fakeaws::Server;
using testing::fakeaws::TokenMode;

// Each test starts its own fake metadata service in SetUp and captures log lines at INFO for the
// test's lifetime.
class GetInstanceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    fake = std::move(*s);
  }
  // Only the endpoint variable is set, so GetInstanceIdentity reaches the fake's URL and sees no
  // other environment.
  awsapi::Getenv env() { return awsapi::FixedEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake->URL()}}); }

  std::unique_ptr<Server> fake;
  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
};

TEST_F(GetInstanceIdentityTest, DocumentRegionAndIAMInfo) {
  fake->SetMetadata("/latest/meta-data/instance-id", "i-0abc");
  // The document's region is blank, and the expectation below wants it filled from the
  // availability zone as "eu-west-1".
  fake->SetMetadata("/latest/dynamic/instance-identity/document", R"({"instanceId":"i-0abc","region":""})");
  fake->SetMetadata("/latest/meta-data/placement/availability-zone", "eu-west-1c");
  fake->SetMetadata("/latest/meta-data/iam/info",
                    R"({"Code":"Success","LastUpdated":"2021-01-01T00:00:00Z",)"
                    R"("InstanceProfileArn":"arn:aws:iam::1:instance-profile/agent","InstanceProfileId":"AIPA"})");
  InstanceIdentity id = GetInstanceIdentity(env());
  ASSERT_FALSE(id.Err) << id.Err->Text();
  EXPECT_EQ(id.Document.instance_id, "i-0abc");
  EXPECT_EQ(id.Document.region, "eu-west-1");
  // With everything readable, the only INFO line is the IAM info summary.
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{
                              "EC2 IAMinfo: Code: Success, LastUpdated: 2021-01-01T00:00:00Z, InstanceProfileArn: "
                              "arn:aws:iam::1:instance-profile/agent, InstanceProfileID: AIPA"}));
}

TEST_F(GetInstanceIdentityTest, BlankInstanceIDAndMissingDocument) {
  // The token request is refused with 404 and no document is set, so the read fails and the
  // Document stays empty. One INFO line, beginning with the document's type, is expected.
  fake->SetTokenMode(TokenMode::kRefused, 404);
  fake->SetMetadata("/latest/meta-data/instance-id", "i-0abc");
  InstanceIdentity missing = GetInstanceIdentity(env());
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Document, awsapi::InstanceIdentityDocument{});
  auto lines = sink->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("EC2 identity: awsapi.InstanceIdentityDocument{", 0), 0u) << lines[0];

  // A document without instanceId gives the blank-ID error, but the region read from it is still
  // returned and the error is logged.
  fake->SetMetadata("/latest/dynamic/instance-identity/document", R"({"region":"eu-west-1"})");
  InstanceIdentity blank = GetInstanceIdentity(env());
  ASSERT_TRUE(blank.Err);
  EXPECT_EQ(blank.Err->Text(), "EC2 blank InstanceID");
  EXPECT_EQ(blank.Document.region, "eu-west-1");
  EXPECT_EQ(sink->Take(), (std::vector<std::string>{"EC2 blank InstanceID"}));
}

TEST_F(GetInstanceIdentityTest, NothingAnswersWithinTheTimeLimit) {
  // The token request never gets an answer. The agent's default time limits apply, and the test
  // expects exactly two requests: the token request and one try without a token.
  fake->SetTokenMode(TokenMode::kSilent);
  InstanceIdentity id = GetInstanceIdentity(env());  // the agent's own time limits
  ASSERT_TRUE(id.Err);
  EXPECT_EQ(id.Err->Text(), "EC2 metadata not available or agent not running within an EC2 instance");
  EXPECT_EQ(fake->Requests().size(), 2u);  // the token request, then once without
}

}  // namespace
}  // namespace bw::aws
