// Samples from a peer on a Unix stream socket to the fake API (and the fake
// security gateway) over loopback HTTP: the receiving loop, the rules, the
// diversion and the batch sender together, with the real API client.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "api-client/records_json.h"
#include "api-client/records_stream.h"
#include "checkin/checkin.h"
#include "log/logtest/logtest.h"
#include "metricagent/collect_samples.h"
#include "metricagent/samples.h"
#include "recordstream/writer.h"
#include "security-gateway/client/client.h"
#include "testing/fakeapi/server.h"
#include "testing/fakegateway/fakegateway.h"

namespace bw::metricagent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr uint64_t kBigID = 12345678901234567890ull;  // beyond 2^53: must travel as a decimal string

// Fixed Host and Database let the first test check that these fields arrive unchanged; only the id
// and the text vary per sample.
api_client::QuerySample Sample(uint64_t id, std::string text) {
  api_client::QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.Host = 42;
  s.Database = "shop";
  return s;
}

// Each test gets a fresh fake API on loopback and a real client aimed at it. queue_ is shared:
// every Peer call adds to it and nothing leaves it until a Send, so several peers can feed one
// batch.
class SamplesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = testing::fakeapi::Server::Start();
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    api_client::ClientOptions o;
    o.base_url = api_->BaseURL();
    o.time_limit = 10s;
    // NewClient is given the base URL of the server started just above, so api_ must be set first;
    // the ten-second limit makes a stuck request fail the test instead of hanging it.
    client_ = api_client::NewClient("test-token", o);
  }

  // One peer connection: the peer writes samples (or raw bytes), closes,
  // and the receiving loop reads until the end.
  void Peer(const std::vector<api_client::QuerySample>& samples, const std::string& raw = "") {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The lambda captures samples and raw by reference, which holds because the thread is joined
    // before Peer returns.
    std::thread peer([&, fd = fds[1]] {
      recordstream::FdSink sink(fd);
      // A non-empty raw skips the record framing entirely, so bytes that are not valid records can
      // be fed to the receiving loop.
      if (!raw.empty()) {
        EXPECT_TRUE(sink.Write(raw));
      } else {
        recordstream::Writer w(sink);
        for (const auto& s : samples) EXPECT_TRUE(api_client::WriteQuerySample(w, s));
      }
      ::close(fd);
    });
    recordstream::FdSource conn(fds[0]);
    // The peer closing its end is what ends the stream and lets this call return; limits_ is read
    // here, so a test changes it before calling Peer.
    CollectQuerySamples(conn, queue_, false, false, limits_);
    // The peer is joined before the other descriptor is closed, so both ends stay open while it
    // writes.
    peer.join();
    ::close(fds[0]);
  }

  // One tick of the sender, then its end.
  void Send(const SampleSettings& settings) {
    // Capacity one holds the single tick, and closing the source afterwards makes the sender
    // return once that tick is handled.
    core::polytick::TickQueue ticks(1);
    ASSERT_TRUE(ticks.TrySend(clock::TimePoint{}));
    ticks.Close();
    auto state = checkin::Start("sendQuerySamplesToAPI");
    SendQuerySamplesToAPI(queue_, ticks, *state, settings, client_->Queries);
    EXPECT_EQ(state->Get(), "OK");
  }

  // The samples of every POST /queries/samples, as JSON.
  std::vector<Json> Posted() {
    std::vector<Json> out;
    // Requests to other endpoints are skipped; each matching body is a JSON array whose elements
    // are flattened in request order, so tests index samples across batches.
    for (const auto& r : api_->Requests()) {
      if (r.endpoint != "Queries.AddSamples") continue;
      for (auto& s : Json::parse(r.body)) out.push_back(s);
    }
    return out;
  }

  // Captures log text at info and above while logs_ is alive; declared before logs_, so it exists
  // when the scope installs it.
  std::shared_ptr<log::logtest::CaptureSink> sink_ =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
  std::unique_ptr<testing::fakeapi::Server> api_;
  std::shared_ptr<api_client::Client> client_;
  QuerySampleQueue queue_{256};
  // Default limits; a test lowers maxMessageBytes before Peer to make large records fail.
  recordstream::Limits limits_;
};

// Both samples come from one peer and reach the API in one batch, in order; the small id 7 is also
// sent as a string, and the text travels base64-encoded.
TEST_F(SamplesEndToEnd, PeerSamplesReachTheAPIWithDecimalIDsAndBase64Text) {
  Peer({Sample(kBigID, "SELECT * FROM t WHERE id = 7"), Sample(7, "SELECT 1")});
  Send({});
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["query"], "12345678901234567890");
  EXPECT_EQ(posted[0]["text"], api_client::EncodeBase64("SELECT * FROM t WHERE id = 7"));
  EXPECT_EQ(posted[0]["db"], "shop");
  EXPECT_EQ(posted[0]["host"], 42);
  EXPECT_EQ(posted[1]["query"], "7");
  EXPECT_FALSE(posted[0].contains("textEmptyReason"));
}

TEST_F(SamplesEndToEnd, TextsGoToTheGatewayAndTheAPIGetsTheirIdentifiers) {
  auto gw = testing::fakegateway::Gateway::Start();
  ASSERT_TRUE(gw) << gw.error().Text();
  security_gateway::client::ClientOptions o;
  o.base_url = (*gw)->URL();
  o.time_limit = 10s;
  auto gwClient = security_gateway::client::NewClient("", o);
  SampleSettings settings;
  // Setting securityGatewayQueries makes the sender divert texts and plans to the gateway before
  // posting.
  settings.securityGatewayQueries = &gwClient->Queries;

  api_client::QuerySample planned = Sample(9, "SELECT secret FROM vault");
  planned.Plan = R"({"query_block":{"select_id":1}})";
  Peer({planned});
  Send(settings);

  const auto atGateway = (*gw)->Samples();
  ASSERT_EQ(atGateway.size(), 1u);
  EXPECT_EQ(atGateway[0].Text, "SELECT secret FROM vault");
  EXPECT_EQ(atGateway[0].Plan.Text(), R"({"query_block":{"select_id":1}})");
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  // The API gets the gateway's identifier behind the BWSG: prefix in place of the text, still
  // base64-encoded, and the plan is left out.
  EXPECT_EQ(posted[0]["text"], api_client::EncodeBase64("BWSG:sg-1"));
  EXPECT_FALSE(posted[0].contains("plan"));
}

TEST_F(SamplesEndToEnd, TextDisabledSendsNoText) {
  // The whitelist is empty, so under textOff no sample keeps its text.
  sampleTextWhitelist whitelist;
  SampleSettings settings;
  settings.textOff = true;
  settings.textWhitelist = &whitelist;
  Peer({Sample(3, "SELECT password FROM users")});
  Send(settings);
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0]["text"].is_null());
  EXPECT_EQ(posted[0]["textEmptyReason"], "text-disabled");
}

TEST_F(SamplesEndToEnd, ABadPeerIsDroppedAndTheNextOneIsServed) {
  // 64 << 10 is 65536 bytes, below the 102400-byte text the second peer sends.
  limits_.maxMessageBytes = 64 << 10;
  Peer({}, std::string("\x7f\xff\xff\xff", 4) + "junk");
  Peer({Sample(1, std::string(100 << 10, 'x'))});
  // Each of the two bad peers yields one recordstream error line; the whole log is printed if the
  // count differs.
  const auto errors = sink_->LinesWith("error reading sample: recordstream: ");
  EXPECT_EQ(errors.size(), 2u) << sink_->Text();

  // A new connection is still served after the failures, and the rejected peers left nothing in
  // the queue, so exactly one sample is posted.
  Peer({Sample(5, "SELECT 5")});
  Send({});
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["query"], "5");
}

}  // namespace
}  // namespace bw::metricagent
