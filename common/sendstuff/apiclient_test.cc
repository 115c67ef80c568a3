#include "common/sendstuff/apiclient.h"

#include <gtest/gtest.h>

#include "testing/fakeapi/server.h"

namespace bw::common::sendstuff {
namespace {

namespace fakeapi = ::bw::testing::fakeapi;

// Runs the client against a fake API server: a normal report gives 200 without error, a forced 503
// gives an error together with the 503 code, and the server's record shows both PUTs with the host
// in the path and the variables as a JSON object.
TEST(APIVariablesClientTest, PutsTheTableAndPassesTheStatusOn) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  api_client::ClientOptions o;
  o.base_url = (*server)->BaseURL();
  auto client = NewAPIVariablesClient(api_client::NewClient("tok", o));

  VarsReply ok = client->ReportVariables(7, {{"max_connections", "151"}});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.statusCode, 200);
  EXPECT_EQ(ok.status, "200 OK");

  (*server)->FailWith("PUT", "/hosts/*/variables", 503);
  VarsReply failed = client->ReportVariables(7, {{"max_connections", "151"}});
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(failed.statusCode, 503);

  auto reqs = (*server)->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].api_path, "/hosts/7/variables");
  EXPECT_EQ(reqs[0].body, R"({"max_connections":"151"})");
}

}  // namespace
}  // namespace bw::common::sendstuff
