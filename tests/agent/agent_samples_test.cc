// The agent's binary on-host with a sibling stand-in (testing/gopeer, Go's
// own record-stream package): the peer's samples reach the fake API as
// POST /queries/samples, their texts diverted to a fake security gateway
// when one is configured, withheld with disable-sampling-text; a bad peer
// is dropped and the agent goes on serving the next one.

#include <csignal>

#include "agent_fixture.h"
#include "api-client/records_json.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/gopeer/gopeer.h"

namespace bw::tests::agent {
namespace {

class AgentSamplesTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    peer_ = ::bw::testing::gopeer::Build();
    if (peer_.path.empty()) GTEST_SKIP() << peer_.skipReason;
  }

  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    return AgentFixture::Args(kHost, std::move(more));
  }
  std::string Socket() const { return (dir_ / "run" / ("bw-mysql-metrics_" + std::to_string(kHost)) / "ipc").string(); }

  // The samples of every POST /queries/samples so far, once n have come.
  std::vector<json> PostedSamples(size_t n) {
    const auto until = SteadyClock::now() + kStartWait;
    for (;;) {
      std::vector<json> out;
      for (const fakeapi::Request& r : server_->Requests()) {
        if (r.endpoint != "Queries.AddSamples") continue;
        for (const json& s : BodyOf(r)) out.push_back(s);
      }
      if (out.size() >= n || SteadyClock::now() > until) return out;
      server_->WaitForRequests(server_->RequestCount() + 1, 100ms);
    }
  }

  void Stop(Child& agent) {
    agent.Signal(SIGINT);
    const Exit e = agent.Wait();
    EXPECT_EQ(e.status, 0) << e.err;
  }

  static constexpr uint64_t kHost = 301;
  ::bw::testing::gopeer::Peer peer_;
};

TEST_F(AgentSamplesTest, PeerSamplesReachTheAPI) {
  Child agent(kAgentBinary, Args());
  WaitForStartup();
  Child peer(peer_.path, {Socket(), "samples", "3"});
  EXPECT_EQ(peer.ReadLine().value_or("<none>"), "connected");
  const auto posted = PostedSamples(3);
  ASSERT_EQ(posted.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(posted[i]["query"], std::to_string(i + 1));
    EXPECT_EQ(posted[i]["text"], api_client::EncodeBase64("select " + std::to_string(i + 1)));
    EXPECT_EQ(posted[i]["db"], "shop");
  }
  peer.Signal(SIGTERM);
  peer.Wait();
  Stop(agent);
}

TEST_F(AgentSamplesTest, TextsGoToTheGateway) {
  auto gw = ::bw::testing::fakegateway::Gateway::Start();
  ASSERT_TRUE(gw) << gw.error().Text();
  Child agent(kAgentBinary, Args({"-security-gateway", (*gw)->URL()}));
  WaitForStartup();
  Child peer(peer_.path, {Socket(), "samples", "1"});
  const auto posted = PostedSamples(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["text"], api_client::EncodeBase64("BWSG:sg-1"));
  const auto atGateway = (*gw)->Samples();
  ASSERT_EQ(atGateway.size(), 1u);
  EXPECT_EQ(atGateway[0].Text, "select 1");
  peer.Signal(SIGTERM);
  peer.Wait();
  Stop(agent);
}

// Dry run mutes the API's writes, never the gateway.
TEST_F(AgentSamplesTest, DryRunStillDivertsToTheGateway) {
  auto gw = ::bw::testing::fakegateway::Gateway::Start();
  ASSERT_TRUE(gw) << gw.error().Text();
  Child agent(kAgentBinary, Args({"-security-gateway", (*gw)->URL(), "-dry-run"}));
  Child peer(peer_.path, {Socket(), "samples", "2"});
  ASSERT_TRUE((*gw)->WaitForSamples(2, kStartWait));
  EXPECT_EQ((*gw)->Samples()[1].Text, "select 2");
  peer.Signal(SIGTERM);
  peer.Wait();
  Stop(agent);
  for (const fakeapi::Request& r : server_->Requests()) EXPECT_NE(r.endpoint, "Queries.AddSamples");
}

TEST_F(AgentSamplesTest, DisabledTextIsWithheld) {
  Child agent(kAgentBinary, Args({"-disable-sampling-text"}));
  WaitForStartup();
  Child peer(peer_.path, {Socket(), "samples", "1"});
  const auto posted = PostedSamples(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0]["text"].is_null());
  EXPECT_EQ(posted[0]["textEmptyReason"], "text-disabled");
  peer.Signal(SIGTERM);
  peer.Wait();
  Stop(agent);
}

TEST_F(AgentSamplesTest, BadPeersAreDroppedAndTheAgentGoesOn) {
  Child agent(kAgentBinary, Args());
  WaitForStartup();
  for (const char* mode : {"garbage", "oversized"}) {
    Child bad(peer_.path, {Socket(), mode});
    EXPECT_EQ(bad.ReadLine().value_or("<none>"), "connected") << mode;
    EXPECT_EQ(bad.ReadLine().value_or("<none>"), "eof") << mode;  // the agent closed it
    EXPECT_EQ(bad.Wait().status, 0);
  }
  Child good(peer_.path, {Socket(), "samples", "1"});
  ASSERT_EQ(PostedSamples(1).size(), 1u);
  good.Signal(SIGTERM);
  good.Wait();
  agent.Signal(SIGINT);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.err.find("error reading sample: recordstream: "), std::string::npos) << e.err;
}

}  // namespace
}  // namespace bw::tests::agent
