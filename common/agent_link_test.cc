#include "common/agent_link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "chan/queue.h"
#include "recordstream/io.h"
#include "recordstream/reader.h"

namespace bw::common {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bw-link-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The next event a handler reported, failing the test after a generous wait
// (only a broken link takes that long).
std::string next(chan::Queue<std::string>& events) {
  auto r = events.ReceiveFor(20s);
  if (!r) return "<none>";
  return *r.value;
}

// Dials until the listener is there (the link makes it in its own task).
int dialWhenUp(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (auto fd = dial(path)) return *fd;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no listener at " << path;
  return -1;
}

// Reads what the agent side writes until it closes the connection.
bool readsEof(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A handler that reports its connection's start and end, reading until the
// peer goes or the link closes the connection, then returns code.
CommFunc reporter(chan::Queue<std::string>& events, CommFuncExitcode code) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [&events, code, counter](AgentConn& conn, const chan::Signal&) -> CommFuncExitcode {
    int n = ++*counter;
    events.Send("start " + std::to_string(n));
    char buf[64];
    while (::read(conn.Fd(), buf, sizeof buf) > 0) {
    }
    events.Send("end " + std::to_string(n));
    return code;
  };
}

TEST(AgentLinkResolveTest, Names) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: "invalid socket name"
  };
  const Case cases[] = {
      {"  /var/run/brindlewick/bw-mysql-metrics_12345/ipc \t", "/var/run/brindlewick/bw-mysql-metrics_12345/ipc"},
      {"relative/ipc", "relative/ipc"},
      {"/tmp/a?b/ipc", nullptr},
      {"/-/_/.", nullptr},
      {"   ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve(c.path);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "invalid socket name");
    }
  }
  auto tooLong = resolve("/tmp/" + std::string(200, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().Text().find("too long"), std::string::npos);
}

TEST(AgentLinkSocketTest, PermissionsPeersAndWhatIsReplaced) {
  TempDir dir;
  const std::string path = dir.Path() + "/ipc";
  {
    std::ofstream(path) << "not a socket";
  }
  auto refused = listen(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("is not a socket"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));  // left alone
  std::filesystem::remove(path);

  auto first = listen(path);
  ASSERT_TRUE(first) << first.error().Text();
  ::close(*first);  // a stale socket file stays behind ...
  auto second = listen(path);  // ... and is replaced
  ASSERT_TRUE(second) << second.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(*second);

  EXPECT_TRUE(peerAllowed(0));
  EXPECT_TRUE(peerAllowed(::geteuid()));
  EXPECT_FALSE(peerAllowed(::geteuid() == 4242 ? 4243 : 4242));
  EXPECT_FALSE(dial(dir.Path() + "/absent"));
}

TEST(AgentLinkTest, NoHandlersCompletesAtOnce) {
  AgentLink link = ConnectAgents("/nonexistent/dir/ipc", "", false, nullptr, {});
  EXPECT_TRUE(link.ExitCompleted()->Fired());
}

TEST(AgentLinkTest, SecondPeerReplacesTheFirstAndExitEndsEverything) {
  TempDir dir;
  const std::string path = dir.Path() + "/run/bw-mysql-metrics_1/ipc";
  chan::Queue<std::string> events(16);
  AgentLink link = ConnectAgents(path, "", false, nullptr, {reporter(events, kCommReconnect)});

  int peer1 = dialWhenUp(path);
  EXPECT_EQ(next(events), "start 1");
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() + "/run/bw-mysql-metrics_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  int peer2 = dialWhenUp(path);
  EXPECT_EQ(next(events), "end 1");
  EXPECT_TRUE(readsEof(peer1));  // the agent closed the first peer
  EXPECT_EQ(next(events), "start 2");

  // A peer that leaves: its handler ends and the link waits for the next.
  ::close(peer2);
  EXPECT_EQ(next(events), "end 2");
  int peer3 = dialWhenUp(path);
  EXPECT_EQ(next(events), "start 3");

  link.Close();
  EXPECT_EQ(next(events), "end 3");
  EXPECT_TRUE(link.ExitCompleted()->Fired());
  EXPECT_TRUE(readsEof(peer3));
  ::close(peer1);
  ::close(peer3);
}

TEST(AgentLinkTest, ExitRequestWhileWaitingForAPeer) {
  TempDir dir;
  chan::Queue<std::string> events(4);
  AgentLink link = ConnectAgents(dir.Path() + "/ipc", "", false, nullptr, {reporter(events, kCommReconnect)});
  int fd = dialWhenUp(dir.Path() + "/ipc");  // the listener is up ...
  EXPECT_EQ(next(events), "start 1");
  ::close(fd);
  EXPECT_EQ(next(events), "end 1");  // ... and waits for the next peer
  link.ExitRequest()->Fire();
  EXPECT_TRUE(link.ExitCompleted()->WaitFor(20s));
}

TEST(AgentLinkTest, HandlerExitCodes) {
  TempDir dir;
  const std::string path = dir.Path() + "/ipc";
  chan::Queue<std::string> events(16);
  chan::Signal releaseSecond;
  // The first handler is done for good at once; the second keeps the
  // connection until released, then is done too, which stops the link.
  CommFunc once = [&events](AgentConn&, const chan::Signal&) -> CommFuncExitcode {
    events.Send("once");
    return kCommHandlerDone;
  };
  CommFunc lasting = [&events, &releaseSecond](AgentConn& conn, const chan::Signal&) -> CommFuncExitcode {
    events.Send("lasting");
    releaseSecond.Wait();
    const char ping[] = "ping";
    events.Send(::send(conn.Fd(), ping, 4, MSG_NOSIGNAL) == 4 ? "open" : "closed");
    return kCommHandlerDone;
  };
  AgentLink link = ConnectAgents(path, "", false, nullptr, {once, lasting});
  int peer = dialWhenUp(path);
  std::string a = next(events), b = next(events);
  EXPECT_TRUE((a == "once" && b == "lasting") || (a == "lasting" && b == "once")) << a << " " << b;
  releaseSecond.Fire();
  EXPECT_EQ(next(events), "open");  // the first handler's end left the connection open
  EXPECT_TRUE(link.ExitCompleted()->WaitFor(20s));
  char buf[4];
  EXPECT_EQ(::read(peer, buf, 4), 4);
  EXPECT_TRUE(readsEof(peer));
  ::close(peer);
}

TEST(AgentLinkTest, StopCodeStopsTheLink) {
  TempDir dir;
  chan::Queue<std::string> events(4);
  AgentLink link = ConnectAgents(dir.Path() + "/ipc", "", false, nullptr,
                                 {reporter(events, kCommStop), reporter(events, kCommReconnect)});
  int peer = dialWhenUp(dir.Path() + "/ipc");
  EXPECT_EQ(next(events).substr(0, 5), "start");
  EXPECT_EQ(next(events).substr(0, 5), "start");
  ::shutdown(peer, SHUT_WR);  // both handlers see the end and return
  EXPECT_TRUE(link.ExitCompleted()->WaitFor(20s));
  ::close(peer);
}

TEST(AgentLinkTest, SenderWritesRecordsAndAClosedQueueStopsTheLink) {
  TempDir dir;
  const std::string path = dir.Path() + "/ipc";
  MetricAgentDataQueue queue(8);
  AgentLink link = ConnectAgents(path, "", false, nullptr, {GetMetricAgentDataSenderFunc(queue)});
  int peer = dialWhenUp(path);
  ASSERT_TRUE(queue.Send({1, "sql_mode", "ANSI_QUOTES"}));
  ASSERT_TRUE(queue.Send(EncodeMetricAgentConninfo("4711", "10.0.0.7", "app", "shop", 123, 5)));
  recordstream::FdSource src(peer);
  recordstream::Reader reader(src);
  auto r1 = ReadMetricAgentData(reader);
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(*r1, (MetricAgentData{1, "sql_mode", "ANSI_QUOTES"}));
  auto r2 = ReadMetricAgentData(reader);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->Value, "4711\napp\nshop\n123\n5");
  queue.Close();
  EXPECT_TRUE(link.ExitCompleted()->WaitFor(20s));
  auto end = ReadMetricAgentData(reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::kEOF)) << end.error().Text();
  ::close(peer);
}

// The sniffer's side: the active loop dials until the socket is there and
// runs its handlers on each connection.
TEST(AgentLinkTest, ActiveSideDialsAndReconnects) {
  TempDir dir;
  const std::string path = dir.Path() + "/ipc";
  chan::Queue<std::string> events(8);
  AgentLink link = ConnectAgents(path, "", true, nullptr, {reporter(events, kCommReconnect)});
  auto lfd = listen(path);
  ASSERT_TRUE(lfd) << lfd.error().Text();
  int c1 = ::accept(*lfd, nullptr, nullptr);
  ASSERT_GE(c1, 0);
  EXPECT_EQ(next(events), "start 1");
  ::close(c1);
  EXPECT_EQ(next(events), "end 1");
  int c2 = ::accept(*lfd, nullptr, nullptr);
  ASSERT_GE(c2, 0);
  EXPECT_EQ(next(events), "start 2");
  link.Close();
  EXPECT_EQ(next(events), "end 2");
  ::close(c2);
  ::close(*lfd);
}

}  // namespace
}  // namespace bw::common
