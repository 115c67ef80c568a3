/*
 * Checks the socket path layout, then runs a real link. A peer dials the socket and writes one
 * query sample, which the handler forwards into a queue; closing the closer then lets every link
 * thread be joined.
 */
#include "metricagent/connect_to_sniffer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api-client/records_stream.h"
#include "metricagent/collect_samples.h"
#include "recordstream/writer.h"

namespace bw::metricagent {
namespace {

TEST(ConnectToSniffer, SocketPath) {
  EXPECT_EQ(SnifferSocketPath("/var/run/brindlewick", "bw-mysql-metrics", 12345),
            "/var/run/brindlewick/bw-mysql-metrics_12345/ipc");
}

// A peer's samples reach the queue through the link, and closing the closer
// ends the link.
TEST(ConnectToSniffer, PeerSamplesReachTheQueueUntilTheCloserEndsTheLink) {
  // The process id in the directory name keeps parallel runs of this test apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cts-test-" + std::to_string(::getpid()));
  const std::string path = SnifferSocketPath(dir.string(), "bw-mysql-metrics", 7);
  QuerySampleQueue samples(8);
  std::vector<std::thread> threads;
  // Every task the link starts runs on a new thread recorded in threads, which the test joins at
  // the end.
  common::TaskLauncher launcher = [&](std::string, std::function<void()> body) { threads.emplace_back(body); };
  common::CommFunc collect = [&](common::AgentConn& conn, const chan::Signal&) -> common::CommFuncExitcode {
    recordstream::FdSource src(conn.Fd());
    CollectQuerySamples(src, samples, false, false);
    return common::kCommReconnect;
  };
  auto closer = NewCtsCloser();
  ConnectToSniffer(path, launcher, {collect}, *closer);

  Result<int> fd = Fail("not dialed");
  // Up to 100 tries 20 ms apart, about 2 s in all, since the listener comes up on its own thread.
  for (int i = 0; i < 100 && !fd; i++) {
    fd = common::dial(path);
    if (!fd) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the listener is not up yet
  }
  ASSERT_TRUE(fd) << fd.error().Text();
  {
    recordstream::FdSink sink(*fd);
    recordstream::Writer w(sink);
    api_client::QuerySample s;
    s.Query = 99;
    s.Text = "SELECT 99";
    ASSERT_TRUE(api_client::WriteQuerySample(w, s));
  }
  auto got = samples.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Query, 99u);

  // Close fires the exit request and returns once the link's exit completion fires; only then is
  // the peer socket closed and are the threads joined.
  EXPECT_TRUE(closer->Close());
  ::close(*fd);
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bw::metricagent
