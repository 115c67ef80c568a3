/*
 * Checks the reply readers: malformed and deeply nested bodies come back as short errors, XML
 * lookups ignore namespace prefixes, and ISO 8601 times either convert to the expected Unix
 * seconds or are refused.
 */
#include "awsapi/reply.h"

#include <gtest/gtest.h>

namespace bw::awsapi {
namespace {

TEST(Reply, MalformedAndDeepRepliesAreShortErrors) {
  EXPECT_FALSE(ParseJSONReply("{\"a\":"));
  EXPECT_FALSE(ParseJSONReply(""));
  std::string deep(100000, '[');
  auto j = ParseJSONReply(deep);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), "malformed JSON reply: nested too deeply");
  // Brackets inside a JSON string don't count toward depth, so this body parses.
  EXPECT_TRUE(ParseJSONReply(R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));

  EXPECT_FALSE(ParseXMLReply("<a><b></a>"));
  EXPECT_FALSE(ParseXMLReply(""));
  std::string xdeep;
  // 100000 unclosed tags exceed kMaxReplyDepth, so the depth error comes before the missing close
  // tags are ever reported.
  for (int i = 0; i < 100000; i++) xdeep += "<a>";
  auto x = ParseXMLReply(xdeep);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().Text(), "malformed XML reply: nested too deeply");
}

TEST(Reply, XMLLookupsIgnorePrefixes) {
  auto doc = ParseXMLReply(
      "<?xml version=\"1.0\"?><r:Resp xmlns:r=\"u\"><r:Result><Arn>arn:x</Arn><Empty/></r:Result></r:Resp>");
  ASSERT_TRUE(doc);
  pugi::xml_node result = XMLChild(XMLChild(**doc, "Resp"), "Result");
  ASSERT_TRUE(result);
  EXPECT_EQ(XMLText(result, "Arn"), "arn:x");
  // An empty element and a missing one read the same, as "".
  EXPECT_EQ(XMLText(result, "Empty"), "");
  EXPECT_EQ(XMLText(result, "Missing"), "");
}

TEST(Reply, ISO8601) {
  auto t = ParseISO8601("2021-01-01T00:00:10Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1609459210);
  auto f = ParseISO8601("2021-01-01T01:00:10.123+01:00");
  ASSERT_TRUE(f);
  // 01:00:10 at +01:00 is 00:00:10 UTC, the same second as the first case, and the fraction is
  // dropped.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*f), 1609459210);
  EXPECT_FALSE(ParseISO8601("yesterday"));
  EXPECT_FALSE(ParseISO8601("2021-01-01T00:00:10Zjunk"));
}

// A reply's time beyond what the clock holds (about 1678 to 2262) is
// refused, not wrapped into some other time.
TEST(Reply, ISO8601OutsideTheClock) {
  for (const char* text : {"9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseISO8601(text)) << text;
  }
  auto late = ParseISO8601("2262-04-11T00:00:00Z");
  ASSERT_TRUE(late);
  // 9223286400 lies below the clock's limit of about 9223372036 seconds, while 2262-04-12 gives
  // 9223372800, which is above it.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*late), 9223286400);
}

}  // namespace
}  // namespace bw::awsapi
