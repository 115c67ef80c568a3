// The agent's binary with -parameter-store-prefix: options come from the
// parameter store of a fake AWS endpoint below the command line, the
// environment and the configuration file, and the configuration report at
// the fake API names where each came from. Without credentials start-up
// ends with the AWS error and status 1.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fakeapi/server.h"
#include "testing/fakeaws/server.h"
#include "testing/process/agent_case.h"
#include "testing/process/child.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
namespace fakeapi = ::bw::testing::fakeapi;
namespace fakeaws = ::bw::testing::fakeaws;
namespace fs = std::filesystem;
using ::bw::testing::process::Child;
using ::bw::testing::process::Exit;
using ::bw::testing::process::ExpectNoSanitizerReport;

constexpr char kAgentBinary[] = BW_AGENT_BINARY;
constexpr char kKey[] = "AKIDPROCESS";
constexpr char kSecret[] = "process-aws-secret";
constexpr char kStoreToken[] = "token-from-the-store";

// Nothing of the test's own environment that the agent or the AWS layer
// reads may leak into the child: the test sets what it needs.
const std::vector<std::string> kDropEnv = {"__BW_SUPERVISOR=", "BW_", "AWS_", "HOME="};

class ParameterStoreProcessTest : public ::bw::testing::process::AgentCase {
 protected:
  void SetUp() override {
    AgentCase::SetUp();
    auto aws = fakeaws::Server::Start();
    ASSERT_TRUE(aws) << aws.error().Text();
    aws_ = std::move(*aws);
    aws_->AddKey(kKey, kSecret);
  }

  // The AWS side of the child's environment: the fake as every endpoint,
  // no metadata service, a home without credential files.
  std::vector<std::string> awsEnv(bool withKeys) const {
    std::vector<std::string> env = {"AWS_ENDPOINT_URL=" + aws_->URL(), "AWS_EC2_METADATA_DISABLED=true",
                                    "AWS_REGION=eu-west-1", "HOME=" + dir_.string()};
    if (withKeys) {
      env.push_back(std::string("AWS_ACCESS_KEY_ID=") + kKey);
      env.push_back(std::string("AWS_SECRET_ACCESS_KEY=") + kSecret);
    }
    return env;
  }

  // The agent's configuration report at the API, once it came; null when
  // none came within the start-up wait.
  json configReport() const {
    auto r = ::bw::testing::process::WaitForEndpoint(*server_, "Agents.ReportConfig");
    return r ? ::bw::testing::process::BodyOf(*r) : json(nullptr);
  }

  std::unique_ptr<fakeaws::Server> aws_;
};

TEST_F(ParameterStoreProcessTest, StoreFillsWhatNoEarlierSourceSetAndTheReportNamesIt) {
  // Under /bw/, in name order, three to a page: log-level is on the second.
  aws_->SetPageSize(3);
  aws_->PutParameter({"/bw/aggr-uri", "127.0.0.1:1", false});     // the file comes first
  aws_->PutParameter({"/bw/api-token", kStoreToken, true});       // only here
  aws_->PutParameter({"/bw/host-id", "999", false});              // the command line comes first
  aws_->PutParameter({"/bw/lock-dir", "/nonexistent/locks", false});  // the environment comes first
  aws_->PutParameter({"/bw/log-level", "6", false});              // only here, second page
  aws_->PutParameter({"/bw/x/log-level", "1", false});            // one level too deep
  aws_->PutParameter({"/other/log-level", "2", false});            // a later path
  aws_->PutParameter({"/other/max-query-slots", "123", false});   // only under the later path

  const fs::path file = dir_ / "agent.json";
  std::ofstream(file) << R"({"aggr-uri": "127.0.0.1:9"})";
  std::vector<std::string> env = awsEnv(true);
  env.push_back("BW_LOCK_DIR=" + (dir_ / "locks").string());

  Child agent(kAgentBinary,
              {"-api-uri", server_->BaseURL(), "-host-id", "301", "-log-type", "stderr", "-config-file",
               file.string(), "-parameter-store-prefix=/bw,/other"},
              env, kDropEnv);
  const json report = configReport();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  ExpectNoSanitizerReport(e);

  ASSERT_TRUE(report.is_object());
  const json& elems = report["Elems"];
  auto expectFrom = [&](const char* option, const std::string& value, const char* source) {
    ASSERT_TRUE(elems.contains(option)) << option;
    EXPECT_EQ(elems[option].value("value", ""), value) << option;
    EXPECT_EQ(elems[option].value("source", ""), source) << option;
  };
  expectFrom("host-id", "301", "cmdline");
  expectFrom("lock-dir", (dir_ / "locks").string(), "environ");
  expectFrom("aggr-uri", "127.0.0.1:9", "cfgfile");
  expectFrom("log-level", "6", "awsps");
  expectFrom("max-query-slots", "123", "awsps");
  // A value from the store is as secret as the option it sets.
  expectFrom("api-token", "secret", "awsps");
  EXPECT_TRUE(elems["api-token"].value("sensitive", false));
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr(kStoreToken))) << r.endpoint;
  }
  EXPECT_THAT(e.err, Not(HasSubstr(kStoreToken)));
  EXPECT_THAT(e.err, Not(HasSubstr(kSecret)));

  // Two pages of /bw/, then /other/; each call signed, decrypting and
  // one level deep only.
  std::vector<json> calls;
  for (const fakeaws::Request& r : aws_->Requests()) {
    EXPECT_TRUE(r.signature_ok) << r.operation;
    EXPECT_EQ(r.operation, "GetParametersByPath");
    calls.push_back(json::parse(r.body, nullptr, false));
  }
  ASSERT_EQ(calls.size(), 3u);
  for (const json& c : calls) {
    EXPECT_EQ(c.value("WithDecryption", false), true);
    EXPECT_EQ(c.value("Recursive", true), false);
  }
  EXPECT_EQ(calls[0].value("Path", ""), "/bw/");
  EXPECT_FALSE(calls[0].contains("NextToken"));
  EXPECT_EQ(calls[1].value("Path", ""), "/bw/");
  EXPECT_TRUE(calls[1].contains("NextToken"));
  EXPECT_EQ(calls[2].value("Path", ""), "/other/");
}

// The service throttles the first call and fails the second: start-up goes
// on with the third, as the SDKs' standard retries do.
TEST_F(ParameterStoreProcessTest, AThrottledAndAFailedCallAreTriedAgain) {
  aws_->PutParameter({"/bw/api-token", kStoreToken, true});
  aws_->ScriptError("ssm", "GetParametersByPath", 500, "InternalServerError", "", 1);
  aws_->ScriptError("ssm", "GetParametersByPath", 400, "ThrottlingException", "Rate exceeded", 1);
  Child agent(kAgentBinary,
              {"-api-uri", server_->BaseURL(), "-host-id", "303", "-lock-dir", (dir_ / "locks").string(),
               "-log-type", "stderr", "-aggr-uri", "127.0.0.1:9", "-parameter-store-prefix", "/bw"},
              awsEnv(true), kDropEnv);
  const bool reported = configReport().is_object();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_TRUE(reported) << e.err;
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(aws_->Requests().size(), 3u);
  ExpectNoSanitizerReport(e);
}

TEST_F(ParameterStoreProcessTest, WithoutCredentialsStartUpEndsWithStatusOne) {
  aws_->PutParameter({"/bw/log-level", "6", false});
  Child agent(kAgentBinary,
              {"-api-uri", server_->BaseURL(), "-host-id", "302", "-lock-dir", (dir_ / "locks").string(),
               "-log-type", "stderr", "-parameter-store-prefix", "/bw"},
              awsEnv(false), kDropEnv);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 1) << e.err;
  EXPECT_THAT(e.err, HasSubstr("NoCredentialProviders: no valid providers in chain"));
  EXPECT_TRUE(aws_->Requests().empty());
  EXPECT_TRUE(server_->Requests().empty());
  ExpectNoSanitizerReport(e);
}

}  // namespace
