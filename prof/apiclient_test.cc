/*
 * Checks the API sender against a fake API server. One upload succeeds, and one fails once the
 * server answers 500 on the profile route.
 */
#include "prof/apiclient.h"

#include <gtest/gtest.h>

#include "testing/fakeapi/server.h"

namespace bw::prof {
namespace {

namespace fakeapi = ::bw::testing::fakeapi;

TEST(APIProfileSenderTest, PostsTheProfileUnderItsKind) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  api_client::ClientOptions o;
  o.base_url = (*server)->BaseURL();
  auto sender = NewAPIProfileSender(api_client::NewClient("tok", o));

  EXPECT_TRUE(sender->SendProfile(7, "bw-mysql-metrics", "heap", std::string("\x00\x01pf", 4)));
  (*server)->FailWith("POST", "/hosts/*/agents/*/profiles/*", 500);
  EXPECT_FALSE(sender->SendProfile(7, "bw-mysql-metrics", "cpu", "x"));

  auto reqs = (*server)->Requests();
  // The failed POST is recorded too, so both calls reached the server.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].api_path, "/hosts/7/agents/bw-mysql-metrics/profiles/heap");
  // The JSON body is the raw profile bytes, base64-encoded as a string.
  EXPECT_EQ(reqs[0].body, "\"AAFwZg==\"");
}

}  // namespace
}  // namespace bw::prof
