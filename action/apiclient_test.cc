/*
 * Sends one end report through NewAPIEventClient to a fake API server and checks that a single
 * POST to /events carries the report's message.
 */
#include "action/apiclient.h"

#include <gtest/gtest.h>

#include "testing/fakeapi/server.h"

namespace bw::action {
namespace {

namespace fakeapi = ::bw::testing::fakeapi;

TEST(APIEventClientTest, StaleReportReachesTheEventsEndpoint) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  api_client::ClientOptions o;
  o.base_url = (*server)->BaseURL();
  clock::FakeClock clk;
  TimerOptions opts;
  opts.MaxExpected = std::chrono::seconds(1);
  opts.clock = &clk;
  Timer t = NewTimer(NewAPIEventClient(api_client::NewClient("tok", o)), 5, "getSizeMetrics", &opts);
  clk.Advance(std::chrono::seconds(2));
  t.Done();

  auto reqs = (*server)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].api_path, "/events");
  // The body is JSON, so the message's quotes appear escaped.
  EXPECT_NE(reqs[0].body.find("\"Action \\\"getSizeMetrics\\\" completed after 2s\""), std::string::npos)
      << reqs[0].body;
}

}  // namespace
}  // namespace bw::action
