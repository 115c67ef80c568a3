// The agent's binary run as a user runs it: start-up requests in order, the
// informational options, the start-up failures with their exit statuses, a
// second instance, and the orderly shutdown on SIGINT.
//
// Each case has its own fake API (free loopback port) and its own lock and
// log directories; a child still running when a case ends is killed.

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/aggregator/decode.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::bw::testing::process::ExpectNoSanitizerReport;

class AgentProcessTest : public AgentFixture {};

TEST_F(AgentProcessTest, StartsInOrderAndShutsDownInStagesOnInterrupt) {
  constexpr uint64_t kHost = 201;
  Child agent(kAgentBinary, Args(kHost));
  WaitForStartup();

  std::vector<std::string> first;
  for (const fakeapi::Request& r : server_->Requests()) {
    if (first.size() == 4) break;
    first.push_back(r.endpoint);
  }
  EXPECT_THAT(first, ElementsAre("Agents.GetConfig", "Agents.ReportConfig", "Agents.CheckIn", "Events.Create"));

  const auto interrupted = SteadyClock::now();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait(interrupted);
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_LT(e.took, kShutdownLimit);
  EXPECT_THAT(e.err, EndsWith("exiting on interrupt [event:sent] [extra:clean]\n"));
  EXPECT_THAT(stagesIn(e.err), ElementsAre("oneSecondTicker", "sendToAggrExited", "connectionSevered", "handleSamples",
                                  "exitedConnectToDB", "sendDigestsExited"));
  EXPECT_EQ(EventsOfType(*server_, "Agent Shutdown").size(), 1u);
  EXPECT_THAT(e.err, Not(HasSubstr(kToken)));
  ExpectNoSanitizerReport(e);
}

// The agent's reports on itself leave through the aggregator sender: the
// API traffic point arrives once for each second.
TEST_F(AgentProcessTest, SelfTelemetryReachesTheAggregatorEverySecond) {
  constexpr uint64_t kHost = 206;
  Child agent(kAgentBinary, Args(kHost));
  WaitForStartup();
  std::set<uint32_t> seconds;
  const auto until = SteadyClock::now() + kStartWait;
  while (seconds.size() < 4 && SteadyClock::now() < until) {
    auto d = aggregator_.Receive(1s);
    if (!d || d->bytes.empty()) continue;  // none yet, or the sender's zero-byte probe
    std::string error;
    auto m = ::bw::testing::aggregator::DecodeBinbuf(d->bytes, &error);
    ASSERT_TRUE(m) << error;
    for (const auto& p : m->points) {
      EXPECT_EQ(p.host, kHost);
      if (p.name == "agents.bw_mysql_metrics.api.total.req_count") seconds.insert(p.second);
    }
  }
  ASSERT_EQ(seconds.size(), 4u);
  // Consecutive seconds: none was skipped.
  EXPECT_EQ(*seconds.rbegin() - *seconds.begin(), 3u);
  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(e.err, HasSubstr("Using aggregator URI " + aggregator_.Address()));
}

TEST_F(AgentProcessTest, ConfigurationReportShowsNoSecret) {
  constexpr uint64_t kHost = 202;
  std::vector<std::string> args =
      Args(kHost, {"-security-gateway", "https://gw:gw-secret-pw@gateway.example/", "-credentials-file",
                   (dir_ / "creds-%h.json").string()});
  // The API address may carry a password too: the start-up line shows it masked.
  const std::string base = server_->BaseURL();
  const size_t scheme = base.find("://");
  ASSERT_NE(scheme, std::string::npos) << base;
  args[1] = base.substr(0, scheme + 3) + "api:api-secret-pw@" + base.substr(scheme + 3);
  Child agent(kAgentBinary, args);
  WaitForStartup();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 0) << e.err;

  bool reported = false;
  for (const fakeapi::Request& r : server_->Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr(kToken))) << r.endpoint;
    EXPECT_THAT(r.body, Not(HasSubstr("gw-secret-pw"))) << r.endpoint;
    EXPECT_THAT(r.body, Not(HasSubstr("api-secret-pw"))) << r.endpoint;
    if (r.endpoint != "Agents.ReportConfig") continue;
    reported = true;
    const json report = BodyOf(r);
    ASSERT_TRUE(report.is_object()) << r.body;
    EXPECT_EQ(report["Elems"]["api-token"]["value"], "secret") << r.body;
    EXPECT_EQ(report["Elems"]["host-id"]["value"], "202") << r.body;
  }
  EXPECT_TRUE(reported);
  EXPECT_THAT(e.err, Not(HasSubstr("gw-secret-pw")));
  EXPECT_THAT(e.err, Not(HasSubstr("api-secret-pw")));
  EXPECT_THAT(e.err, HasSubstr("starting (binding"));
  EXPECT_THAT(e.err, Not(HasSubstr(kToken)));
}

// The fault tracker starts before the connection: while the server cannot
// be reached, another agent's stall notice in the shared folder is read.
TEST_F(AgentProcessTest, FaultNoticesAreReadWhileTheServerCannotBeReached) {
  constexpr uint64_t kHost = 207;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const json notice = {{"start", now},  {"uuid", "5ca1ab1e"}, {"host", kHost},
                       {"type", "MySQL Server Stall"}, {"level", "warn"}};
  std::ofstream(LogDir() / "bw-other-agent-5ca1ab1e.fault") << notice.dump() << "\n";
  // Nothing listens on port 1.
  Child agent(kAgentBinary,
              ArgsWithCreds(kHost, DBCreds("nobody", "none", "127.0.0.1", 1)));
  WaitForLog(kHost, "acknowledged fault bw-other-agent-5ca1ab1e.fault");
  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(LogText(kHost), Not(HasSubstr("starting collector"))) << "the server was reached";
}

TEST_F(AgentProcessTest, InformationalOptionsExitZero) {
  for (const char* opt : {"-version", "-help", "-help-json"}) {
    Child agent(kAgentBinary, {opt});
    const Exit e = agent.Wait();
    EXPECT_EQ(e.status, 0) << opt << "\n" << e.err;
  }
  Child version(kAgentBinary, {"-version"});
  EXPECT_THAT(version.ReadLine().value_or(""), HasSubstr("1.7.919"));
  version.Wait();

  // The usage opens with what the program is; the JSON form carries it too.
  constexpr char kWhat[] = "a monitoring agent for one MySQL-family server (MySQL, MariaDB, RDS, Aurora).";
  Child help(kAgentBinary, {"-help"});
  EXPECT_EQ(help.ReadLine().value_or(""), std::string("bw-mysql-metrics is ") + kWhat);
  EXPECT_EQ(help.ReadLine().value_or("(none)"), "");
  help.Wait();
  Child helpJSON(kAgentBinary, {"-help-json"});
  const json usage = json::parse(helpJSON.ReadLine().value_or(""), nullptr, false);
  EXPECT_EQ(usage.value("synopsis", ""), kWhat) << usage.dump();
  helpJSON.Wait();
}

TEST_F(AgentProcessTest, StartUpFailuresEndWithTheirStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {"no host id", {"-api-token", kToken, "-log-type", "stderr"}, 1, "host-id flag required."},
      {"empty token", {"-host-id", "7", "-log-type", "stderr"}, 3, "api-token flag required."},
      {"bad proxy",
       {"-host-id", "7", "-api-token", kToken, "-proxy-uri", "ftp://proxy.example", "-log-type", "stderr"},
       4,
       "bad proxy:"},
      {"bad choice", {"-host-id", "7", "-enable-cloudwatch", "maybe"}, 1, "value not allowed"},
      {"no digest slots", {"-host-id", "7", "-max-query-slots", "0"}, 1, "flag -max-query-slots: must be at least 1"},
      {"sketch too large",
       {"-host-id", "7", "-max-sample-slots", "99999999999"},
       1,
       "flag -max-sample-slots: must be at most"},
      {"both off-host sources",
       {"-enable-perf-schema", "-slow-log-source", "aws"},
       1,
       "Off-host mode: both PS and Slow-log enabled"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::string(c.what) == "both off-host sources") args = Args(203, c.args);
    Child agent(kAgentBinary, args);
    const Exit e = agent.Wait();
    EXPECT_EQ(e.status, c.status) << c.what << "\n" << e.err;
    EXPECT_THAT(e.err, HasSubstr(c.text)) << c.what;
    EXPECT_THAT(e.err, Not(HasSubstr(kToken))) << c.what;
  }
}

TEST_F(AgentProcessTest, ConfigFromTheAPIFailingEndsWithSeven) {
  server_->FailWith("GET", "/hosts/*/agents/*/config", 500);
  Child agent(kAgentBinary, Args(204));
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 7) << e.err;
  EXPECT_THAT(e.err, HasSubstr("failed to get config from the API:"));
}

TEST_F(AgentProcessTest, SecondInstanceEndsWithFive) {
  Child first(kAgentBinary, Args(205));
  WaitForStartup();
  Child second(kAgentBinary, Args(205));
  const Exit e = second.Wait();
  EXPECT_EQ(e.status, 5) << e.err;
  EXPECT_THAT(e.err, HasSubstr("another instance appears to be running"));
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait().status, 0);
}

}  // namespace
