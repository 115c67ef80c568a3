// The agent's health pieces as one real process sees them: the stand-in
// program (standin.cc) starts against the fake API, checks in, announces
// itself, and on an interrupt sends the shutdown event and ends with its exit
// line; a second copy on the same host is turned away by the lock.
//
// Each case starts its own fake API (on a free loopback port) and lock
// directory; a child still running when a case ends is killed.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fakeapi/server.h"
#include "testing/process/agent_case.h"
#include "testing/process/child.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;
using ::testing::Not;
using json = nlohmann::json;
namespace fakeapi = ::bw::testing::fakeapi;
namespace fs = std::filesystem;
using ::bw::testing::process::BodyOf;
using ::bw::testing::process::Child;
using ::bw::testing::process::EventsOfType;
using ::bw::testing::process::Exit;
using ::bw::testing::process::ExpectNoSanitizerReport;
using ::bw::testing::process::kStartWait;
using ::bw::testing::process::LastLine;
using SteadyClock = std::chrono::steady_clock;

constexpr char kStandin[] = BW_AGENT_HEALTH_STANDIN;
constexpr char kAgent[] = "bw-mysql-metrics";
constexpr char kVersion[] = "1.2.3";
constexpr char kBuild[] = "1.2.3 2024-05-01 0a1b2c3";
constexpr char kSha[] = "0a1b2c3";
constexpr char kToken[] = "e2e-token";

// The shutdown ends within 5.5 s; this generous bound still shows that it
// does not wait for a slow API.
constexpr auto kExitBound = 10s;

class AgentHealthTest : public ::bw::testing::process::AgentCase {
 protected:
  std::vector<std::string> Args(uint64_t host, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--api-uri", server_->BaseURL(), "--api-token", kToken,
                                     "--host-id", std::to_string(host), "--lock-dir", (dir_ / "locks").string(),
                                     "--agent", kAgent, "--version", kVersion, "--build", kBuild};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(AgentHealthTest, StartUpChecksInAndAnnouncesTheAgent) {
  constexpr uint64_t kHost = 101;
  Child agent(kStandin, Args(kHost));
  // "ready" comes after the first check-in and the start-up event.
  ASSERT_EQ(agent.ReadLine(), "ready");

  const std::vector<fakeapi::Request> reqs = server_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  const fakeapi::Request& checkin = reqs[0];
  EXPECT_EQ(checkin.method, "POST");
  EXPECT_EQ(checkin.path, "/api/v2/hosts/101/agents/bw-mysql-metrics/checkin");
  EXPECT_EQ(checkin.HeaderValue("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(checkin.HeaderValue("Content-Encoding"), "gzip");
  const json status = BodyOf(checkin);
  ASSERT_TRUE(status.is_object()) << checkin.body;
  EXPECT_EQ(status["pid"], agent.Pid());
  EXPECT_EQ(status["version"], kVersion);
  EXPECT_EQ(status["sha"], kSha);
  EXPECT_GT(status.value("started", 0u), 0u);
  EXPECT_EQ(status["tasks"], json::array());  // nothing has started yet

  const fakeapi::Request& startup = reqs[1];
  EXPECT_EQ(startup.method, "POST");
  EXPECT_EQ(startup.path, "/api/v2/events");
  const json event = BodyOf(startup);
  ASSERT_TRUE(event.is_object()) << startup.body;
  EXPECT_EQ(event["type"], "Agent Startup");
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["group"], "system");
  EXPECT_EQ(event["host"], kHost);
  EXPECT_EQ(event["message"], "bw-mysql-metrics starting version 1.2.3");
  EXPECT_THAT(event.value("uuid", ""), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_GE(event.value("start", 0u), status.value("started", 0u));

  // The check-in loop sends at its first tick, with the tasks started by now.
  ASSERT_TRUE(server_->WaitForRequests(3, kStartWait));
  const fakeapi::Request loop = server_->Requests()[2];
  EXPECT_EQ(loop.endpoint, "Agents.CheckIn");
  const json looped = BodyOf(loop);
  ASSERT_TRUE(looped.is_object() && looped["tasks"].is_array()) << loop.body;
  EXPECT_EQ(looped["started"], status["started"]);
  std::vector<std::string> names;
  for (const json& task : looped["tasks"]) names.push_back(task.value("name", ""));
  EXPECT_THAT(names, IsSupersetOf({"GetApiTraffic", "sys.GetMissedMultiticks"}));
}

TEST_F(AgentHealthTest, InterruptSendsTheShutdownEventAndExitsClean) {
  constexpr uint64_t kHost = 102;
  Child agent(kStandin, Args(kHost));
  ASSERT_EQ(agent.ReadLine(), "ready");
  const pid_t pid = agent.Pid();

  const auto interrupted = SteadyClock::now();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait(interrupted);

  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_LT(e.took, kExitBound);
  EXPECT_THAT(e.err, EndsWith("bw-mysql-metrics version 1.2.3 exiting on interrupt [event:sent] [extra:clean]\n"));
  EXPECT_THAT(LastLine(e.err), HasSubstr("[INFO] pid[" + std::to_string(pid) + "] bw-mysql-metrics version"));
  EXPECT_THAT(e.err, HasSubstr("] checkin OK\n"));
  EXPECT_THAT(e.err, HasSubstr("] sent agent startup event to API\n"));
  EXPECT_THAT(e.err, HasSubstr("] sending shutdown event\n"));
  EXPECT_THAT(e.err, Not(HasSubstr("could not send")));
  EXPECT_THAT(e.err, Not(HasSubstr(kToken)));
  ExpectNoSanitizerReport(e);

  const std::vector<json> shutdown = EventsOfType(*server_, "Agent Shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(shutdown[0]["message"], "bw-mysql-metrics 1.2.3 stopped: signal received (interrupt)");
  EXPECT_EQ(shutdown[0]["level"], "info");
  EXPECT_EQ(shutdown[0]["host"], kHost);
  EXPECT_THAT(shutdown[0].value("uuid", ""), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(EventsOfType(*server_, "Agent Startup").size(), 1u);
}

TEST_F(AgentHealthTest, ASlowApiDoesNotHoldUpTheExit) {
  struct Case {
    std::string name;
    uint64_t host;
    std::vector<std::string> more;
    bool clientGaveUp;  // the call ended with an error before the exit
  } cases[] = {
      // The client's own time limit ends the call: the event timed out.
      {"client time limit", 103, {"--api-time-limit", "1s"}, true},
      // The client would wait a minute: the shutdown's limit ends the wait.
      {"shutdown limit", 104, {}, false},
  };
  // Both at once, so their waits overlap.
  std::vector<std::unique_ptr<Child>> agents;
  for (const Case& c : cases) {
    agents.push_back(std::make_unique<Child>(kStandin, Args(c.host, c.more)));
    ASSERT_EQ(agents.back()->ReadLine(), "ready") << c.name;
  }
  // The start-up events have had their replies; from now on events hang.
  server_->Delay("POST", "/events", 60s);

  const auto interrupted = SteadyClock::now();
  for (auto& a : agents) a->Signal(SIGINT);
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Exit e = agents[i]->Wait(interrupted);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_LT(e.took, kExitBound);
    EXPECT_THAT(e.err,
                EndsWith("bw-mysql-metrics version 1.2.3 exiting on interrupt [event:timeout] [extra:clean]\n"));
    EXPECT_THAT(e.err, HasSubstr("] sending shutdown event\n"));
    if (cases[i].clientGaveUp) {
      EXPECT_THAT(e.err, ContainsRegex("] could not send shutdown event: .*time limit exceeded\n"));
    } else {
      EXPECT_THAT(e.err, Not(HasSubstr("could not send")));
    }
    ExpectNoSanitizerReport(e);
  }
  const std::vector<json> shutdown = EventsOfType(*server_, "Agent Shutdown");
  EXPECT_EQ(shutdown.size(), 2u);  // recorded, though never answered
}

// The API refuses the shutdown event at once: the event task ended within
// the limit, so the mark is "sent", and the task's own line tells of the
// refusal; only a time-out reads as one.
TEST_F(AgentHealthTest, AShutdownEventRefusedAtOnceIsNoTimeOut) {
  constexpr uint64_t kHost = 107;
  Child agent(kStandin, Args(kHost));
  ASSERT_EQ(agent.ReadLine(), "ready");
  server_->FailWith("POST", "/events", 500);

  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(e.err, EndsWith("bw-mysql-metrics version 1.2.3 exiting on interrupt [event:sent] [extra:clean]\n"));
  EXPECT_THAT(e.err, ContainsRegex("] could not send shutdown event: HTTP Status Code: 500"));
  EXPECT_EQ(EventsOfType(*server_, "Agent Shutdown").size(), 1u);
  ExpectNoSanitizerReport(e);
}

TEST_F(AgentHealthTest, AnInterruptEndsAHangingCheckIn) {
  constexpr uint64_t kHost = 106;
  // Check-ins hang for a minute, except the first one, made before "ready".
  std::promise<void> hanging;
  std::once_flag once;
  server_->Override("POST", "/hosts/*/agents/*/checkin", [&](const fakeapi::Request&, fakeapi::Reply& reply) {
    reply.delay = 60s;
    std::call_once(once, [&] { hanging.set_value(); });
  });
  server_->Override("POST", "/hosts/*/agents/*/checkin", [](const fakeapi::Request&, fakeapi::Reply&) {}, 1);
  Child agent(kStandin, Args(kHost));
  ASSERT_EQ(agent.ReadLine(), "ready");
  // The check-in loop's first tick checks in again: that call hangs.
  ASSERT_EQ(hanging.get_future().wait_for(kStartWait), std::future_status::ready);

  const auto interrupted = SteadyClock::now();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait(interrupted);
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_LT(e.took, kExitBound);
  // The cleanup ended the call instead of waiting for it until the limit.
  EXPECT_THAT(e.err, EndsWith("bw-mysql-metrics version 1.2.3 exiting on interrupt [event:sent] [extra:clean]\n"));
  ExpectNoSanitizerReport(e);
}

TEST_F(AgentHealthTest, ASecondInstanceIsTurnedAway) {
  constexpr uint64_t kHost = 105;
  Child first(kStandin, Args(kHost));
  ASSERT_EQ(first.ReadLine(), "ready");

  {
    Child second(kStandin, Args(kHost));
    const Exit e = second.Wait();
    EXPECT_EQ(e.status, 5);
    EXPECT_EQ(e.err, "another instance appears to be running\n");
  }
  // The lock comes before any word to the API.
  for (const fakeapi::Request& r : server_->Requests()) {
    if (r.endpoint == "Agents.CheckIn") {
      EXPECT_EQ(BodyOf(r)["pid"], first.Pid()) << r.body;
    }
  }
  EXPECT_EQ(EventsOfType(*server_, "Agent Startup").size(), 1u);

  {
    // A supervisor keeps its children single itself: no lock is taken.
    Child supervised(kStandin, Args(kHost), {"__BW_SUPERVISOR=1"});
    ASSERT_EQ(supervised.ReadLine(), "ready");
    supervised.Signal(SIGINT);
    const Exit e = supervised.Wait();
    EXPECT_EQ(e.status, 0) << e.err;
    ExpectNoSanitizerReport(e);
  }
  EXPECT_EQ(EventsOfType(*server_, "Agent Startup").size(), 2u);

  first.Signal(SIGINT);
  const Exit e = first.Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(e.err, EndsWith("exiting on interrupt [event:sent] [extra:clean]\n"));
  ExpectNoSanitizerReport(e);
}

}  // namespace
