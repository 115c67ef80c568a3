/*
 * Starts a fake API server, has two clients each send one request to a different area, and checks
 * the counters the reader returns.
 */
#include "sys/apiclient.h"

#include <gtest/gtest.h>

#include "api-client/client.h"
#include "testing/fakeapi/server.h"

namespace bw::sys {
namespace {

namespace fakeapi = ::bw::testing::fakeapi;

TEST(APITrafficReaderTest, ReadsTheCountersOfEveryClient) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  api_client::ClientOptions o;
  o.base_url = (*server)->BaseURL();
  // The counters cover the whole process, so the request count is compared with the value read
  // before.
  const ApiTraffic before = APITrafficReader()();

  api_client::Event e;
  api_client::NewClient("tok", o)->Events.Create(e);
  api_client::NewClient("tok", o)->Hosts.ReportVariables(7, {{"a", "1"}});

  const ApiTraffic after = APITrafficReader()();
  EXPECT_EQ(after.requests, before.requests + 2);
  EXPECT_GT(after.bytesByArea.at("events"), 0u);
  EXPECT_GT(after.bytesByArea.at("hosts"), 0u);
  // The total bytes must equal the sum of the two areas.
  EXPECT_EQ(after.bytes, after.bytesByArea.at("events") + after.bytesByArea.at("hosts"));
}

}  // namespace
}  // namespace bw::sys
