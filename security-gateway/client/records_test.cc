/*
 * Checks the JSON forms. It covers the exact text written for samples, reading samples back,
 * RawJsonString accepting exactly one value, and reading answers that carry unknown keys or
 * trailing text. It also confirms that every failing read leaves its target unchanged and names
 * the offending key.
 */
#include "security-gateway/client/records.h"

#include <gtest/gtest.h>

namespace bw::security_gateway::client {
namespace {

// A bad text fails the test but still yields an empty value, so the test goes on.
RawJsonString Raw(std::string_view text) {
  auto r = RawJsonString::Parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : RawJsonString{};
}

TEST(GatewayRecords, SamplesEmbedThePlanAsJSON) {
  // The spaced-out plan must come out in compact form in the expected text.
  QuerySample full{"SELECT \"x\"", Raw(R"({ "query_block" : {"select_id": 1} })"), "", ""};
  QuerySample bare{"", {}, "Unknown column", ""};
  QuerySample withID{"t", Raw("[1, 2]"), "", "id-7"};
  // The bare sample's empty plan is written as null, and only withID carries bwsgId.
  EXPECT_EQ(ToJSON({full, bare, withID}),
            R"([{"text":"SELECT \"x\"","plan":{"query_block":{"select_id":1}},"planErrMsg":""},)"
            R"({"text":"","plan":null,"planErrMsg":"Unknown column"},)"
            R"({"text":"t","plan":[1,2],"planErrMsg":"","bwsgId":"id-7"}])");

  std::vector<QuerySample> back;
  ASSERT_TRUE(FromJSON(ToJSON({full, bare}), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Text, full.Text);
  EXPECT_EQ(back[0].Plan.Text(), R"({"query_block":{"select_id":1}})");
  // A plan written as null reads back as the text "null", not as an empty value.
  EXPECT_EQ(back[1].Plan.Text(), "null");  // an empty plan reads back as null
  EXPECT_EQ(back[1].PlanErrMsg, "Unknown column");
}

TEST(GatewayRecords, OnlyOneJSONValueIsARawPlan) {
  // Rejected: no value, non-JSON, two values, an unclosed object, a list without brackets, and a
  // value followed by a stray bracket.
  for (const char* bad : {"", "not json", "{} {}", R"({"a":1)", "1,2", R"("x"])"}) {
    EXPECT_FALSE(RawJsonString::Parse(bad)) << bad;
  }
  // Whitespace around a single value is accepted.
  for (const char* good : {"null", "0", R"("s")", " {\"a\" : [true]} "}) {
    EXPECT_TRUE(RawJsonString::Parse(good)) << good;
  }
}

TEST(GatewayRecords, Answer) {
  SaveSamplesResponse r;
  // The unknown key "more" and the text after the object are both ignored.
  ASSERT_TRUE(FromJSON(R"({"hashes":["a","b"],"known":1,"queued":2,"overload":3,"more":{}} trailing)", &r));
  EXPECT_EQ(r, (SaveSamplesResponse{{"a", "b"}, 1, 2, 3}));
  EXPECT_EQ(ToJSON(r), R"({"hashes":["a","b"],"known":1,"queued":2,"overload":3})");

  // A fresh value replaces r, so the earlier fields are cleared and null hashes read as empty.
  ASSERT_TRUE(FromJSON(R"({"hashes":null})", &r));
  EXPECT_EQ(r, SaveSamplesResponse{});

  // The non-empty "kept" list makes any partial write to got visible.
  const SaveSamplesResponse before{{"kept"}, 0, 0, 0};
  struct Case {
    const char* json;
    const char* error_part;
  } bad[] = {
      {R"({"hashes":[1]})", "\"hashes\""},
      {R"({"hashes":"a"})", "\"hashes\""},
      {R"({"known":"1"})", "\"known\""},
      {R"({"queued":1.5})", "\"queued\""},
      {R"({"overload":18446744073709551615})", "\"overload\""},
      {"[]", "non-object"},
      {"{", "json"},
  };
  // Each case must fail, name the offending key or kind in its message, and leave got equal to
  // before.
  for (const Case& c : bad) {
    SaveSamplesResponse got = before;
    auto st = FromJSON(c.json, &got);
    ASSERT_FALSE(st) << c.json;
    EXPECT_NE(st.error().Text().find(c.error_part), std::string::npos) << st.error().Text();
    EXPECT_EQ(got, before) << c.json;
  }
  // Whitespace only is reported as kEOF, not as a parse error.
  auto st = FromJSON("  ", &r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errors::kEOF));
}

}  // namespace
}  // namespace bw::security_gateway::client
