// The agent's binary against a real MariaDB: what it reports once
// connected (the probes' lines and events with performance_schema on and
// off, the host description), and the orderly shutdown, also while the first
// connection attempt is still under way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/gopeer/gopeer.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace mdb = ::bw::testing::mariadb;

constexpr char kUser[] = "bw_agent_e2e";
constexpr char kPassword[] = "agent-e2e-pw";

// One server with performance_schema on (the fixture's default) and one
// with it off, shared by the cases of this binary.
mdb::Server* serverWithPerfSchema(bool on) {
  static std::optional<bw::Result<std::unique_ptr<mdb::Server>>> servers[2];
  auto& s = servers[on ? 1 : 0];
  if (!s) {
    mdb::Options o;
    if (!on) o.extra_args = {"--performance-schema=OFF"};
    s = mdb::StartPrepared(
        o, {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*", "SELECT, UPDATE ON performance_schema.*"}}});
  }
  return StartedOrFail(*s);
}

class AgentMariaDBTest : public AgentFixture {
 protected:
  std::vector<std::string> ArgsFor(uint64_t host, const mdb::Server& db, std::vector<std::string> more = {}) {
    return ArgsWithCreds(host, DBCreds(kUser, kPassword, db.Host(), db.Port()), more);
  }

  // Interrupts the agent and checks the orderly end; gives the log.
  std::string Interrupt(Child& agent, uint64_t host) {
    const auto interrupted = SteadyClock::now();
    agent.Signal(SIGINT);
    const Exit e = agent.Wait(interrupted);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_LT(e.took, kShutdownLimit);
    const std::string log = LogText(host);
    EXPECT_EQ(stagesIn(log), kConnectedStages) << log;
    EXPECT_THAT(log, HasSubstr("exiting on interrupt [event:sent] [extra:clean]"));
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
    return log;
  }
};

// On-host with performance_schema on: the probes pass without a word, the
// API's "MySQL on ..." description is rewritten with the server's version,
// and the collectors start.
TEST_F(AgentMariaDBTest, OnHostConnectsProbesAndUpdatesTheDescription) {
  constexpr uint64_t kHost = 301;
  mdb::Server* db = serverWithPerfSchema(true);
  ASSERT_NE(db, nullptr);
  Child agent(kAgentBinary, ArgsFor(kHost, *db));
  WaitForStartup();
  WaitForLog(kHost, "starting collector SendVarsToAPI");
  WaitForRequest("Hosts.ModifyProperties");

  bool described = false;
  for (const fakeapi::Request& r : server_->Requests()) {
    if (r.endpoint != "Hosts.ModifyProperties") continue;
    const json body = BodyOf(r);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_THAT(body.value("Description", ""), HasSubstr(" version "));
    EXPECT_THAT(body.value("Description", ""), HasSubstr("MariaDB"));
    described = true;
  }
  EXPECT_TRUE(described);

  const std::string log = Interrupt(agent, kHost);
  EXPECT_THAT(log, HasSubstr("updated host's description with MySQL version information"));
  EXPECT_THAT(log, Not(HasSubstr("PERFORMANCE_SCHEMA unavailable")));
  EXPECT_THAT(log, Not(HasSubstr("show_compatibility_56=OFF")));
  EXPECT_THAT(log, HasSubstr("replication delay checks are disabled"));
}

// With the variables collector off, the replication checks read the server
// variables themselves instead of waiting for variables that never come, and
// go on to the heartbeat table.
TEST_F(AgentMariaDBTest, ReplicationChecksDoNotWaitForVariablesThatNeverCome) {
  constexpr uint64_t kHost = 306;
  mdb::Server* db = serverWithPerfSchema(true);
  ASSERT_NE(db, nullptr);
  Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-repl-heartbeat", "-show-variables", "0"}));
  WaitForStartup();
  WaitForLog(kHost, "no replication heartbeat table configured by the name");
  const std::string log = Interrupt(agent, kHost);
  EXPECT_THAT(log, Not(HasSubstr("can't read the server variables")));
  EXPECT_THAT(log, Not(HasSubstr("replication delay checks are disabled")));
}

// Off-host capture with performance_schema on: the sample probe finds the
// history consumer off (MariaDB's default), warns and reports it.
TEST_F(AgentMariaDBTest, OffHostWithPerfSchemaProbesTheConsumers) {
  constexpr uint64_t kHost = 302;
  mdb::Server* db = serverWithPerfSchema(true);
  ASSERT_NE(db, nullptr);
  Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-enable-perf-schema"}));
  WaitForStartup();
  WaitForLog(kHost, "starting collector SendVarsToAPI");
  const auto until = SteadyClock::now() + kStartWait;
  while (EventsOfType(*server_, "Query Samples Unavailable").empty() && SteadyClock::now() < until) {
    server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
  }
  const auto events = EventsOfType(*server_, "Query Samples Unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("message", ""), "events_statements_history_long consumer not enabled");
  EXPECT_EQ(events[0].value("level", ""), "warn");
  const std::string log = Interrupt(agent, kHost);
  EXPECT_THAT(log, HasSubstr("events_statements_history_long consumer not enabled ENABLED='NO'"));
  EXPECT_THAT(log, Not(HasSubstr("PERFORMANCE_SCHEMA unavailable")));
}

// performance_schema off: off-host, a warning, an event and the two
// features; on-host, one ordinary line. The agent runs on in both.
TEST_F(AgentMariaDBTest, PerfSchemaOffIsReportedAndTheAgentRunsOn) {
  mdb::Server* db = serverWithPerfSchema(false);
  ASSERT_NE(db, nullptr);
  constexpr char kWhy[] = "PERFORMANCE_SCHEMA metrics not available: performance_schema = 0";
  {
    constexpr uint64_t kHost = 303;
    Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-enable-perf-schema"}));
    WaitForStartup();
    WaitForLog(kHost, "starting collector SendVarsToAPI");
    const auto until = SteadyClock::now() + kStartWait;
    while (EventsOfType(*server_, "PERFORMANCE_SCHEMA Unavailable").empty() && SteadyClock::now() < until) {
      server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
    }
    const auto events = EventsOfType(*server_, "PERFORMANCE_SCHEMA Unavailable");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("message", ""), kWhy);
    // The two capture features as first published.
    const auto published = SteadyClock::now() + 2 * kStartWait;
    while (publishedFeature(*server_, "Query Samples").empty() && SteadyClock::now() < published) {
      server_->WaitForRequests(server_->RequestCount() + 1, 500ms);
    }
    const auto metrics = publishedFeature(*server_, "Query Metrics");
    const auto samples = publishedFeature(*server_, "Query Samples");
    ASSERT_FALSE(metrics.empty());
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(metrics[0].value("state", ""), "SetupRequired");
    EXPECT_EQ(metrics[0].value("severity", ""), "error");
    EXPECT_EQ(metrics[0].value("extra", ""), "PERFORMANCE_SCHEMA Unavailable");
    EXPECT_EQ(samples[0].value("state", ""), "SetupRequired");
    EXPECT_EQ(samples[0].value("extra", ""), "PERFORMANCE_SCHEMA Unavailable");
    const std::string log = Interrupt(agent, kHost);
    EXPECT_THAT(log, HasSubstr(std::string("Off-Host; PERFORMANCE_SCHEMA unavailable: ") + kWhy));
  }
  {
    constexpr uint64_t kHost = 304;
    Child agent(kAgentBinary, ArgsFor(kHost, *db));
    WaitForStartup();
    WaitForLog(kHost, "starting collector SendVarsToAPI");
    const std::string log = Interrupt(agent, kHost);
    EXPECT_THAT(log, HasSubstr(std::string("On-Host; PERFORMANCE_SCHEMA unavailable: ") + kWhy));
    EXPECT_TRUE(EventsOfType(*server_, "PERFORMANCE_SCHEMA Unavailable").size() == 1u);
  }
}

TEST_F(AgentMariaDBTest, AnIllegalTagsSyncModeEndsStartUpOnceConnected) {
  constexpr uint64_t kHost = 307;
  mdb::Server* db = serverWithPerfSchema(true);
  ASSERT_NE(db, nullptr);
  Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-enable-cloud-tags", "-tags-sync-mode", "bogus"}));
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 1) << e.err;
  EXPECT_THAT(LogText(kHost), HasSubstr("Cloud tags: illegal value for --tags-sync-mode: bogus"));
}

// On-host, a sibling stand-in written apart from the agent's encoder
// (testing/gopeer) hears of a changed sql_mode: one MetricAgentData record of
// the variable type with the new value. Its decoder takes the stream's type
// description once only, so a repeat would end it with an error line.
TEST_F(AgentMariaDBTest, OnHostPeerHearsOfAChangedSqlMode) {
  constexpr uint64_t kHost = 308;
  const auto gopeer = ::bw::testing::gopeer::Build();
  if (gopeer.path.empty()) GTEST_SKIP() << gopeer.skipReason;
  mdb::Server* db = serverWithPerfSchema(true);
  ASSERT_NE(db, nullptr);
  auto admin = db->ConnectAdmin();
  ASSERT_TRUE(admin) << admin.error().Text();
  auto before = mdb::QueryValue(admin->get(), "SELECT @@GLOBAL.sql_mode");
  ASSERT_TRUE(before && *before) << (before ? "NULL" : before.error().Text());

  Child agent(kAgentBinary, ArgsFor(kHost, *db, {"-show-variables", "1"}));
  WaitForStartup();
  const std::string socket = (dir_ / "run" / ("bw-mysql-metrics_" + std::to_string(kHost)) / "ipc").string();
  Child peer(gopeer.path, {socket, "samples", "0"});  // sends nothing, prints what it receives
  ASSERT_EQ(peer.ReadLine().value_or("<none>"), "connected");
  WaitForLog(kHost, "starting collector SendVarsToAPI");

  constexpr char kMode[] = "NO_ENGINE_SUBSTITUTION,ONLY_FULL_GROUP_BY";
  ASSERT_TRUE(mdb::Exec(admin->get(), std::string("SET GLOBAL sql_mode='") + kMode + "'"));
  auto now = mdb::QueryValue(admin->get(), "SELECT @@GLOBAL.sql_mode");
  ASSERT_TRUE(now && *now);
  const std::string want = "record 1 \"sql_mode\" \"" + **now + "\"";

  std::vector<std::string> lines;
  const auto until = SteadyClock::now() + 15s;
  while (SteadyClock::now() < until) {
    auto line = peer.ReadLine(until - SteadyClock::now());
    if (!line) break;
    lines.push_back(*line);
    if (*line == want) break;
  }
  EXPECT_THAT(lines, ::testing::Contains(want));
  for (const std::string& l : lines) EXPECT_THAT(l, ::testing::StartsWith("record 1 \"sql_mode\" ")) << l;

  EXPECT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL sql_mode=" + mdb::QuoteString(admin->get(), **before)));
  peer.Signal(SIGTERM);
  peer.Wait();
  Interrupt(agent, kHost);
}

// A server that accepts the connection and never says a word: the first
// connection attempt hangs in the handshake until the interrupt cancels it.
TEST_F(AgentMariaDBTest, InterruptDuringTheFirstConnectionAttempt) {
  constexpr uint64_t kHost = 305;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Child agent(kAgentBinary, ArgsWithCreds(kHost, DBCreds(kUser, kPassword, "127.0.0.1", ntohs(addr.sin_port))));
  WaitForStartup();
  // The agent's connection is in the handshake once it was accepted.
  const int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  const std::string log = Interrupt(agent, kHost);
  EXPECT_THAT(log, Not(HasSubstr("starting collector")));
  ::close(conn);
  ::close(fd);
}

}  // namespace
