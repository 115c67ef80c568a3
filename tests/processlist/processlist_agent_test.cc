// The agent's binary and its processlist task against a real MariaDB, seen
// from outside: the processlist gauges at the aggregator's port, the
// digests at PUT /queries (a text performance_schema cut digested as one
// that may carry a secret), the "Long Running Query" event, the lock
// detector's gauges for a session waiting on another's row lock, the
// connection details a sibling stand-in receives on-host, and the SHOW
// method without PROCESS saying so once and stopping.

#include <mysql.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bw-mysql-metrics/processlist/names.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "testing/gopeer/gopeer.h"
#include "testing/mariadb/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace bw::tests::agent;
using ::testing::HasSubstr;
namespace mdb = ::bw::testing::mariadb;
namespace pl = ::bw::bw_mysql_metrics::processlist;

constexpr char kUser[] = "bw_plist_e2e";
constexpr char kNoProcessUser[] = "bw_plist_noproc";
constexpr char kPassword[] = "plist-e2e-pw";
constexpr char kAppPassword[] = "app-pw";

// The sessions' statements and what they digest to.
constexpr char kHolding[] = "SELECT SLEEP(120)";
constexpr char kHoldingDigest[] = "select sleep(?)";
constexpr char kWaiting[] = "UPDATE t SET v=v+10 WHERE id=1";
constexpr char kWaitingDigest[] = "update t set v=v+? where id=?";

mdb::Server* server() {
  static const auto s = mdb::StartPrepared({},
                                           {{kUser, kPassword, {"PROCESS, REPLICATION CLIENT, SELECT ON *.*"}},
                                            {kNoProcessUser, kPassword, {"SELECT ON *.*"}},
                                            {"app", kAppPassword, {"ALL ON shop.*"}}},
                                           {"CREATE DATABASE shop",
                                            "CREATE TABLE shop.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
                                            "INSERT INTO shop.t VALUES (1, 1), (2, 2)"});
  return StartedOrFail(s);
}

std::string hexOf(std::string_view digest) { return pl::HexID(bw::core::ident::IDFromString(digest)); }

// The client port of a TCP session, as the server sees it.
int localPort(MYSQL* m) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(static_cast<int>(mysql_get_socket(m)), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

class ProcesslistAgentTest : public AgentFixture {
 protected:
  std::vector<std::string> ArgsFor(uint64_t host, const char* user, std::vector<std::string> more = {}) {
    return ArgsWithCreds(host, DBCreds(user, kPassword, server()->Host(), server()->Port()), more);
  }
  // Waits until a point of that name arrived with a value the check likes;
  // gives the value, or none.
  std::optional<double> waitForPoint(const std::string& name, const std::function<bool(double)>& check,
                                     SteadyClock::duration wait = kStartWait) {
    const auto until = SteadyClock::now() + wait;
    for (;;) {
      DrainPoints();
      for (const auto& [second, p] : points_[name]) {
        if (check(p.value)) return p.value;
      }
      if (SteadyClock::now() >= until) return std::nullopt;
      aggregator_.WaitFor(1, 500ms);
    }
  }
  // The digests sent to PUT /queries so far.
  std::vector<std::string> digestsAtAPI() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) {
      if (r.endpoint != "Queries.BulkCreate") continue;
      json body = BodyOf(r);
      if (!body.is_array()) continue;
      for (const json& q : body) out.push_back(q.value("digest", ""));
    }
    return out;
  }
  bool waitForDigest(const std::string& digest) {
    const auto until = SteadyClock::now() + kStartWait;
    for (;;) {
      auto d = digestsAtAPI();
      if (std::find(d.begin(), d.end(), digest) != d.end()) return true;
      if (SteadyClock::now() >= until) return false;
      server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
    }
  }
};

// One session holds a row lock in an open transaction and sleeps in a
// statement; another waits on that row. The agent runs on-host with a
// sibling stand-in on its socket.
TEST_F(ProcesslistAgentTest, RunningStatementsLocksLongQueriesAndConnectionDetails) {
  constexpr uint64_t kHost = 601;
  mdb::Server* db = server();
  ASSERT_NE(db, nullptr);
  const auto peerProgram = ::bw::testing::gopeer::Build();

  Child agent(kAgentBinary, ArgsFor(kHost, kUser, {"-long-running-event-threshold", "2s"}));
  WaitForStartup();
  std::optional<Child> peer;
  if (!peerProgram.path.empty()) {
    const std::string socket = (dir_ / "run" / ("bw-mysql-metrics_" + std::to_string(kHost)) / "ipc").string();
    peer.emplace(peerProgram.path, std::vector<std::string>{socket, "samples", "0"});
    ASSERT_EQ(peer->ReadLine().value_or("<none>"), "connected");
  }
  WaitForLog(kHost, "using PERFORMANCE_SCHEMA for processlist");

  auto holder = db->Connect("app", kAppPassword, mdb::Transport::kTcp, "shop");
  auto waiter = db->Connect("app", kAppPassword, mdb::Transport::kTcp, "shop");
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE(mdb::Exec(holder->get(), "BEGIN"));
  ASSERT_TRUE(mdb::Exec(holder->get(), "UPDATE t SET v=v+1 WHERE id=1"));
  ASSERT_EQ(mysql_send_query(holder->get(), kHolding, sizeof kHolding - 1), 0);
  ASSERT_TRUE(mdb::Exec(waiter->get(), "SET SESSION innodb_lock_wait_timeout=120"));
  ASSERT_EQ(mysql_send_query(waiter->get(), kWaiting, sizeof kWaiting - 1), 0);

  // The running statements as gauges, and the lock: the holder's current
  // query blocks one wait, the waiter's query waits in one.
  auto atLeastOne = [](double v) { return v >= 1; };
  EXPECT_TRUE(waitForPoint("mysql.processlist.state.user_sleep.count", atLeastOne)) << LogText(kHost);
  EXPECT_TRUE(waitForPoint("mysql.processlist.users.app.count", [](double v) { return v >= 2; }));
  EXPECT_TRUE(waitForPoint("mysql.processlist.query." + hexOf(kHoldingDigest) + ".count", atLeastOne));
  EXPECT_TRUE(waitForPoint("mysql.processlist.query." + hexOf(kHoldingDigest) + ".lock", atLeastOne))
      << LogText(kHost);
  EXPECT_TRUE(waitForPoint("mysql.processlist.query." + hexOf(kWaitingDigest) + ".locked", atLeastOne));
  EXPECT_TRUE(waitForPoint("mysql.totals.processlist.query.lock", atLeastOne));
  EXPECT_TRUE(waitForPoint("mysql.totals.processlist.query.locked", atLeastOne));

  // The digests at the API.
  EXPECT_TRUE(waitForDigest(kHoldingDigest));
  EXPECT_TRUE(waitForDigest(kWaitingDigest));

  // performance_schema keeps 1,024 bytes of a statement's text: the word
  // at this one's end never reaches the agent, which digests what it got as
  // a text that may carry a secret. Under NO_BACKSLASH_ESCAPES 'x\' is a
  // literal and so is the canary after it; the digest's own reading would
  // have taken the canary for words.
  const std::string cut = "SELECT SLEEP(120) AS s, 'x\\' AS a, 'pl-canary' AS b, '" + std::string(1100, 'b') +
                          "' AS c /* password */";
  auto cutter = db->Connect("app", kAppPassword, mdb::Transport::kTcp, "shop");
  ASSERT_TRUE(cutter);
  ASSERT_TRUE(mdb::Exec(cutter->get(), "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'"));
  ASSERT_EQ(mysql_send_query(cutter->get(), cut.data(), cut.size()), 0);
  const std::string cutDigest = bw::core::digest::mysql::DigestOfCut(cut.substr(0, 1024)).Digest;
  EXPECT_TRUE(waitForDigest(cutDigest)) << cutDigest << "\n" << LogText(kHost);
  for (const std::string& d : digestsAtAPI()) EXPECT_EQ(d.find("canary"), std::string::npos) << d;

  // Both statements run longer than 2 s: one event each, the holder's here.
  const std::string holdingID = std::to_string(bw::core::ident::IDFromString(kHoldingDigest));
  const auto until = SteadyClock::now() + kStartWait;
  std::vector<json> events;
  while (SteadyClock::now() < until) {
    events = EventsOfType(*server_, "Long Running Query");
    if (std::any_of(events.begin(), events.end(), [&](const json& e) { return e.value("digest", "") == holdingID; })) break;
    server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
  }
  auto it = std::find_if(events.begin(), events.end(), [&](const json& e) { return e.value("digest", "") == holdingID; });
  ASSERT_NE(it, events.end()) << LogText(kHost);
  EXPECT_EQ(it->value("level", ""), "info");
  EXPECT_EQ(it->value("metric", ""), "host.queries.q." + hexOf(kHoldingDigest) + ".time_us");
  EXPECT_THAT(it->value("message", ""), ::testing::StartsWith("Query " + hexOf(kHoldingDigest) +
                                                              " from user 'app' on database 'shop' has been running for "));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const json& e) { return e.value("digest", "") == holdingID; }),
            1);

  // On-host the sibling hears which connection the holder's address is,
  // once the feed's first 60 s have passed.
  if (peer) {
    const std::string want = "record 2 \"127.0.0.1:" + std::to_string(localPort(holder->get())) + "\" \"" +
                             std::to_string(mysql_thread_id(holder->get())) + "\\napp\\nshop\\n" + holdingID + "\\n";
    std::vector<std::string> lines;
    const auto feedUntil = SteadyClock::now() + 90s;
    bool found = false;
    while (!found && SteadyClock::now() < feedUntil) {
      auto line = peer->ReadLine(feedUntil - SteadyClock::now());
      if (!line) break;
      lines.push_back(*line);
      found = line->starts_with(want);
    }
    EXPECT_TRUE(found) << "wanted " << want << "\n" << ::testing::PrintToString(lines) << LogText(kHost);
    WaitForLog(kHost, "MetricAgentConninfo: ");
  } else {
    std::cerr << "no sibling stand-in: " << peerProgram.skipReason << "\n";
  }

  auto admin = db->ConnectAdmin();
  ASSERT_TRUE(admin);
  for (MYSQL* m : {holder->get(), waiter->get(), cutter->get()}) {
    EXPECT_TRUE(mdb::Exec(admin->get(), "KILL " + std::to_string(mysql_thread_id(m))));
  }
  if (peer) peer->Signal(SIGTERM);
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait().status, 0);
}

// Without PROCESS the SHOW method cannot run: the task says so once,
// records the missing privilege, and no processlist point is ever sent.
TEST_F(ProcesslistAgentTest, ShowWithoutProcessSaysSoOnceAndStops) {
  constexpr uint64_t kHost = 602;
  ASSERT_NE(server(), nullptr);
  Child agent(kAgentBinary, ArgsFor(kHost, kNoProcessUser, {"-processlist-query", "processlist"}));
  WaitForStartup();
  WaitForLog(kHost, "getProcessList disabled due to lack of PROCESS privilege");
  EXPECT_FALSE(WaitForEvents("MySQL User Lacks Privileges").empty());
  // A few seconds of status points, and none of the processlist's.
  ASSERT_TRUE(waitForPoint("mysql.status.uptime", [](double) { return true; }));
  DrainPoints();
  const size_t seconds = points_["mysql.status.uptime"].size();
  while (points_["mysql.status.uptime"].size() < seconds + 3) {
    ASSERT_TRUE(aggregator_.WaitFor(1, 5s));
    DrainPoints();
  }
  for (const auto& [name, values] : points_) {
    EXPECT_FALSE(name.starts_with(pl::kMetricPrefix) || name.starts_with(pl::kTotalsPrefix)) << name;
  }
  const std::string log = LogText(kHost);
  size_t n = 0;
  for (size_t at = log.find("getProcessList disabled"); at != std::string::npos; at = log.find("getProcessList disabled", at + 1)) ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_THAT(log, HasSubstr("using SHOW FULL PROCESSLIST for processlist"));
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait().status, 0);
}

}  // namespace
