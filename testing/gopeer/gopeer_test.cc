// The agent's record stream and link against the stand-in sibling agent,
// which speaks the stream through Go's own package.
#include "testing/gopeer/gopeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api-client/records_stream.h"
#include "chan/queue.h"
#include "common/agent_link.h"
#include "recordstream/io.h"
#include "recordstream/reader.h"
#include "testing/process/child.h"

namespace bw::testing::gopeer {
namespace {

using namespace std::chrono_literals;

// SetUp skips the test when no peer can be built; path_ inside a fresh temp directory is where the
// link and every peer process meet, and TearDown deletes the whole directory.
class GoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = Build();
    if (peer_.path.empty()) GTEST_SKIP() << peer_.skipReason;
    char tmpl[] = "/tmp/bw-gopeer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/bw-mysql-metrics_7/ipc";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The agent's side: the record sender over queue_ and a stand-in sample
  // collector that hands every sample (or the error that ended its
  // connection) to the test.
  common::AgentLink startLink() {
    // Reads query samples from one connection until a read fails, then reports the error text and
    // returns kCommReconnect so the link accepts the next peer.
    common::CommFunc collector = [this](common::AgentConn& conn, const chan::Signal&) -> common::CommFuncExitcode {
      recordstream::FdSource src(conn.Fd());
      // 1 << 20 is 1048576, the figure the oversized case expects to find in the reader's error.
      recordstream::Reader reader(src, recordstream::Limits{.maxMessageBytes = 1 << 20});
      for (;;) {
        auto s = api_client::ReadQuerySample(reader);
        if (!s) {
          errors_.Send(s.error().Text());
          return common::kCommReconnect;
        }
        samples_.Send(*s);
      }
    };
    // The link runs two functions: the data sender draining queue_, and the collector above.
    return common::ConnectAgents(path_, "", false, nullptr,
                                 {common::GetMetricAgentDataSenderFunc(queue_), collector});
  }

  // The sample the peer is expected to send as its i-th, field for field; Internal holds the bytes
  // 0 and 1, so embedded NUL bytes must survive the exchange.
  api_client::QuerySample expected(uint64_t i) {
    api_client::QuerySample s;
    s.Query = i;
    s.Database = "shop";
    s.User = "app";
    s.Origin = "10.0.0.7";
    s.ApplicationName = "peer";
    s.Host = 12345;
    s.Ts = 1500000000;
    s.Latency = 0.25;
    s.Text = "select " + std::to_string(i);
    s.SampleWarnings = 2;
    s.Plan = R"({"query_block":{}})";
    s.FailedRules = std::vector<api_client::RuleResult>{{"r1", "too slow"}};
    s.ExplainError = api_client::ExplainError{-1, "E", "bad"};
    s.ConnectionId = "42";
    s.Internal = {{"a", std::string("\0\1", 2)}};
    return s;
  }

  std::string nextError() {
    auto r = errors_.ReceiveFor(20s);
    return r ? *r.value : "<none>";
  }

  Peer peer_;
  std::string dir_;
  std::string path_;
  // Each queue holds at most 16 items.
  common::MetricAgentDataQueue queue_{16};
  chan::Queue<api_client::QuerySample> samples_{16};
  chan::Queue<std::string> errors_{16};
};

// The peer sends three samples, the agent then sends two records that the peer prints one per
// line, and closing the link must give the peer end of file and a zero exit.
TEST_F(GoPeerTest, ExchangesRecordsBothWays) {
  common::AgentLink link = startLink();
  process::Child peer(peer_.path, {path_, "samples", "3"});
  EXPECT_EQ(peer.ReadLine().value_or("<none>"), "connected");
  for (uint64_t i = 1; i <= 3; ++i) {
    auto s = samples_.ReceiveFor(20s);
    ASSERT_TRUE(s) << "sample " << i;
    EXPECT_EQ(*s.value, expected(i));
  }
  ASSERT_TRUE(queue_.Send({1, "sql_mode", "ANSI_QUOTES,STRICT_TRANS_TABLES"}));
  ASSERT_TRUE(queue_.Send(common::EncodeMetricAgentConninfo("4711", "10.0.0.7", "app", "shop", 123, 5)));
  EXPECT_EQ(peer.ReadLine().value_or("<none>"), R"(record 1 "sql_mode" "ANSI_QUOTES,STRICT_TRANS_TABLES")");
  // The conninfo record arrives as type 2 with the origin as its key and the other fields joined
  // by newlines.
  EXPECT_EQ(peer.ReadLine().value_or("<none>"), R"(record 2 "10.0.0.7" "4711\napp\nshop\n123\n5")");
  link.Close();
  EXPECT_EQ(peer.ReadLine().value_or("<none>"), "eof");
  EXPECT_EQ(peer.Wait().status, 0);
}

// A peer that sends something malformed or oversized is dropped with the
// reader's error; the link goes on and serves the next peer, describing the
// record type again on the new connection.
TEST_F(GoPeerTest, BadPeersAreDroppedAndTheLinkGoesOn) {
  common::AgentLink link = startLink();
  struct Case {
    const char* mode;
    const char* error;
  };
  // Any reader error with the "recordstream: " prefix is accepted for garbage; the oversized input
  // must report the 1 MiB limit set in the collector.
  for (const Case& c : {Case{"garbage", "recordstream: "}, Case{"oversized", "exceeds the limit of 1048576"}}) {
    SCOPED_TRACE(c.mode);
    process::Child bad(peer_.path, {path_, c.mode});
    EXPECT_EQ(bad.ReadLine().value_or("<none>"), "connected");
    std::string e = nextError();
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    EXPECT_EQ(bad.ReadLine().value_or("<none>"), "eof");
    EXPECT_EQ(bad.Wait().status, 0);
  }
  // Two rounds show the link recovers more than once; sending the round number as the value means
  // a record left over from the earlier round would not match.
  for (int round = 0; round < 2; ++round) {
    process::Child good(peer_.path, {path_, "samples", "1"});
    EXPECT_EQ(good.ReadLine().value_or("<none>"), "connected");
    auto s = samples_.ReceiveFor(20s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s.value->Query, 1u);
    ASSERT_TRUE(queue_.Send({1, "sql_mode", std::to_string(round)}));
    EXPECT_EQ(good.ReadLine().value_or("<none>"), "record 1 \"sql_mode\" \"" + std::to_string(round) + "\"");
    good.Signal(SIGTERM);
    good.Wait();
    // After SIGTERM the peer's socket closes, so the collector's read fails with "EOF".
    EXPECT_EQ(nextError(), "EOF");  // the peer left: its connection ends
  }
}

}  // namespace
}  // namespace bw::testing::gopeer
