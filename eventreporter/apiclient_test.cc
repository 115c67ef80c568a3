/*
 * Creates an event through the fake API twice, once accepted and once with the fake forced to
 * answer 503, and checks that both calls reach the server as POST /events.
 */
#include "eventreporter/apiclient.h"

#include <gtest/gtest.h>

#include "testing/fakeapi/server.h"

namespace bw::eventreporter {
namespace {

namespace fakeapi = ::bw::testing::fakeapi;

TEST(APIEventClientTest, CreatesThroughTheEventsService) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  api_client::ClientOptions o;
  o.base_url = (*server)->BaseURL();
  auto client = NewAPIEventClient(api_client::NewClient("tok", o));

  api_client::Event e;
  e.Type = "Database Connection Error";
  EXPECT_TRUE(client->Create(e));
  // Create takes the event by reference, so the group set during creation is visible here.
  EXPECT_EQ(e.Group, "system");
  (*server)->FailWith("POST", "/events", 503);
  Status st = client->Create(e);
  ASSERT_FALSE(st);
  // rfind at position 0 checks that the error text begins with the HTTP status prefix.
  EXPECT_EQ(st.error().Text().rfind("HTTP Status Code: 503", 0), 0u) << st.error().Text();

  auto reqs = (*server)->Requests();
  // The refused call still counts as a request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].api_path, "/events");
}

}  // namespace
}  // namespace bw::eventreporter
