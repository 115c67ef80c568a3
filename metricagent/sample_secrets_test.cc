/*
 * Checks HideSampleSecrets directly, without the MayCarrySecrets test the sender applies before
 * calling it. The first test covers a whole sample: its text, its plan, its EXPLAIN error and the
 * fields that must pass through unchanged, then a plan that is not JSON. The second test runs a
 * table of plans alone, each with the exact JSON expected back. In that JSON, literals printed
 * into string values are replaced and everything else keeps its bytes.
 */
#include "metricagent/sample_secrets.h"

#include <gtest/gtest.h>

namespace bw::metricagent {
namespace {

TEST(HideSampleSecrets, HidesTheTextsLiteralsAndThePlansAndMessagesQuotedParts) {
  api_client::QuerySample s;
  s.Query = 7;
  s.Text = "SELECT id FROM users WHERE password = 'pw' AND pin = 1234 /* pwd x */";
  s.Truncated = true;
  s.Plan = R"({"query_block":{"table":{"table_name":"users","attached_condition":"users.`password` = 'pw'"},)"
           R"("rows":[1,2.5,null,true]},"ExplainWarnings":[{"code":1292,"message":"Truncated value: 'pw'"}]})";
  s.ExplainError = api_client::ExplainError{1064, "1064", "near 'pw' at line 1"};
  HideSampleSecrets(s);
  // Besides the quoted literal, the bare number 1234 and the comment body are replaced with the
  // same marker.
  EXPECT_EQ(s.Text, "SELECT id FROM users WHERE password = '<secret>' AND pin = '<secret>' /* '<secret>' */");
  // Query and Truncated are fields the function never touches, so they keep their values.
  EXPECT_TRUE(s.Truncated);
  EXPECT_EQ(s.Query, 7u);
  // The table_name "users" and the JSON numbers, null and true keep their values. The quoted
  // literal is replaced in the condition and in the warning's message, which sits in an array
  // nested under the top-level object.
  EXPECT_EQ(s.Plan,
            R"({"query_block":{"table":{"table_name":"users","attached_condition":"users.`password` = '<secret>'"},)"
            R"("rows":[1,2.5,null,true]},"ExplainWarnings":[{"code":1292,"message":"Truncated value: '<secret>'"}]})");
  // Only the message's quoted part changes; the numeric and text codes of the error stay.
  EXPECT_EQ(s.ExplainError, (api_client::ExplainError{1064, "1064", "near '<secret>' at line 1"}));

  // A plan that is not JSON cannot be searched: it goes nowhere.
  s.Plan = "attached_condition: 'pw'";
  HideSampleSecrets(s);
  // A plan that cannot be parsed is reset rather than passed on.
  EXPECT_FALSE(s.Plan);
}

// Every literal the server prints into a plan's strings goes; what the plan
// says of itself (keys, its JSON numbers, its measures printed as text,
// table names, the agent's labels) stays.
TEST(HideSampleSecrets, HidesEveryLiteralOfThePlansStringsButNotThePlansOwnFigures) {
  // The rows show what goes and what stays. A hex literal, decimal and 0b literals, and an
  // unescaped quote together with an exponent number are replaced. Text measures such as "1.20",
  // "4" and "10.00" stay, as do names in arrays, table names like "<union1,2>", the "(where)"
  // condition, top-level labels such as ExplainType and ExplainBlankReason, and JSON numbers.
  struct Case {
    const char* plan;
    const char* want;
  } cases[] = {
      {R"({"query_block":{"select_id":1,"table":{"table_name":"users","access_type":"ALL","rows":3,"filtered":100,)"
       R"("attached_condition":"users.`password` = 0x5a71c0de"}},"ExplainType":"mysql/json/1","ExplainWarnings":[]})",
       R"({"query_block":{"select_id":1,"table":{"table_name":"users","access_type":"ALL","rows":3,"filtered":100,)"
       R"("attached_condition":"users.`password` = '<secret>'"}},"ExplainType":"mysql/json/1","ExplainWarnings":[]})"},
      {R"({"query_block":{"table":{"attached_condition":"users.pin_pwd = 77310042 and users.id <> 0b101"}}})",
       R"({"query_block":{"table":{"attached_condition":"users.pin_pwd = '<secret>' and users.id <> '<secret>'"}}})"},
      // Quotes unescaped: first to last, and the numbers outside.
      {R"({"t":{"index_condition":"t.a = 5 and t.b = 'it's' and t.c = 6.5e1"}})",
       R"({"t":{"index_condition":"t.a = '<secret>' and t.b = '<secret>' and t.c = '<secret>'"}})"},
      // The server's own measures, as numbers or as text; names.
      {R"({"query_block":{"cost_info":{"query_cost":"1.20"},"table":{"key_length":"4","filtered":"10.00",)"
       R"("used_key_parts":["id"],"ref":["const"],"possible_keys":["PRIMARY","k2"],"cost":0.0107,"rows":1}}})",
       R"({"query_block":{"cost_info":{"query_cost":"1.20"},"table":{"key_length":"4","filtered":"10.00",)"
       R"("used_key_parts":["id"],"ref":["const"],"possible_keys":["PRIMARY","k2"],"cost":0.0107,"rows":1}}})"},
      {R"({"union_result":{"table_name":"<union1,2>","query_specifications":[{"query_block":{"select_id":2,)"
       R"("table":{"table_name":"<derived3>","attached_condition":"x.a > 2"}}}]}})",
       R"({"union_result":{"table_name":"<union1,2>","query_specifications":[{"query_block":{"select_id":2,)"
       R"("table":{"table_name":"<derived3>","attached_condition":"x.a > '<secret>'"}}}]}})"},
      // Classic rows converted, and the warnings' messages.
      {R"j({"ExplainType":"mysql/classic/conv/1","query_block":{"select_id":1,"table":{"attached_condition":"(where)",)j"
       R"("key_length":"4","rows":1}},"ExplainWarnings":[{"code":1292,"level":"Warning",)"
       R"("message":"Truncated incorrect INTEGER value: '77x'"}]})",
       R"j({"ExplainType":"mysql/classic/conv/1","query_block":{"select_id":1,"table":{"attached_condition":"(where)",)j"
       R"("key_length":"4","rows":1}},"ExplainWarnings":[{"code":1292,"level":"Warning",)"
       R"("message":"Truncated incorrect INTEGER value: '<secret>'"}]})"},
      {R"({"ExplainBlankReason":"unsupported json format","ExplainType":"mysql/json/1","ExplainWarnings":[]})",
       R"({"ExplainBlankReason":"unsupported json format","ExplainType":"mysql/json/1","ExplainWarnings":[]})"},
      {R"(["a = 5"])", R"(["a = '<secret>'"])"},
  };
  // No text or EXPLAIN error is set, so only the plan changes. The last row's top-level array is
  // searched like any nested value, so its string loses its number.
  for (const Case& c : cases) {
    api_client::QuerySample s;
    s.Plan = c.plan;
    HideSampleSecrets(s);
    // The comparison is on the dumped JSON text, so key order and spacing must come back exactly
    // as given.
    EXPECT_EQ(s.Plan, c.want) << c.plan;
  }
}

}  // namespace
}  // namespace bw::metricagent
