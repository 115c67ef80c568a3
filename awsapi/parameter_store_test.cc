// The option set reading the parameter store of the fake AWS endpoint.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "awsapi/ssm.h"
#include "config/config.h"
#include "testing/fakeaws/fixture.h"

namespace bw::awsapi {
namespace {

using namespace std::chrono_literals;

class ParameterStore : public testing::fakeaws::FakeAWSTest {
 protected:
  void SetUp() override {
    FakeAWSTest::SetUp();
    if (HasFatalFailure()) return;
    // With pages of two, the four parameters directly under /bw/ need two GetParametersByPath
    // calls, so the second call must carry a NextToken.
    fake->SetPageSize(2);
    cfg.Add(log_level, "log-level", "Logging level");
    cfg.Add(host_id, "host-id", "Perform work related to this host ID");
    cfg.Add(api_token, "api-token", "The token to use for API communications");
    cfg.Add(dry_run, "dry-run", "If enabled, writes to the API are muted");
    // The test later expects the report to flag api-token as sensitive and to hide its value.
    cfg.MarkSensitive({"api-token"});
    // A no-op exit function keeps a failed parse from ending the test process.
    cfg.SetExitFunc([](int) {});
  }

  // The session's environment: the fake as every endpoint, and no way to
  // reach a real metadata service.
  void useStore(std::map<std::string, std::string> vars) {
    SessionOptions o;
    o.env = FixedEnv(Vars(std::move(vars)));
    // A one-millisecond retry base keeps the retried throttling and 500 cases fast.
    o.retry.base = 1ms;
    // Each call replaces the store factory, so every case in the table loop reads with its own
    // environment.
    cfg.SetParameterStoreFactory(ssm::ParameterStoreFactory(o));
  }

  config::Config cfg{config::ConfigTemplate{"bw-mysql-metrics", "1.0", "", "", "BW", ""}};
  std::string log_level = "info";
  std::int64_t host_id = 0;
  std::string api_token;
  bool dry_run = false;
};

TEST_F(ParameterStore, PagesPrecedenceAndSources) {
  fake->PutParameter({"/bw/api-token", "decrypted-token", true});
  fake->PutParameter({"/bw/dry-run", "true", false});
  fake->PutParameter({"/bw/host-id", "77", false});
  fake->PutParameter({"/bw/log-level", "debug", false});  // on the second page
  fake->PutParameter({"/bw/x/log-level", "warn", false});  // one level too deep
  fake->PutParameter({"/other/host-id", "99", false});
  useStore({{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY_ID", kKey}, {"AWS_SECRET_ACCESS_KEY", kSecret}});
  // BW_HOST_ID in the environment outranks /bw/host-id, and -dry-run=false on the command line
  // outranks /bw/dry-run. Only log-level and api-token are left with the store as their sole
  // source.
  cfg.SetEnviron({"BW_HOST_ID=5"});

  // Both prefixes are read, and /other/host-id with 99 must not displace the environment's 5
  // either.
  auto st = cfg.Parse({"-parameter-store-prefix=/bw,/other", "-dry-run=false"});
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_EQ(log_level, "debug");
  EXPECT_EQ(host_id, 5);       // the environment came first
  EXPECT_FALSE(dry_run);       // the command line came first
  EXPECT_EQ(api_token, "decrypted-token");
  config::CurrentOptions report = cfg.CurrentConfig();
  EXPECT_EQ(report["log-level"].Source, "awsps");
  EXPECT_EQ(report["host-id"].Source, "environ");
  EXPECT_EQ(report["dry-run"].Source, "args");
  EXPECT_EQ(report["api-token"].Source, "awsps");
  EXPECT_TRUE(report["api-token"].Sensitive);
  EXPECT_EQ(report["api-token"].Value.find("decrypted-token"), std::string::npos);

  // Two pages under /bw/, one under /other/, each signed and decrypting.
  std::vector<std::string> bodies;
  for (const auto& r : fake->Requests()) {
    EXPECT_TRUE(r.signature_ok);
    EXPECT_EQ(r.operation, "GetParametersByPath");
    bodies.push_back(r.body);
  }
  // There are three requests: pages one and two for /bw/, then one page for /other/. Each Path
  // gets a trailing slash added to the prefix.
  ASSERT_EQ(bodies.size(), 3u);
  auto first = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(first["Path"], "/bw/");
  EXPECT_EQ(first["WithDecryption"], true);
  EXPECT_EQ(first["Recursive"], false);
  EXPECT_FALSE(first.contains("NextToken"));
  EXPECT_TRUE(nlohmann::json::parse(bodies[1]).contains("NextToken"));
  EXPECT_EQ(nlohmann::json::parse(bodies[2])["Path"], "/other/");
}

TEST_F(ParameterStore, StartUpEndsWithTheSDKsErrorAndStatusOne) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string code;
    std::string prefix;
    bool throttled = false;  // every call answered ThrottlingException
    std::size_t calls = 0;
  };
  // The first two cases fail before any request is sent (zero calls). The wrong secret fails on
  // its one signed request. The throttled case gives up after three requests.
  const Case cases[] = {
      {{{"AWS_REGION", "eu-west-1"}},
       "NoCredentialProviders",
       "parameter store /bw/: NoCredentialProviders: no valid providers in chain"},
      {{{"AWS_ACCESS_KEY_ID", kKey}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
       "MissingRegion",
       "parameter store /bw/: MissingRegion: could not find region configuration"},
      {{{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY_ID", kKey}, {"AWS_SECRET_ACCESS_KEY", "wrong-secret"}},
       "SignatureDoesNotMatch",
       "parameter store /bw/: SignatureDoesNotMatch: ",
       false,
       1},
      {{{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY_ID", kKey}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
       "ThrottlingException",
       "parameter store /bw/: ThrottlingException: Rate exceeded",
       true,
       3},
  };
  for (const auto& c : cases) {
    fake->ClearRequests();
    if (c.throttled) fake->ScriptError("ssm", "GetParametersByPath", 400, "ThrottlingException", "Rate exceeded");
    useStore(c.vars);
    std::vector<std::pair<std::string, int>> fatals;
    bool ok = config::ParseOrExit(cfg, {"-parameter-store-prefix", "/bw"},
                                  [&](const std::string& m, int status) { fatals.emplace_back(m, status); });
    EXPECT_FALSE(ok);
    ASSERT_EQ(fatals.size(), 1u) << c.code;
    // rfind at position 0 works as a prefix test. For SignatureDoesNotMatch, the prefix stops
    // after the code.
    EXPECT_EQ(fatals[0].first.rfind(c.prefix, 0), 0u) << fatals[0].first;
    EXPECT_EQ(fatals[0].second, 1);
    // The wrong secret must never be echoed into the fatal message.
    EXPECT_EQ(fatals[0].first.find("wrong-secret"), std::string::npos);
    EXPECT_EQ(fake->Requests().size(), c.calls) << c.code;
  }
}

// One throttled answer and one 500 at start-up: the third attempt reads the
// store.
TEST_F(ParameterStore, PassingFailuresAtStartUpAreTriedAgain) {
  fake->PutParameter({"/bw/host-id", "77", false});
  useStore({{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY_ID", kKey}, {"AWS_SECRET_ACCESS_KEY", kSecret}});
  // Each scripted error has a count of one and is used up by a single call, so two failures and
  // then a success make three requests.
  fake->ScriptError("ssm", "GetParametersByPath", 500, "InternalServerError", "", 1);
  fake->ScriptError("ssm", "GetParametersByPath", 400, "ThrottlingException", "Rate exceeded", 1);
  auto st = cfg.Parse({"-parameter-store-prefix", "/bw"});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(host_id, 77);
  EXPECT_EQ(fake->Requests().size(), 3u);
}

}  // namespace
}  // namespace bw::awsapi
