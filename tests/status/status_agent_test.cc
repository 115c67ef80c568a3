// The agent's binary against real MariaDB servers, for what the status
// collectors show outside: the status points every second on the
// aggregator's port, a configuration change at the API, and a server
// restart (the connection moved to a freshly started server behind a
// forwarder), which ends the agent with status 31 about 5 s after its event.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/status/status_fixture.h"

namespace {

using namespace bw::tests::status;

std::string statusValue(const mdb::Server& s, const std::string& name) {
  auto c = s.ConnectAdmin();
  if (!c) return "";
  auto v = mdb::QueryValue(c->get(), "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '" +
                                         name + "'");
  return v && *v ? **v : "";
}

// A loopback TCP forwarder whose target can be switched; switching cuts the
// connections it carries, as a server going away would.
class Forwarder {
 public:
  explicit Forwarder(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
      throw std::runtime_error("forwarder: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("forwarder: pipe");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Forwarder() {
    stopping_ = true;
    (void)::write(wake_[1], "x", 1);
    acceptor_.join();
    cutAll();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int Port() const { return port_; }
  void SwitchTo(int target) {
    target_ = target;
    cutAll();
  }

 private:
  void cutAll() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  static int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void acceptLoop() {
    while (!stopping_) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = dial(target_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        open_.insert(client);
        open_.insert(server);
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    std::lock_guard lock(mu_);
    open_.erase(a);
    open_.erase(b);
    ::close(a);
    ::close(b);
  }

  std::atomic<int> target_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;  // guarded by mu_
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // acceptor's thread only, joined at the end
};

using StatusAgentTest = StatusAgentFixture;

TEST_F(StatusAgentTest, StatusPointsEverySecondAndAConfigurationChange) {
  constexpr uint64_t kHost = 501;
  // Variables that hold a credential, whose values read as numbers.
  auto db = startServer({"--report-password=20240917", "--wsrep-sst-auth=1234-5678"});
  ASSERT_TRUE(db);
  auto admin = db->ConnectAdmin();
  ASSERT_TRUE(admin);
  // Variables whose values are free text: one set before the agent reads
  // them first, others changed while it runs.
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL init_slave = 'SET @privateKey=\\'pk-canary\\''"));
  // The words over a line break and a typographic dash.
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL replicate_wild_ignore_table = 'db.private\\nkey-nl-canary%'"));
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL replicate_ignore_db = 'api\xe2\x80\x93key-dash-canary'"));
  Child agent(kAgentBinary, ArgsFor(kHost, db->Port(), {"-show-variables", "2"}));
  WaitForStartup();
  ASSERT_TRUE(waitForSeconds("mysql.status.questions", 4)) << LogText(kHost);

  // Every second, with the types of the points.
  const auto& questions = points_["mysql.status.questions"];
  std::vector<uint32_t> seconds;
  for (const auto& [s, p] : questions) seconds.push_back(s);
  for (size_t i = 1; i < seconds.size(); ++i) EXPECT_LE(seconds[i] - seconds[i - 1], 2u) << "a gap in the seconds";
  for (const char* name : {"mysql.status.questions", "mysql.status.threads_running", "mysql.status.uptime"}) {
    ASSERT_FALSE(points_[name].empty()) << name;
    const agg::Point& p = points_[name].rbegin()->second;
    EXPECT_EQ(p.type, std::string(name) == "mysql.status.questions" ? 'd' : 'g') << name;
    EXPECT_EQ(p.host, kHost);
  }

  // The values agree with the server's own.
  const auto nowSeconds = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
  const double uptimeNow = std::stod(statusValue(*db, "UPTIME"));
  const double questionsNow = std::stod(statusValue(*db, "QUESTIONS"));
  const auto& [upSecond, up] = *points_["mysql.status.uptime"].rbegin();
  EXPECT_NEAR(up.value, uptimeNow - (nowSeconds - upSecond), 2);
  const agg::Point& q = points_["mysql.status.questions"].rbegin()->second;
  EXPECT_LE(q.value, questionsNow);
  EXPECT_GT(q.value, 0);
  EXPECT_GE(points_["mysql.status.threads_running"].rbegin()->second.value, 1);

  // A configuration change reaches the API as an event.
  auto before = mdb::QueryValue(admin->get(), "SELECT @@GLOBAL.max_connections");
  ASSERT_TRUE(before && *before);
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL max_connections = 77"));
  auto changes = WaitForEvents("Database Configuration Change");
  ASSERT_EQ(changes.size(), 1u) << LogText(kHost);
  EXPECT_EQ(changes[0].value("message", ""), "MySQL Configuration Change: max_connections changed from '" + **before + "' to '77'");
  EXPECT_EQ(changes[0].value("level", ""), "info");

  // Any variable may hold free text: a value with a word, in any spelling,
  // is uploaded and reported as the placeholder whole, literals or none;
  // other values as read.
  auto old = mdb::QueryValue(admin->get(), "SELECT CONCAT(@@GLOBAL.wsrep_cluster_name, '|', @@GLOBAL.general_log_file)");
  ASSERT_TRUE(old && *old);
  const std::string oldCluster = (**old).substr(0, (**old).find('|'));
  const std::string oldGeneralLog = (**old).substr((**old).find('|') + 1);
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL init_connect = 'CREDENTIAL=cred-canary'"));
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL wsrep_cluster_name = 'client-secret=wsrep-canary'"));
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL general_log_file = CONCAT(@@datadir, 'api-key=log-canary.log')"));
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL replicate_do_db = 'authToken_canary'"));
  changes = WaitForEvents("Database Configuration Change", 5);
  ASSERT_EQ(changes.size(), 5u) << LogText(kHost);
  std::multiset<std::string> messages;
  for (size_t i = 1; i < changes.size(); ++i) messages.insert(changes[i].value("message", ""));
  EXPECT_EQ(messages, (std::multiset<std::string>{
                          "MySQL Configuration Change: init_connect changed from '' to ''<secret>''",
                          "MySQL Configuration Change: wsrep_cluster_name changed from '" + oldCluster +
                              "' to ''<secret>''",
                          "MySQL Configuration Change: general_log_file changed from '" + oldGeneralLog +
                              "' to ''<secret>''",
                          "MySQL Configuration Change: replicate_do_db changed from '' to ''<secret>''",
                      }));
  auto uploaded = [&](const std::string& name) {
    std::optional<std::string> last;
    for (const fakeapi::Request& r : server_->Requests()) {
      if (r.endpoint != "Hosts.ReportVariables") continue;
      const json body = BodyOf(r);
      if (body.is_object() && body.contains(name) && body[name].is_string()) last = body[name].get<std::string>();
    }
    return last;
  };
  // Waits until the last upload of the variable gives want.
  auto waitUploaded = [&](const std::string& name, const std::string& want) {
    const auto until = SteadyClock::now() + kStartWait;
    while (uploaded(name) != want && SteadyClock::now() < until) {
      server_->WaitForRequests(server_->RequestCount() + 1, 200ms);
    }
    return uploaded(name) == want;
  };
  ASSERT_TRUE(waitUploaded("replicate_do_db", "'<secret>'")) << LogText(kHost);
  for (const char* name : {"init_connect", "init_slave", "wsrep_cluster_name", "general_log_file", "replicate_do_db",
                           "replicate_wild_ignore_table", "replicate_ignore_db"}) {
    EXPECT_EQ(uploaded(name), "'<secret>'") << name;
  }
  EXPECT_EQ(uploaded("max_connections"), "77");
  // A credential goes as the placeholder whatever its value; a setting
  // about passwords as read.
  EXPECT_EQ(uploaded("report_password"), "'<secret>'");
  EXPECT_EQ(uploaded("wsrep_sst_auth"), "'<secret>'");
  EXPECT_EQ(uploaded("secure_auth"), "ON");
  EXPECT_EQ(uploaded("disconnect_on_expired_password"), "OFF");

  // From one value with a word to another is no change; to a value without
  // one, the new value as read.
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL init_slave = 'CREDENTIAL=cred2-canary'"));
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL init_connect = 'SET NAMES utf8mb4'"));
  changes = WaitForEvents("Database Configuration Change", 6);
  ASSERT_EQ(changes.size(), 6u) << LogText(kHost);
  EXPECT_EQ(changes[5].value("message", ""),
            "MySQL Configuration Change: init_connect changed from ''<secret>'' to 'SET NAMES utf8mb4'");
  ASSERT_TRUE(waitUploaded("init_connect", "SET NAMES utf8mb4")) << LogText(kHost);

  // SHOW VARIABLES gives 4,096 characters of a longer value and drops the
  // rest: the word at the end of this one never reaches the agent, which
  // sends it whole all the same, its unquoted @b=cut-canary too.
  ASSERT_TRUE(mdb::Exec(admin->get(), "SET GLOBAL init_connect = 'SET @a = \\'var-cut-canary\\', @b=cut-canary, @c = \\'" +
                                          std::string(5000, 'b') + "\\', @pwd = 1'"));
  changes = WaitForEvents("Database Configuration Change", 7);
  ASSERT_EQ(changes.size(), 7u) << LogText(kHost);
  EXPECT_EQ(changes[6].value("message", ""),
            "MySQL Configuration Change: init_connect changed from 'SET NAMES utf8mb4' to ''<secret>''");
  EXPECT_TRUE(waitUploaded("init_connect", "'<secret>'")) << LogText(kHost);
  for (const json& e : changes) EXPECT_EQ(e.value("message", "").find("init_slave"), std::string::npos) << e.dump();

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait().status, 0);
  for (const std::string_view canary : {"pk-canary", "cred-canary", "cred2-canary", "wsrep-canary", "log-canary",
                                        "authToken_canary", "20240917", "1234-5678", "var-cut-canary", "cut-canary",
                                        "nl-canary", "dash-canary"}) {
    for (const fakeapi::Request& r : server_->Requests()) {
      EXPECT_EQ(r.body.find(canary), std::string::npos) << r.endpoint << ": " << r.body;
    }
    EXPECT_EQ(LogText(kHost).find(canary), std::string::npos);
  }
}

TEST_F(StatusAgentTest, ServerRestartIsAnEventThenExit31) {
  constexpr uint64_t kHost = 502;
  auto first = startServer();
  ASSERT_TRUE(first);
  Forwarder fwd(first->Port());
  Child agent(kAgentBinary, ArgsFor(kHost, fwd.Port(), {"-restart-min-uptime-decrease", "1"}));
  WaitForStartup();
  ASSERT_TRUE(waitForSeconds("mysql.status.uptime", 2)) << LogText(kHost);

  // A second server, younger by several seconds, takes the first's place.
  // Both uptimes then grow together, so the gap has to be there before the
  // second starts: waiting for it afterwards never ends on a machine that
  // started the first server, the agent and the second within 5 s.
  const auto gapBy = SteadyClock::now() + kStartWait;
  while (std::stod(statusValue(*first, "UPTIME")) < 7 && SteadyClock::now() < gapBy) {
    std::this_thread::sleep_for(200ms);
  }
  auto second = startServer();
  ASSERT_TRUE(second);
  ASSERT_GE(std::stod(statusValue(*first, "UPTIME")), std::stod(statusValue(*second, "UPTIME")) + 5);
  fwd.SwitchTo(second->Port());

  auto restarts = WaitForEvents("Database Server Restart");
  const auto eventSeen = SteadyClock::now();
  ASSERT_EQ(restarts.size(), 1u) << LogText(kHost);
  EXPECT_EQ(restarts[0].value("level", ""), "warn");
  EXPECT_EQ(restarts[0].value("metric", ""), "mysql.status.uptime");
  EXPECT_THAT(restarts[0].value("message", ""), ::testing::StartsWith("MySQL server restarted: uptime decreased from "));

  const Exit e = agent.Wait(eventSeen, 15s);
  EXPECT_EQ(e.status, 31);
  EXPECT_GT(e.took, 3s);
  EXPECT_LT(e.took, 8s);
  EXPECT_THAT(LogText(kHost), ::testing::HasSubstr("database server restart/failover detected; exiting"));
}

}  // namespace
