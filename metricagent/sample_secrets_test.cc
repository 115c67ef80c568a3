#include "metricagent/sample_secrets.h"

#include <gtest/gtest.h>

namespace bw::metricagent {
namespace {

TEST(HideSampleSecrets, HidesTheTextsLiteralsAndThePlansAndMessagesQuotedParts) {
  api_client::QuerySample s;
  s.Query = 7;
  s.Text = "SELECT id FROM users WHERE password = 'pw'";
  s.Truncated = true;
  s.Plan = R"({"query_block":{"table":{"table_name":"users","attached_condition":"users.`password` = 'pw'"},)"
           R"("rows":[1,2.5,null,true]},"ExplainWarnings":[{"code":1292,"message":"Truncated value: 'pw'"}]})";
  s.ExplainError = api_client::ExplainError{1064, "1064", "near 'pw' at line 1"};
  HideSampleSecrets(s);
  EXPECT_EQ(s.Text, "SELECT id FROM users WHERE password = '<secret>'");
  EXPECT_TRUE(s.Truncated);
  EXPECT_EQ(s.Query, 7u);
  EXPECT_EQ(s.Plan,
            R"({"query_block":{"table":{"table_name":"users","attached_condition":"users.`password` = '<secret>'"},)"
            R"("rows":[1,2.5,null,true]},"ExplainWarnings":[{"code":1292,"message":"Truncated value: '<secret>'"}]})");
  EXPECT_EQ(s.ExplainError, (api_client::ExplainError{1064, "1064", "near '<secret>' at line 1"}));

  // A plan that is not JSON cannot be searched: it goes nowhere.
  s.Plan = "attached_condition: 'pw'";
  HideSampleSecrets(s);
  EXPECT_FALSE(s.Plan);
}

}  // namespace
}  // namespace bw::metricagent
