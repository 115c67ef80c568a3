/*
 * Drives ConnectToDB against a fake connector, fake API services and a fake clock. Each test
 * starts the loop on another thread, steps it by waiting until the loop sleeps and then advancing
 * the clock, and checks the attempts, API calls, asserts and log lines that result. The fixture
 * replaces uptime, the fatal exit and the first-connection hook so their effects can be read back.
 * It also resets the process-wide first-connection flag before every test.
 */
#include "metricagent/connect_to_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::metricagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the loop asks of it; connects when the password is "good".
class FakeConnector : public Connector {
 public:
  std::string HostType() const override { return "mysql"; }
  // Records every root set it receives; unless setup_fails is set, it returns a monitoring user
  // whose password connects.
  Result<Creds> SetupUser(const Creds& root, std::string_view, const chan::Signal&) override {
    // Calls come from the loop's thread, so the record is filled under the mutex.
    std::lock_guard g(mu);
    setups.push_back(root);
    if (setup_fails) return Fail("error creating user in SetupUser: denied");
    return Creds{{"user", "brindlewick"}, {"pass", "good"}, {"host", "h"}, {"port", "1"}};
  }
  // Credentials with password "good" connect and return the int 7 as the connection; any others
  // fail with an access-denied error.
  Attempt TryConnecting(const Creds& c, std::string_view, const chan::Signal&) override {
    std::lock_guard g(mu);
    tries.push_back(c);
    if (common::Get(c, "pass") == "good") return Attempt{std::make_shared<int>(7), std::nullopt, c};
    return Attempt{nullptr, Error("Error 1045 (28000): Access denied"), std::nullopt};
  }
  std::mutex mu;
  std::vector<Creds> setups, tries;
  std::atomic<bool> setup_fails{false};
};

class LoopTest : public ::testing::Test {
 protected:
  // Uptime starts at 1000, past the quiet start, so failures assert at once unless a test lowers
  // it.
  void SetUp() override {
    internal::resetFirstConnection();
    env_.hosts = &api_.Hosts;
    env_.asserts = &api_.Asserts;
    env_.host_id = 9;
    env_.clock = &clock_;
    env_.uptime = [this] { return uptime_.load(); };
    env_.fatal = [this](int status, const std::string& msg) { fatal_.push_back(std::to_string(status) + " " + msg); };
    env_.on_first_connection = [this] { ++first_connections_; };
  }

  // Runs the loop on its own thread so the test thread can drive the fake clock; the future
  // carries the result.
  std::future<std::optional<Connected>> start(std::optional<Creds> caller = std::nullopt) {
    return std::async(std::launch::async, [this, caller] { return ConnectToDB(connector_, caller, stop_, env_); });
  }

  // Flattens every sent batch into "pass: " or "fail: " followed by the assert's message.
  std::vector<std::string> assertMessages() {
    std::vector<std::string> out;
    for (const auto& batch : api_.SentAsserts()) {
      for (const auto& a : batch) out.push_back((a.Passed ? "pass: " : "fail: ") + a.Message);
    }
    return out;
  }

  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
  testing::FakeServices api_;
  clock::FakeClock clock_;
  FakeConnector connector_;
  ConnectLoopEnv env_;
  chan::Signal stop_;
  std::atomic<uint32_t> uptime_{1000};
  std::vector<std::string> fatal_;
  int first_connections_ = 0;
};

// An API call refused with a status, as the API client reports it.
Error refused(int status, const std::string& text) {
  // The error carries both the text and the HTTP status, which the loop reads through HTTPStatus.
  return Error::WithHTTPStatus("HTTP Status Code: " + std::to_string(status) + " " + text, status);
}

api_client::ApiResponse withType(std::string type) {
  auto r = testing::FakeServices::Response(200, "200 OK");
  r.headers = {{"X-Bw-Meta-Credential-Type", std::move(type)}};
  return r;
}

// The credential-type header becomes "source" and the "db" member becomes "source_db".
TEST_F(LoopTest, APICredentialsConnectAndReportOnce) {
  api_.SetCredentials({{"user", "u"}, {"pass", "good"}, {"db", "d"}});
  api_.SetReply(testing::FakeServices::kGetCredentials, withType("manual"));
  auto got = start().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*std::static_pointer_cast<int>(got->conn), 7);
  EXPECT_EQ(got->creds.at("source"), "manual");
  EXPECT_EQ(got->creds.at("source_db"), "d");
  EXPECT_THAT(assertMessages(), ElementsAre("pass: Connected to the database successfully."));
  EXPECT_EQ(first_connections_, 1);
  // The second run connects too but doesn't call the hook again.
  ASSERT_TRUE(start().get());
  EXPECT_EQ(first_connections_, 1);  // only the process's first connection
}

TEST_F(LoopTest, NotFoundEndsFetchingAndAssertsOnlyAfterTheQuietStart) {
  // A 404 ends fetching with nothing fetched, so the first cycle tries an empty set.
  api_.SetReply(testing::FakeServices::kGetCredentials, Fail(refused(404, "Not Found [sending 0 bytes]")));
  uptime_ = 100;
  auto loop = start();
  // Returns once the loop is pausing before its next fetch.
  clock_.WaitForSleepers(1);  // first cycle done: tried, stayed quiet
  EXPECT_TRUE(assertMessages().empty());
  EXPECT_EQ(connector_.tries.size(), 1u);
  uptime_ = 301;
  clock_.Advance(std::chrono::seconds(5));
  clock_.WaitForSleepers(1);
  EXPECT_THAT(assertMessages(), ElementsAre("fail: Did not find any credentials for connecting to the database."));
  stop_.Fire();
  EXPECT_FALSE(loop.get());
}

// Six fetches: one at once, then one after each of the pauses 5, 10, 30, 61 and 61 s. A 500 never
// ends fetching, so no connection is tried.
TEST_F(LoopTest, ServerErrorsAreFetchedAgainWithoutAttempts) {
  api_.SetReply(testing::FakeServices::kGetCredentials, Fail(refused(500, "Internal Server Error [sending 0 bytes]")));
  auto loop = start();
  for (auto pause : {5, 10, 30, 61, 61}) {
    clock_.WaitForSleepers(1);
    clock_.Advance(std::chrono::seconds(pause));
  }
  clock_.WaitForSleepers(1);
  stop_.Fire();
  EXPECT_FALSE(loop.get());
  EXPECT_TRUE(connector_.tries.empty());
  size_t gets = 0;
  for (const auto& m : api_.Methods()) gets += m == testing::FakeServices::kGetCredentials;
  EXPECT_EQ(gets, 6u);
  // One warning, repeats at debug level.
  auto warned = sink_->LinesWith("ConnectToDB: HTTP 500 can't get credentials");
  ASSERT_FALSE(warned.empty());
  EXPECT_THAT(warned[0], HasSubstr("[WARN]"));
  for (size_t i = 1; i < warned.size(); ++i) EXPECT_THAT(warned[i], HasSubstr("[DEBUG]"));
}

// Root credentials go through SetupUser; the new user is stored as type "mysql" and used for the
// connection.
TEST_F(LoopTest, RootCredentialsBecomeTheMonitoringUser) {
  api_.SetCredentials({{"user", "root"}, {"pass", "rootpw"}, {"root", "true"}});
  auto got = start().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->creds.at("user"), "brindlewick");
  ASSERT_EQ(api_.SentCredentials().size(), 1u);
  EXPECT_EQ(api_.SentCredentials()[0].values.at("user"), "brindlewick");
  EXPECT_EQ(api_.SentCredentials()[0].type, "mysql");

  // From the environment, root credentials are used as they are.
  connector_.setups.clear();
  api_.SetReply(testing::FakeServices::kGetCredentials, withType("environment"));
  api_.SetCredentials({{"user", "root"}, {"pass", "good"}, {"root", "true"}});
  ASSERT_TRUE(start().get());
  EXPECT_TRUE(connector_.setups.empty());
}

// Cycle one fails the setup and asserts. Cycle two, after 5 s, stores the user and gets a 503, and
// cycle three, after 10 s more, connects. The root password never appears in the log.
TEST_F(LoopTest, FailedSetupAssertsAndStoringFailureRetries) {
  api_.SetCredentials({{"user", "root"}, {"pass", "rootpw"}, {"root", "true"}});
  connector_.setup_fails = true;
  auto loop = start();
  clock_.WaitForSleepers(1);
  EXPECT_THAT(assertMessages(), ElementsAre("fail: Could not setup monitoring-user using provided root credentials: "
                                            "error creating user in SetupUser: denied"));
  connector_.setup_fails = false;
  api_.SetReply(testing::FakeServices::kSetCredentials, Fail(refused(503, "Service Unavailable")));
  clock_.Advance(std::chrono::seconds(5));
  clock_.WaitForSleepers(1);
  EXPECT_TRUE(sink_->Contains("error setting monitoring user credentials in the API (http status 503)"));
  EXPECT_TRUE(connector_.tries.empty());
  api_.SetReply(testing::FakeServices::kSetCredentials, testing::FakeServices::Response(200, "200 OK"));
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(loop.get());
  EXPECT_FALSE(sink_->Contains("rootpw"));
}

// With fetch_config off, the API is never called, and one failure ends in env_.fatal with status 2
// and the password masked.
TEST_F(LoopTest, WithoutFetchConfigAFailureIsFatal) {
  env_.fetch_config = false;
  auto got = start(Creds{{"user", "u"}, {"pass", "bad"}, {"host", "db1"}, {"port", "3306"}}).get();
  EXPECT_FALSE(got);
  EXPECT_THAT(fatal_, ElementsAre("2 cannot connect to db @ {u:****@db1:3306/} + {} : Error 1045 (28000): Access denied"));
  EXPECT_TRUE(api_.Methods().empty());
}

// An unreadable file is retried on the pause schedule without falling back to the API: one warning
// at once, and one more after 5 s.
TEST_F(LoopTest, UnreadableFileIsRetriedWithoutTheAPI) {
  env_.credentials_file = "/nonexistent/creds.json";
  auto loop = start();
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::seconds(5));
  clock_.WaitForSleepers(1);
  stop_.Fire();
  EXPECT_FALSE(loop.get());
  EXPECT_EQ(sink_->LinesWith("error reading from json credentials file \"/nonexistent/creds.json\"").size(), 2u);
  EXPECT_TRUE(api_.Methods().empty());
}

// The warning keeps the operating system's reason for an unreadable file.
TEST_F(LoopTest, AnUnreadableFileIsWarnedWithItsReason) {
  char tmpl[] = "/tmp/bw-creds-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/creds.json";
  std::ofstream(file) << R"({"user": "u", "pass": "good"})";
  const std::string locked = dir + "/locked.json";
  std::ofstream(locked) << R"({"user": "u", "pass": "good"})";
  ::chmod(locked.c_str(), 0);
  const std::string big = dir + "/big.json";
  std::ofstream(big) << std::string((1 << 20) + 1, ' ');

  struct Case {
    std::string path;
    std::string error;
  };
  // The directory opens and then fails on read, and a path below a regular file fails on open. The
  // big file is one byte over the limit.
  std::vector<Case> cases = {
      {dir + "/missing.json", "open " + dir + "/missing.json: No such file or directory"},
      {dir, "read " + dir + ": Is a directory"},
      {file + "/x.json", "open " + file + "/x.json: Not a directory"},
      {big, "read " + big + ": larger than 1048576 bytes"},
  };
  // Root reads whatever the mode says.
  if (::geteuid() != 0) cases.push_back({locked, "open " + locked + ": Permission denied"});
  // Each case gets its own stop signal; waiting for the first pause means exactly one read has
  // failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sink_->Take();
    chan::Signal stop;
    env_.credentials_file = c.path;
    auto loop = std::async(std::launch::async, [&] { return ConnectToDB(connector_, std::nullopt, stop, env_); });
    clock_.WaitForSleepers(1);
    stop.Fire();
    EXPECT_FALSE(loop.get());
    EXPECT_EQ(sink_->LinesWith("error reading from json credentials file \"" + c.path + "\": " + c.error + "\n").size(),
              1u)
        << sink_->Text();
  }
  EXPECT_TRUE(api_.Methods().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bw::metricagent
