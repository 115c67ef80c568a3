// The agent's health pieces as one real process sees them: the stand-in
// program (standin.cc) starts against the fake API, checks in, announces
// itself, and on an interrupt sends the shutdown event and ends with its exit
// line; a second copy on the same host is turned away by the lock.
//
// Each case starts its own fake API (on a free loopback port) and lock
// directory; a child still running when a case ends is killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fakeapi/server.h"

extern char** environ;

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
using SteadyClock = std::chrono::steady_clock;

constexpr char kAgent[] = "bw-mysql-metrics";
constexpr char kVersion[] = "1.2.3";
constexpr char kBuild[] = "1.2.3 2024-05-01 0a1b2c3";
constexpr char kSha[] = "0a1b2c3";
constexpr char kToken[] = "e2e-token";

// How long a child gets for its start-up, and for its end after an
// interrupt. Both far above what they take; they only keep a broken child
// from hanging the test.
constexpr auto kStartWait = 30s;
constexpr auto kExitWait = 20s;
// The shutdown ends within 5.5 s; this generous bound still shows that it
// does not wait for a slow API.
constexpr auto kExitBound = 10s;

struct Exit {
  int status = -1;  // exit status; -1 when ended by a signal (or killed here)
  std::string err;  // all of standard error
  SteadyClock::duration took{};  // from the interrupt to the end of standard error
};

// One run of the stand-in, its standard output and error on pipes. Killed
// when the handle goes before the process has been waited for.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with the signals as a fresh process has them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStore = {BW_AGENT_HEALTH_STANDIN};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("__BW_SUPERVISOR=")) continue;  // the case decides
      envStore.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_);
      ::close(err_);
      throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of standard output; none when it ended first or nothing
  // came within the wait.
  std::optional<std::string> ReadLine(SteadyClock::duration wait = kStartWait) {
    const auto deadline = SteadyClock::now() + wait;
    std::string line;
    char c;
    for (;;) {
      if (!readable(out_, deadline)) return std::nullopt;
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  void Signal(int sig) {
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(::kill(pid_, sig), 0);
  }

  // Reads standard error to its end and collects the status; a child still
  // writing after the wait is killed (status -1). took is measured from
  // since.
  Exit Wait(SteadyClock::time_point since = SteadyClock::now(), SteadyClock::duration wait = kExitWait) {
    Exit e;
    const auto deadline = SteadyClock::now() + wait;
    char buf[4096];
    for (;;) {
      if (!readable(err_, deadline)) {
        ::kill(pid_, SIGKILL);
        e.err += "\n<killed: still running after the wait>\n";
        break;
      }
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      e.err.append(buf, static_cast<size_t>(n));
    }
    e.took = SteadyClock::now() - since;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status) && e.err.find("<killed:") == std::string::npos) e.status = WEXITSTATUS(status);
    return e;
  }

 private:
  // Waits until fd has something to read (or its end); false at the
  // deadline.
  static bool readable(int fd, SteadyClock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A sanitizer report in the child would otherwise go unnoticed: the process
// ends through _exit, which skips the sanitizers' own exit status.
void expectNoSanitizerReport(const Exit& e) {
  EXPECT_THAT(e.err, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(e.err, Not(HasSubstr("runtime error:")));
}

json bodyOf(const fakeapi::Request& r) { return json::parse(r.body, nullptr, false); }

// The bodies of the events of that type the fake API received.
std::vector<json> eventsOfType(const fakeapi::Server& server, std::string_view type) {
  std::vector<json> out;
  for (const fakeapi::Request& r : server.Requests()) {
    if (r.endpoint != "Events.Create") continue;
    json body = bodyOf(r);
    if (body.is_object() && body.value("type", "") == type) out.push_back(std::move(body));
  }
  return out;
}

class AgentHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeapi::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    std::string tmpl = (fs::temp_directory_path() / "bw-agent-health-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> Args(uint64_t host, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--api-uri", server_->BaseURL(), "--api-token", kToken,
                                     "--host-id", std::to_string(host), "--lock-dir", (dir_ / "locks").string(),
                                     "--agent", kAgent, "--version", kVersion, "--build", kBuild};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::unique_ptr<fakeapi::Server> server_;
  fs::path dir_;
};

TEST_F(AgentHealthTest, StartUpChecksInAndAnnouncesTheAgent) {
  constexpr uint64_t kHost = 101;
  Child agent(Args(kHost));
  // "ready" comes after the first check-in and the start-up event.
  ASSERT_EQ(agent.ReadLine(), "ready");

  const std::vector<fakeapi::Request> reqs = server_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  const fakeapi::Request& checkin = reqs[0];
  EXPECT_EQ(checkin.method, "POST");
  EXPECT_EQ(checkin.path, "/api/v2/hosts/101/agents/bw-mysql-metrics/checkin");
  EXPECT_EQ(checkin.HeaderValue("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(checkin.HeaderValue("Content-Encoding"), "gzip");
  const json status = bodyOf(checkin);
  ASSERT_TRUE(status.is_object()) << checkin.body;
  EXPECT_EQ(status["pid"], agent.Pid());
  EXPECT_EQ(status["version"], kVersion);
  EXPECT_EQ(status["sha"], kSha);
  EXPECT_GT(status.value("started", 0u), 0u);
  EXPECT_EQ(status["tasks"], json::array());  // nothing has started yet

  const fakeapi::Request& startup = reqs[1];
  EXPECT_EQ(startup.method, "POST");
  EXPECT_EQ(startup.path, "/api/v2/events");
  const json event = bodyOf(startup);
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
  const json looped = bodyOf(loop);
  ASSERT_TRUE(looped.is_object() && looped["tasks"].is_array()) << loop.body;
  EXPECT_EQ(looped["started"], status["started"]);
  std::vector<std::string> names;
  for (const json& task : looped["tasks"]) names.push_back(task.value("name", ""));
  EXPECT_THAT(names, IsSupersetOf({"GetApiTraffic", "sys.GetMissedMultiticks"}));
}

TEST_F(AgentHealthTest, InterruptSendsTheShutdownEventAndExitsClean) {
  constexpr uint64_t kHost = 102;
  Child agent(Args(kHost));
  ASSERT_EQ(agent.ReadLine(), "ready");
  const pid_t pid = agent.Pid();

  const auto interrupted = SteadyClock::now();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait(interrupted);

  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_LT(e.took, kExitBound);
  EXPECT_THAT(e.err, EndsWith("bw-mysql-metrics version 1.2.3 exiting on interrupt [event:sent] [extra:clean]\n"));
  EXPECT_THAT(lastLine(e.err), HasSubstr("[INFO] pid[" + std::to_string(pid) + "] bw-mysql-metrics version"));
  EXPECT_THAT(e.err, HasSubstr("] checkin OK\n"));
  EXPECT_THAT(e.err, HasSubstr("] sent agent startup event to API\n"));
  EXPECT_THAT(e.err, HasSubstr("] sending shutdown event\n"));
  EXPECT_THAT(e.err, Not(HasSubstr("could not send")));
  EXPECT_THAT(e.err, Not(HasSubstr(kToken)));
  expectNoSanitizerReport(e);

  const std::vector<json> shutdown = eventsOfType(*server_, "Agent Shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(shutdown[0]["message"], "bw-mysql-metrics 1.2.3 stopped: signal received (interrupt)");
  EXPECT_EQ(shutdown[0]["level"], "info");
  EXPECT_EQ(shutdown[0]["host"], kHost);
  EXPECT_THAT(shutdown[0].value("uuid", ""), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(eventsOfType(*server_, "Agent Startup").size(), 1u);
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
    agents.push_back(std::make_unique<Child>(Args(c.host, c.more)));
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
    expectNoSanitizerReport(e);
  }
  const std::vector<json> shutdown = eventsOfType(*server_, "Agent Shutdown");
  EXPECT_EQ(shutdown.size(), 2u);  // recorded, though never answered
}

TEST_F(AgentHealthTest, ASecondInstanceIsTurnedAway) {
  constexpr uint64_t kHost = 105;
  Child first(Args(kHost));
  ASSERT_EQ(first.ReadLine(), "ready");

  {
    Child second(Args(kHost));
    const Exit e = second.Wait();
    EXPECT_EQ(e.status, 5);
    EXPECT_EQ(e.err, "another instance appears to be running\n");
  }
  // The lock comes before any word to the API.
  for (const fakeapi::Request& r : server_->Requests()) {
    if (r.endpoint == "Agents.CheckIn") {
      EXPECT_EQ(bodyOf(r)["pid"], first.Pid()) << r.body;
    }
  }
  EXPECT_EQ(eventsOfType(*server_, "Agent Startup").size(), 1u);

  {
    // A supervisor keeps its children single itself: no lock is taken.
    Child supervised(Args(kHost), {"__BW_SUPERVISOR=1"});
    ASSERT_EQ(supervised.ReadLine(), "ready");
    supervised.Signal(SIGINT);
    const Exit e = supervised.Wait();
    EXPECT_EQ(e.status, 0) << e.err;
    expectNoSanitizerReport(e);
  }
  EXPECT_EQ(eventsOfType(*server_, "Agent Startup").size(), 2u);

  first.Signal(SIGINT);
  const Exit e = first.Wait();
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(e.err, EndsWith("exiting on interrupt [event:sent] [extra:clean]\n"));
  expectNoSanitizerReport(e);
}

}  // namespace
