// A peer of another user on the sibling agent's socket: refused, and warned
// about with its user id at most once a minute. Needs root, to connect as
// another user; apart from the link's other tests because it forks, which
// ThreadSanitizer does not follow.

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "chan/queue.h"
#include "common/agent_link.h"
#include "log/logtest/logtest.h"

namespace bw::common {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Connects to the socket as user kNobody from a child process, waits until
// the agent closes the connection, and returns whether the connection was
// made.
bool connectAsNobody(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AgentLinkPeerTest, AnotherUsersPeerIsRefusedAndWarnedOnceAMinute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  char tmpl[] = "/tmp/bw-link-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/run/ipc";
  auto sink = std::make_shared<log::logtest::CaptureSink>();
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  clock::FakeClock clk;
  chan::Queue<std::string> events(8);
  CommFunc handler = [&events](AgentConn& conn, const chan::Signal&) -> CommFuncExitcode {
    events.Send("served");
    char buf[64];
    while (::read(conn.Fd(), buf, sizeof buf) > 0) {
    }
    return kCommReconnect;
  };
  AgentLink link = ConnectAgents(path, "", false, nullptr, {handler}, clk);

  // Our own user is served; once the socket is up, it is opened to all, as
  // a careless hand might.
  int own = -1;
  for (int i = 0; i < 2000 && own < 0; ++i) {
    if (auto fd = dial(path)) own = *fd;
    if (own < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(own, 0);
  EXPECT_EQ(events.ReceiveFor(20s).value, "served");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/run").c_str(), 0755);
  ::chmod(path.c_str(), 0666);

  const std::string warning = "[WARN] pid[" + std::to_string(::getpid()) +
                              "] sibling agent socket: peer of user id 65534 refused: only root or user id 0 may "
                              "connect\n";
  // Refused (the connection closed at once) and warned; the link then pauses
  // on its clock.
  ASSERT_TRUE(connectAsNobody(path));
  clk.WaitForSleepers(1);
  EXPECT_EQ(sink->LinesWith(warning).size(), 1u) << sink->Text();

  // Again within the minute: refused without a word.
  clk.Advance(250ms);
  ASSERT_TRUE(connectAsNobody(path));
  clk.WaitForSleepers(1);
  EXPECT_EQ(sink->LinesWith(warning).size(), 1u) << sink->Text();

  // A minute on: warned again.
  clk.Advance(60s);
  ASSERT_TRUE(connectAsNobody(path));
  clk.WaitForSleepers(1);
  EXPECT_EQ(sink->LinesWith(warning).size(), 2u) << sink->Text();
  EXPECT_EQ(events.Size(), 0u);  // no refused peer was ever served

  link.Close();
  ::close(own);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bw::common
