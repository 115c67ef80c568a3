// The tag-rate reaction through the real API client against the fake API
// on loopback: ten minutes of new tag values (on a fake clock) give exactly
// one POST /events of type "High Distinct Tag Rate".

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "dbagent/sample_metrics.h"
#include "testing/fakeapi/server.h"
#include "testing/queryevent/mem_event.h"

namespace bw::dbagent {
namespace {

using namespace std::chrono_literals;

TEST(TagRateFakeAPI, OneEventThenNoTagMetrics) {
  auto server = testing::fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  api_client::ClientOptions o;
  o.base_url = (*server)->BaseURL();
  auto client = api_client::NewClient("token", o);

  clock::FakeClock clk;
  MetricsSettings settings;
  settings.hostID = 9;
  QueryFamilies families(settings, clk, nullptr, &client->Events);
  int value = 0;
  bool taggedAfterBlock = false;
  for (int second = 0; second < 600; ++second) {
    for (int i = 0; i < 125; ++i) {
      testing::queryevent::MemEvent e;
      e.queryID = 1;
      e.duration = 1ms;
      e.tags = {{"session", "s" + std::to_string(value++)}};
      families.Add(e);
    }
    clk.Advance(1s);
    auto s = families.Flush(clk.Now());
    ASSERT_TRUE(s);
    if (settings.disableTagging->load()) {
      for (const auto& p : s->Points()) {
        if (p.Name.View().starts_with("host.queries.tagged.")) taggedAfterBlock = true;
      }
    }
  }
  EXPECT_FALSE(taggedAfterBlock);
  auto reqs = (*server)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].api_path, "/events");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["type"], "High Distinct Tag Rate");
  EXPECT_EQ(body["level"], "warn");
  EXPECT_EQ(body["metric"], "agents.bw_mysql_metrics.tags.avg_tput");
  EXPECT_EQ(body["host"], 9);
  EXPECT_EQ(body["message"],
            "High distinct tag rate detected. Tag metrics disabled. Please contact Brindlewick for support.");
}

}  // namespace
}  // namespace bw::dbagent
